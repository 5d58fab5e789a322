/*
 * Holds an XML element as a tree that can be built, searched, copied and written out as text.
 * Attributes are a list in insertion order; children are nodes holding either an element, which
 * the node owns, or a run of text. Values are stored unescaped and escaped only on output. Str
 * starts the recursive print, which passes the default namespace down by value and shares one
 * stack of prefix declarations among all levels, each level removing its own entries before it
 * returns.
 */
#include "account/xmpp/XmlElement.h"

namespace ql::buzz {


namespace {
// Attr returns a reference, so its result for a missing attribute needs storage that outlives the
// call.
const std::string kEmpty;

void escapeInto(std::string& out, const std::string& s, bool attr) {
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative as signed chars and fall under
    // the c < 0x20 test, which drops them.
    for (unsigned char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (attr) out += "&quot;"; else out += '"';
                break;
            case '\'':
                if (attr) out += "&apos;"; else out += '\'';
                break;
            case '\t':
            case '\n':
            case '\r':
                // A parser turns raw tabs and line breaks in an attribute value into spaces; as
                // character references they survive, a newline becoming "&#10;".
                if (attr) {
                    out += "&#";
                    out += std::to_string(int(c));
                    out += ';';
                } else {
                    out += char(c);
                }
                break;
            default:
                if (c < 0x20 || c == 0x7f) break;  // not representable in XML 1.0
                out += char(c);
        }
    }
}
}  // namespace

std::string XmlEscapeText(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    escapeInto(out, s, false);
    return out;
}

std::string XmlEscapeAttr(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    escapeInto(out, s, true);
    return out;
}

XmlElement::XmlElement(const QName& name, bool declareNamespace) : name_(name) {
    if (declareNamespace) attrs_.push_back({QN_XMLNS, name.ns});
}

XmlElement::XmlElement(const XmlElement& other) : name_(other.name_), attrs_(other.attrs_) {
    children_.reserve(other.children_.size());
    for (auto& c : other.children_) {
        Node n;
        if (c.element) n.element = std::make_unique<XmlElement>(*c.element);
        n.text = c.text;
        children_.push_back(std::move(n));
    }
}

XmlElement& XmlElement::operator=(const XmlElement& other) {
    if (this != &other) {
        // The copy is complete before the old children are released, so an element can be assigned
        // from one of its own descendants.
        XmlElement copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// A missing attribute and an empty one both give an empty string; HasAttr tells them apart.
const std::string& XmlElement::Attr(const QName& name) const {
    for (auto& a : attrs_)
        if (a.first == name) return a.second;
    return kEmpty;
}

bool XmlElement::HasAttr(const QName& name) const {
    for (auto& a : attrs_)
        if (a.first == name) return true;
    return false;
}

// Replaces a value in place, keeping the attribute's position and one entry per name, which is why
// ClearAttr can stop at its first match.
void XmlElement::SetAttr(const QName& name, const std::string& value) {
    for (auto& a : attrs_) {
        if (a.first == name) {
            a.second = value;
            return;
        }
    }
    attrs_.push_back({name, value});
}

void XmlElement::ClearAttr(const QName& name) {
    for (auto it = attrs_.begin(); it != attrs_.end(); ++it) {
        if (it->first == name) {
            attrs_.erase(it);
            return;
        }
    }
}

XmlElement* XmlElement::AddElement(std::unique_ptr<XmlElement> child) {
    Node n;
    n.element = std::move(child);
    children_.push_back(std::move(n));
    // The node owns the child through a pointer, so this address stays valid when children_ grows,
    // until the child is removed, as SetBodyText does.
    return children_.back().element.get();
}

XmlElement* XmlElement::AddElement(const QName& name, bool declareNamespace) {
    return AddElement(std::make_unique<XmlElement>(name, declareNamespace));
}

void XmlElement::AddText(const std::string& text) {
    // Adjacent text is merged into one node: adding "ab" and then "cd" leaves a single "abcd",
    // which BodyText needs to see the content as one text.
    if (!children_.empty() && !children_.back().element) {
        children_.back().text += text;
        return;
    }
    Node n;
    n.text = text;
    children_.push_back(std::move(n));
}

// Drops child elements as well as text. An empty text adds no node, so the element prints in the
// short "/>" form.
void XmlElement::SetBodyText(const std::string& text) {
    children_.clear();
    if (!text.empty()) AddText(text);
}

// Gives text only when it is the sole child. For a<b>x</b>c this returns an empty string, while
// AllText returns "ac", leaving out the text inside b.
std::string XmlElement::BodyText() const {
    if (children_.size() == 1 && !children_[0].element) return children_[0].text;
    return "";
}

std::string XmlElement::AllText() const {
    std::string s;
    for (auto& c : children_)
        if (!c.element) s += c.text;
    return s;
}

const XmlElement* XmlElement::FirstNamed(const QName& name) const {
    for (auto& c : children_)
        if (c.element && c.element->name_ == name) return c.element.get();
    return nullptr;
}

XmlElement* XmlElement::FirstNamed(const QName& name) {
    for (auto& c : children_)
        if (c.element && c.element->name_ == name) return c.element.get();
    return nullptr;
}

const XmlElement* XmlElement::FirstElement() const {
    for (auto& c : children_)
        if (c.element) return c.element.get();
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::Elements() const {
    std::vector<const XmlElement*> v;
    for (auto& c : children_)
        if (c.element) v.push_back(c.element.get());
    return v;
}

std::vector<const XmlElement*> XmlElement::ElementsNamed(const QName& name) const {
    std::vector<const XmlElement*> v;
    for (auto& c : children_)
        if (c.element && c.element->name_ == name) v.push_back(c.element.get());
    return v;
}

// defaultNs is the default namespace already in force where the text will be placed; an element in
// that namespace is written without declaring it again.
std::string XmlElement::Str(const std::string& defaultNs) const {
    std::string out;
    std::vector<std::pair<std::string, std::string>> prefixes;  // prefix -> namespace
    print(out, defaultNs, prefixes);
    return out;
}

void XmlElement::print(std::string& out, const std::string& defaultNs,
                       std::vector<std::pair<std::string, std::string>>& prefixes) const {
    size_t scopeMark = prefixes.size();
    // Prefixed declarations on this element come into scope first.
    for (auto& a : attrs_)
        if (a.first.ns == NS_XMLNS) prefixes.push_back({a.first.local, a.second});

    auto prefixFor = [&](const std::string& ns) -> const std::string* {
        // Searched from the back, so the innermost declaration for a namespace is the one found.
        for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it)
            if (it->second == ns) return &it->first;
        return nullptr;
    };

    std::string myDefault = defaultNs;
    bool declareDefault = false;
    std::string tag;
    bool hasExplicit = HasAttr(QN_XMLNS);
    // Three ways to name the tag: bare if the default namespace fits or is declared here, prefixed
    // if a prefix is in scope, otherwise bare with a new default. An element x in namespace "a"
    // under default "b" becomes x xmlns="a", and its children in "a" then need no declaration. The
    // prefixed form leaves the default as it was for the children.
    if (hasExplicit || name_.ns == defaultNs) {
        // An explicit declaration always names the element's own namespace.
        myDefault = name_.ns;
        tag = name_.local;
    } else if (const std::string* p = prefixFor(name_.ns)) {
        tag = *p + ":" + name_.local;
    } else {
        myDefault = name_.ns;
        declareDefault = true;
        tag = name_.local;
    }

    out += '<';
    out += tag;
    if (declareDefault) {
        out += " xmlns=\"";
        out += XmlEscapeAttr(name_.ns);
        out += '"';
    }
    int generated = 0;
    for (auto& a : attrs_) {
        out += ' ';
        if (a.first == QN_XMLNS) {
            out += "xmlns=\"";
            // Writes the element's own namespace, not the stored value, because the bare tag above
            // is resolved through this declaration.
            out += XmlEscapeAttr(name_.ns);
            out += '"';
            continue;
        }
        if (a.first.ns == NS_XMLNS) {
            out += "xmlns:" + a.first.local;
        } else if (a.first.ns.empty()) {
            out += a.first.local;
        } else if (a.first.ns == NS_XML) {
            out += "xml:" + a.first.local;
        } else if (const std::string* p = prefixFor(a.first.ns)) {
            out += *p + ":" + a.first.local;
        } else {
            // A bare attribute name belongs to no namespace, even under a matching default, so a
            // prefix is made up here. It is not pushed to prefixes: two attributes in the same
            // undeclared namespace get ns1 and ns2, each with its own declaration.
            std::string gen = "ns" + std::to_string(++generated);
            out += "xmlns:" + gen + "=\"" + XmlEscapeAttr(a.first.ns) + "\" " + gen + ":" + a.first.local;
        }
        out += "=\"";
        out += XmlEscapeAttr(a.second);
        out += '"';
    }
    if (children_.empty()) {
        out += "/>";
    } else {
        out += '>';
        for (auto& c : children_) {
            if (c.element)
                c.element->print(out, myDefault, prefixes);
            else
                escapeInto(out, c.text, false);
        }
        out += "</" + tag + ">";
    }
    // Takes this element's prefixes out of scope, so that siblings printed next do not use
    // declarations they are not inside.
    prefixes.resize(scopeMark);
}

}  // namespace ql::buzz
