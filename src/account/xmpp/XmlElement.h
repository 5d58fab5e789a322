// A small XML element tree for XMPP stanzas: qualified names, attributes in document
// order, children that are elements or text. Serialising declares namespaces only where
// an element's namespace differs from the one in scope, so empty-namespace elements
// inside a "jabber:client" stanza come out with xmlns="".
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ql::buzz {

struct QName {
    std::string ns;
    std::string local;

    QName() = default;
    QName(std::string n, std::string l) : ns(std::move(n)), local(std::move(l)) {}
    bool operator==(const QName& o) const = default;
    bool operator<(const QName& o) const { return ns == o.ns ? local < o.local : ns < o.ns; }
    // "ns:local", or "local" in the empty namespace (for diagnostics).
    std::string Merged() const { return ns.empty() ? local : ns + ":" + local; }
};
using StaticQName = QName;

inline const std::string NS_XML = "http://www.w3.org/XML/1998/namespace";  // the "xml" prefix
inline const std::string NS_XMLNS = "http://www.w3.org/2000/xmlns/";  // prefixed declarations
inline const QName QN_XMLNS{"", "xmlns"};  // the default-namespace declaration

class XmlElement {
public:
    // With declareNamespace, the element carries an explicit declaration of its own
    // namespace (an xmlns attribute) as its first attribute.
    explicit XmlElement(const QName& name, bool declareNamespace = false);
    XmlElement(const XmlElement& other);
    XmlElement& operator=(const XmlElement& other);
    XmlElement(XmlElement&&) = default;
    XmlElement& operator=(XmlElement&&) = default;
    ~XmlElement() = default;

    const QName& Name() const { return name_; }
    void SetName(const QName& n) { name_ = n; }

    // Attributes: Attr gives "" when absent.
    const std::string& Attr(const QName& name) const;
    bool HasAttr(const QName& name) const;
    void SetAttr(const QName& name, const std::string& value);  // replaces in place or appends
    // Appends without looking for an attribute of the same name: for input already known
    // to hold each name once (a parser's), where SetAttr's search would cost n² time.
    void AddAttr(const QName& name, const std::string& value) { attrs_.emplace_back(name, value); }
    void ClearAttr(const QName& name);
    const std::vector<std::pair<QName, std::string>>& Attrs() const { return attrs_; }

    // Children.
    XmlElement* AddElement(std::unique_ptr<XmlElement> child);
    XmlElement* AddElement(const QName& name, bool declareNamespace = false);
    void AddText(const std::string& text);
    void SetBodyText(const std::string& text);  // replaces every child with one text
    // The text when one text node is the only child; otherwise "".
    std::string BodyText() const;
    // Every text child joined (for diagnostics and lenient readers).
    std::string AllText() const;
    const XmlElement* FirstNamed(const QName& name) const;
    XmlElement* FirstNamed(const QName& name);
    const XmlElement* FirstElement() const;
    std::vector<const XmlElement*> Elements() const;
    std::vector<const XmlElement*> ElementsNamed(const QName& name) const;
    bool HasChildren() const { return !children_.empty(); }
    void ClearChildren() { children_.clear(); }

    // Serialised form. `defaultNs` is the default namespace in scope where the element
    // is written (an XMPP stream's "jabber:client").
    std::string Str(const std::string& defaultNs = "") const;

private:
    struct Node {
        std::unique_ptr<XmlElement> element;
        std::string text;
    };
    void print(std::string& out, const std::string& defaultNs,
               std::vector<std::pair<std::string, std::string>>& prefixes) const;

    QName name_;
    std::vector<std::pair<QName, std::string>> attrs_;
    std::vector<Node> children_;
};

// Escaping for character data and attribute values. Characters that XML 1.0 cannot
// carry (controls other than tab, line feed and carriage return) are dropped.
std::string XmlEscapeText(const std::string& s);
std::string XmlEscapeAttr(const std::string& s);

}  // namespace ql::buzz
