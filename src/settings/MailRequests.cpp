#include "settings/MailRequests.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "catalogue/AccountServices.h"
#include "catalogue/Device.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "platform/Strings.h"
#include "platform/TextScan.h"

namespace ql {

namespace {

constexpr const char* kHidden = "********";

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    if (what.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
    return text;
}

bool isKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// A key that names a secret: one that holds "pass" (password, passwd, passphrase), "pwd",
// "secret" or "token", in any case.
bool namesASecret(const std::string& key) {
    std::string lower;
    for (char c : key) lower += char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* stem : {"pass", "pwd", "secret", "token"})
        if (lower.find(stem) != std::string::npos) return true;
    return false;
}

// True when the line that starts at `at` begins an entry of its own in the log (its time
// stamp, "[yyyy-MM-dd HH:mm:ss]"); the lines between two such are one entry.
bool startsLogEntry(const std::string& text, size_t at) {
    static const char pattern[] = "[dddd-dd-dd dd:dd:dd]";
    if (text.size() - at < sizeof pattern - 1) return false;
    for (size_t i = 0; i + 1 < sizeof pattern; ++i) {
        const char c = text[at + i];
        if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i]) return false;
    }
    return true;
}

// The end of the line that holds `at` (its "\r" or "\n", or the end of the text).
size_t lineEnd(const std::string& text, size_t at) {
    size_t end = text.find_first_of("\r\n", at);
    return end == std::string::npos ? text.size() : end;
}

// Where the next line begins after the line end at `end`; npos when there is none, or when
// it begins another log entry.
size_t continuationAfter(const std::string& text, size_t end) {
    if (end >= text.size()) return std::string::npos;
    size_t next = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    if (next >= text.size() || startsLogEntry(text, next)) return std::string::npos;
    return next;
}

// The end of a value that opens a bracket ("[" or "{", a list or a record that may go on
// over the next lines of its entry): the end of the line on which that bracket closes,
// counting the brackets it holds outside quoted texts; the end of the entry when it never
// closes.
size_t bracketedValueEnd(const std::string& text, size_t open) {
    size_t depth = 0;
    char quote = 0;
    bool escaped = false;
    for (size_t p = open; p < text.size(); ++p) {
        const char c = text[p];
        if ((c == '\r' || c == '\n') && continuationAfter(text, p) == std::string::npos) return p;
        if (quote) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return lineEnd(text, p);
        }
    }
    return text.size();
}

// Where a parameter's name begins when the key at `at` is a part of it in brackets
// ("user[password]", "user['password']"); `at` itself otherwise. Names longer than a few
// dozen characters are not looked at: such a value counts as outside a query, and more of
// it is hidden.
size_t parameterStart(const std::string& text, size_t at) {
    size_t p = at;
    if (p > 0 && (text[p - 1] == '"' || text[p - 1] == '\'')) --p;  // user['password']
    if (p == 0 || text[p - 1] != '[') return at;
    const size_t limit = p > 64 ? p - 64 : 0;
    --p;
    while (p > limit && (isKeyChar(text[p - 1]) || text[p - 1] == '[' || text[p - 1] == ']')) --p;
    return p;
}

// The values of every key that names a secret, hidden whole, in the forms such a key takes:
// key=value, key: value, key := value, key => value, with the key bare, quoted ("key",
// 'key', and quotes escaped inside another string: \"key\") or a part of a parameter's name
// in brackets (user[password]=value), and a command line's long option followed by its
// value (--password value); the value bare, quoted or quoted with escaped quotes (a JSON
// document inside a JSON string), on the key's line or, when that ends after the
// separator, on the next line of the same log entry. A quoted value ends at its own closing
// quote (a doubled quote, 'ab''cd', is one quote of the value; an unclosed one ends at the
// end of the entry); an option's bare value at the next blank; a list or record ("[" or
// "{") at the end of the line on which it closes, over as many lines of its entry as it
// takes; another bare one at the end of its line, or in a URL's query (?key=value&...) at
// the next "&" or "#". Keys, separators and quotes stay; each value becomes kHidden.
std::string hidePasswordFields(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (!isKeyChar(text[i]) || (i > 0 && isKeyChar(text[i - 1]))) {
            ++i;
            continue;
        }
        size_t keyEnd = i;
        while (keyEnd < text.size() && isKeyChar(text[keyEnd])) ++keyEnd;
        if (!namesASecret(text.substr(i, keyEnd - i))) {
            i = keyEnd;
            continue;
        }
        // In a URL's query: "?key=" or "&key=" (or "&user[key]=").
        const size_t name = parameterStart(text, i);
        const bool inQuery = name > 0 && (text[name - 1] == '?' || text[name - 1] == '&');
        size_t j = keyEnd;
        // The key's closing quote, perhaps escaped, and the bracket around it.
        size_t q = j;
        while (q < text.size() && text[q] == '\\') ++q;
        if (q < text.size() && (text[q] == '"' || text[q] == '\'')) j = q + 1;
        if (j < text.size() && text[j] == ']' && name < i) ++j;
        const size_t afterKey = j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        size_t sep = 0;
        if (text.compare(j, 2, "=>") == 0 || text.compare(j, 2, ":=") == 0) sep = 2;
        else if (j < text.size() && (text[j] == '=' || text[j] == ':')) sep = 1;
        // A long option and its value after blanks ("--password value"), unless that is
        // another option.
        const bool optionValue = sep == 0 && text.compare(i, 2, "--") == 0 && j > afterKey && j < text.size() &&
                                 text[j] != '\r' && text[j] != '\n' && text.compare(j, 2, "--") != 0;
        if (sep == 0 && !optionValue) {
            i = keyEnd;
            continue;
        }
        const bool queryValue = inQuery && sep == 1 && text[j] == '=';
        size_t v = j + sep;
        // The value: after blanks, or at the start of the entry's next line when the key's
        // line ends here (an option's value is where the blanks end).
        while (!optionValue) {
            while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
            if (v < text.size() && (text[v] == '\r' || text[v] == '\n') && !queryValue) {
                size_t next = continuationAfter(text, v);
                if (next == std::string::npos) break;
                v = next;
                continue;
            }
            break;
        }
        if (v >= text.size() || text[v] == '\r' || text[v] == '\n') {
            i = keyEnd;
            continue;
        }
        // Quoted: k backslashes, then the quote.
        size_t k = 0;
        while (v + k < text.size() && text[v + k] == '\\') ++k;
        const bool quoted = v + k < text.size() && (text[v + k] == '"' || text[v + k] == '\'');
        size_t valueStart = 0, valueEnd = 0, resume = 0;
        if (quoted) {
            const char quote = text[v + k];
            valueStart = v + k + 1;
            valueEnd = std::string::npos;
            // The closing quote has the opening's escape: with k backslashes (k + 1 being
            // the doubling of each level of escaping), a quote after r backslashes closes
            // when r mod 2(k + 1) is k; otherwise it is part of the value.
            size_t run = 0;
            size_t p = valueStart;
            for (; p < text.size(); ++p) {
                const char c = text[p];
                if (c == '\\') {
                    ++run;
                    continue;
                }
                if (c == quote && run % (2 * (k + 1)) == k) {
                    if (k == 0 && p + 1 < text.size() && text[p + 1] == quote) {
                        ++p;  // doubled: a quote of the value
                        run = 0;
                        continue;
                    }
                    valueEnd = p - k;
                    resume = valueEnd;  // the closing quote and its escape stay
                    break;
                }
                // The entry ends before the quote closes.
                if ((c == '\r' || c == '\n') && continuationAfter(text, p) == std::string::npos) break;
                run = 0;
            }
            if (valueEnd == std::string::npos) {
                valueEnd = p;
                resume = p;
            }
        } else {
            valueStart = v;
            if (queryValue) valueEnd = std::min(text.find_first_of("&#\r\n", v), text.size());
            else if (optionValue) valueEnd = std::min(text.find_first_of(" \t\r\n", v), text.size());
            else if (text[v] == '[' || text[v] == '{') valueEnd = bracketedValueEnd(text, v);
            else valueEnd = lineEnd(text, v);
            resume = valueEnd;
        }
        if (!quoted && valueEnd == valueStart) {
            i = keyEnd;
            continue;
        }
        out.append(text, copied, valueStart - copied);
        out += kHidden;
        copied = valueEnd;
        i = std::max(resume, keyEnd);
    }
    out.append(text, copied, std::string::npos);
    return out;
}

bool isBlankOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool isNameChar(char c) { return isKeyChar(c) || c == ':'; }

bool isOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool equalsIgnoringCase(const std::string& text, size_t at, std::string_view word) {
    if (at > text.size() || text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

// The next place of `needle` at or after a position, remembered: asked again from any
// position up to the last answer, it answers without looking again. Keeps the scans that
// start over and over inside one stretch of text (many start tags that never end, say)
// from taking a time that grows with the square of its length.
class NextPlace {
public:
    NextPlace(const std::string& text, std::string needle) : text_(text), needle_(std::move(needle)) {}
    size_t from(size_t pos) {
        if (!known_ || pos < from_ || pos > at_) {
            known_ = true;
            from_ = pos;
            at_ = text_.find(needle_, pos);
        }
        return at_;
    }

private:
    const std::string& text_;
    const std::string needle_;
    bool known_ = false;
    size_t from_ = 0, at_ = 0;
};

// Where the text of an element named `name` ends, when it runs from `from` to the end tag
// "</name>" (blanks allowed before ">", the name in any case) and holds no markup but CDATA
// sections: the end tag's position, with `after` set past it; npos otherwise.
size_t elementTextEnd(const std::string& text, size_t from, std::string_view name, NextPlace& tagOpen,
                      NextPlace& cdataEnd, size_t& after) {
    for (size_t p = from;;) {
        const size_t q = tagOpen.from(p);
        if (q == std::string::npos) return q;
        if (text.compare(q, 9, "<![CDATA[") == 0) {
            const size_t e = cdataEnd.from(q + 9);
            if (e == std::string::npos) return e;
            p = e + 3;
            continue;
        }
        if (text.compare(q, 2, "</") != 0 || !equalsIgnoringCase(text, q + 2, name)) return std::string::npos;
        size_t g = q + 2 + name.size();
        while (g < text.size() && isBlankOrLineEnd(text[g])) ++g;
        if (g >= text.size() || text[g] != '>') return std::string::npos;
        after = g + 1;
        return q;
    }
}

// The texts of the elements that hold secrets, each replaced by kHidden: the XMPP SASL
// elements (auth, challenge, response, success: the account's sign-in, whichever way it
// goes), elements whose name (without its namespace prefix) names a secret, and in property
// lists the value after a key that names one (<key>password</key><string>...</string>). A
// text may hold CDATA sections; one that holds other markup, or is not closed by its end
// tag, is left as it is.
std::string hideElementTexts(const std::string& text) {
    std::string out;
    size_t copied = 0;
    NextPlace tagOpen(text, "<"), tagClose(text, ">"), cdataEnd(text, "]]>");
    for (size_t p = 0;;) {
        const size_t q = tagOpen.from(p);
        if (q == std::string::npos) break;
        p = q + 1;
        size_t nameEnd = q + 1;
        while (nameEnd < text.size() && isNameChar(text[nameEnd])) ++nameEnd;
        if (nameEnd == q + 1 || nameEnd >= text.size()) continue;
        const std::string name = text.substr(q + 1, nameEnd - q - 1);
        // The start tag ends at once, or after blanks and attributes; not an empty element.
        size_t tagEnd = nameEnd;
        if (isBlankOrLineEnd(text[nameEnd])) {
            tagEnd = tagClose.from(nameEnd);
            if (tagEnd == std::string::npos) break;  // no tag ends from here on
            if (text[tagEnd - 1] == '/') continue;
        } else if (text[nameEnd] != '>') {
            continue;
        }
        size_t valueStart = tagEnd + 1, valueEnd = std::string::npos, after = 0;
        const std::string lower = asciiLowercase(name);
        if (lower == "key" && tagEnd == nameEnd) {
            // A property list's key, then its value's element without attributes.
            size_t k = valueStart;
            while (k < text.size() && isKeyChar(text[k])) ++k;
            if (!equalsIgnoringCase(text, k, "</key>") || !namesASecret(text.substr(valueStart, k - valueStart))) continue;
            size_t v = k + 6;
            while (v < text.size() && isBlankOrLineEnd(text[v])) ++v;
            size_t vn = v + 1;
            while (vn < text.size() && isWordChar(text[vn])) ++vn;
            if (v >= text.size() || text[v] != '<' || vn == v + 1 || vn >= text.size() || text[vn] != '>') continue;
            valueStart = vn + 1;
            valueEnd = elementTextEnd(text, valueStart, std::string_view(text).substr(v + 1, vn - v - 1), tagOpen,
                                      cdataEnd, after);
        } else if (lower == "auth" || lower == "challenge" || lower == "response" || lower == "success" ||
                   namesASecret(name.substr(name.rfind(':') + 1))) {
            valueEnd = elementTextEnd(text, valueStart, name, tagOpen, cdataEnd, after);
        }
        if (valueEnd == std::string::npos) continue;
        out.append(text, copied, valueStart - copied);
        out += kHidden;
        copied = valueEnd;
        p = after;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// A character that ends an address: a blank, "/", "?" or "#".
bool endsAddressPart(char c) { return isBlankOrLineEnd(c) || c == '/' || c == '?' || c == '#'; }

// A URL's scheme ("[A-Za-z][A-Za-z0-9+.-]*" at the start of a word) ends just before `colon`.
bool schemeBefore(const std::string& text, size_t colon) {
    bool found = false;
    for (size_t s = colon; s > 0;) {
        const char c = text[s - 1];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') break;
        --s;
        if (std::isalpha(static_cast<unsigned char>(c)) && (s == 0 || !isWordChar(text[s - 1]))) found = true;
    }
    return found;
}

// Schemes whose addresses are "scheme:user@host": their user is no password.
bool isAddressScheme(const std::string& word) {
    const std::string lower = asciiLowercase(word);
    for (const char* scheme : {"mailto", "xmpp", "sip", "sips", "tel", "im", "pres"})
        if (lower == scheme) return true;
    return false;
}

// The password of an address's user information, up to the address's last "@" (a password
// may hold one): "scheme://user:password@host", and "user:password@host" written without
// a scheme, its user name at the start of a word or after a quote, a bracket, "=", "," or
// ";", its password without quotes, "<", ">" or ",", a host after the "@".
std::string hideUserinfoPasswords(const std::string& text) {
    std::string out;
    size_t copied = 0;
    for (size_t a = 0; a < text.size();) {
        if (endsAddressPart(text[a])) {
            ++a;
            continue;
        }
        // One part of an address, up to its last "@".
        size_t b = a, lastAt = std::string::npos;
        for (; b < text.size() && !endsAddressPart(text[b]); ++b)
            if (text[b] == '@') lastAt = b;
        size_t colon = std::string::npos;
        if (lastAt != std::string::npos && a >= 3 && text.compare(a - 3, 3, "://") == 0 && schemeBefore(text, a - 3)) {
            const size_t c = text.find_first_of(":@", a);
            if (c < lastAt && text[c] == ':') colon = c;
        } else if (lastAt != std::string::npos && lastAt + 1 < b &&
                   (std::isalnum(static_cast<unsigned char>(text[lastAt + 1])) || text[lastAt + 1] == '[')) {
            // The password's characters run back from the "@" to `passwordFrom`.
            size_t passwordFrom = lastAt;
            while (passwordFrom > a && !isOneOf(text[passwordFrom - 1], "\"'<>,")) --passwordFrom;
            for (size_t c = passwordFrom; c < lastAt && colon == std::string::npos; ++c) {
                if (text[c] != ':') continue;
                size_t u = c;
                while (u > a && !isOneOf(text[u - 1], "@:\"'<>()[]{}=,;")) --u;
                if (u < c && (u == a || (text[u - 1] != '@' && text[u - 1] != ':')) &&
                    !isAddressScheme(text.substr(u, c - u)))
                    colon = c;
            }
        }
        if (colon != std::string::npos) {
            out.append(text, copied, colon + 1 - copied);
            out += kHidden;
            copied = lastAt;
        }
        a = b;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- hand-over note

namespace {

constexpr double kNoteMargin = 12, kNotePadding = 14, kNoteGap = 10;
constexpr int kNoteLines = 2;

Font noteFont() { return Font::systemFont(15); }

double noteLineHeight() { return textMeasurer().lineHeight(noteFont()); }

// The most the note can need: its text on two lines.
double noteHeight() { return std::max(44.0, kNoteLines * noteLineHeight() + 2 * kNotePadding); }

}  // namespace

MailHandOverNote::MailHandOverNote(const Rect& hostBounds)
    : View(Rect{kNoteMargin, hostBounds.height() - noteHeight() - kNoteMargin,
                std::max(0.0, hostBounds.width() - 2 * kNoteMargin), noteHeight()}) {
    // Touches go to what is under it: the screen goes on working.
    setUserInteractionEnabled(false);
    setBackgroundColor(Color::clear());
    setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin);
    spinner_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorStyle::White);
    label_ = std::make_shared<Label>();
    label_->setFont(noteFont());
    label_->setTextColor(Color::whiteColor());
    label_->setBackgroundColor(Color::clear());
    label_->setNumberOfLines(kNoteLines);
    label_->setLineBreakMode(LineBreakMode::WordWrap);
    label_->setText(L("MAIL_BEING_HANDED_OVER"));
    addSubview(spinner_);
    addSubview(label_);
    spinner_->startAnimating();
}

const std::string& MailHandOverNote::text() const { return label_->text(); }

Rect MailHandOverNote::panelRect() const {
    Rect b = bounds();
    const double spinner = spinner_->sizeThatFits({}).width;
    const double room = std::max(0.0, b.width() - 2 * kNotePadding - spinner - kNoteGap);
    auto lines = layoutTextLines(label_->text(), noteFont(), room, kNoteLines, LineBreakMode::WordWrap);
    double textWidth = 0;
    for (const auto& l : lines) textWidth = std::max(textWidth, textSize(l, noteFont()).width);
    const double w = std::min(b.width(), 2 * kNotePadding + spinner + kNoteGap + std::ceil(textWidth));
    const double h = std::max(44.0, double(std::max<size_t>(1, lines.size())) * noteLineHeight() + 2 * kNotePadding);
    return {b.midX() - w / 2, b.maxY() - h, w, h};
}

void MailHandOverNote::layoutSubviews() {
    Rect p = panelRect();
    Size s = spinner_->sizeThatFits({});
    spinner_->setFrame({p.minX() + kNotePadding, p.midY() - s.height / 2, s.width, s.height});
    const double x = p.minX() + kNotePadding + s.width + kNoteGap;
    label_->setFrame(
        {x, p.minY() + kNotePadding, std::max(0.0, p.maxX() - kNotePadding - x), p.height() - 2 * kNotePadding});
}

void MailHandOverNote::drawRect(GraphicsContext& ctx, const Rect&) {
    ctx.fillRoundedRect(panelRect(), 10, Color::white(0, 0.8));
}

MailHandOverNote* MailHandOverNote::on(const View& host) {
    for (const auto& v : host.subviews())
        if (auto* note = dynamic_cast<MailHandOverNote*>(v.get())) return note;
    return nullptr;
}

void MailHandOverNote::begin(View& host) {
    MailHandOverNote* note = on(host);
    if (!note) {
        auto made = std::make_shared<MailHandOverNote>(host.bounds());
        host.addSubview(made);
        note = made.get();
    }
    // Above whatever the screen added since.
    host.bringSubviewToFront(note);
    ++note->mails_;
}

void MailHandOverNote::end(View& host) {
    MailHandOverNote* note = on(host);
    if (note && --note->mails_ <= 0) {
        note->spinner_->stopAnimating();
        note->removeFromSuperview();
    }
}

// ---------------------------------------------------------------- mail

void composeMail(const MailMessage& message, std::function<void(MailResult)> done, ViewController* from) {
    const std::string fileName = message.attachment ? message.attachment->fileName : "";
    if (!MailComposer::canSendMail()) {
        KeptFile kept;
        if (message.attachment) kept = MailComposer::keepInUserFiles(*message.attachment);
        MailNotice n = MailComposer::notice(MailResult::NotSetUp, fileName, kept);
        AlertView::make(n.title, n.message, nullptr, L("OK"))->show();
        if (done) done(MailResult::NotSetUp);
        return;
    }
    // Finding the mail program may take seconds: the screen says at once that the mail is
    // on its way, until the mail program has answered.
    std::weak_ptr<View> host;
    if (from) {
        ViewRef v = from->view();
        if (v) {
            MailHandOverNote::begin(*v);
            host = v;
        }
    }
    MailComposer::send(message, [done, fileName, host](MailResult result, const KeptFile& kept) {
        if (ViewRef v = host.lock()) MailHandOverNote::end(*v);
        if (result != MailResult::Sent) {
            MailNotice n = MailComposer::notice(result, fileName, kept);
            AlertView::make(n.title, n.message, nullptr, L("OK"))->show();
        }
        if (done) done(result);
    });
}

std::string redactLogText(const std::string& log, const std::vector<std::string>& secrets) {
    std::string text = log;
    // The longest first, so that a secret containing another is hidden whole.
    std::vector<std::string> sorted = secrets;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& s : sorted)
        if (s.size() >= 3) text = replaceAll(text, s, kHidden);
    // Each step is one pass over the text, without recursion: a value of any length is
    // hidden whole.
    text = hideElementTexts(text);
    text = hidePasswordFields(text);
    text = hideUserinfoPasswords(text);
    return text;
}

std::vector<std::string> knownSecrets() {
    std::vector<std::string> out;
    auto jm = JingleServerManager::sharedJingleServerManager();
    out.push_back(jm->password());
    ServerManager& sm = ServerManager::sharedManager();
    auto add = [&](const ServerManager::List& list) {
        for (const auto& s : list) {
            if (!s) continue;
            for (const std::string* p : {&s->password(), &s->sshPassword(), &s->rdpPassword(), &s->rdpGatewayPassword(),
                                         &s->tempPassword(), &s->tempSSHPassword(), &s->tempGatewayPassword(),
                                         &s->macAesKey()})
                if (!p->empty()) out.push_back(*p);
        }
    };
    {
        std::lock_guard<std::recursive_mutex> lock(sm.jingleServerListLock());
        add(sm.jingleServerList());
    }
    add(sm.savedServerList());
    add(sm.bonjourServerList());
    add(sm.discoveredBonjourServerList());
    add(sm.manualServerList());
    out.erase(std::remove_if(out.begin(), out.end(), [](const std::string& s) { return s.empty(); }), out.end());
    return out;
}

MailAttachment logAttachment() {
    std::string text = redactLogText(Logger::sharedLogger().logText(), knownSecrets());
    MailAttachment a;
    a.data.assign(text.begin(), text.end());
    a.fileName = formatString(L("QUENLO_LOG_FROM_TXT"), {deviceUserVisibleName()});
    a.mimeType = "text/plain";
    return a;
}

// ---------------------------------------------------------------- preview

LogPreviewController::LogPreviewController(std::string text, std::function<void()> send)
    : text_(std::move(text)), send_(std::move(send)) {
    setTitle(L("LOG_PREVIEW"));
}

void LogPreviewController::loadView() {
    setEdgesForExtendedLayout(0);
    Rect frame = Screen::mainScreen() ? Screen::mainScreen()->bounds() : Rect{0, 0, 320, 480};
    auto root = std::make_shared<View>(Rect{0, 0, frame.width(), frame.height()});
    root->setBackgroundColor(Color::whiteColor());
    root->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    auto note = std::make_shared<Label>(Rect{12, 6, frame.width() - 24, 40});
    note->setFont(Font::systemFont(13));
    note->setTextColor(Color::darkGray());
    note->setNumberOfLines(2);
    note->setLineBreakMode(LineBreakMode::WordWrap);
    note->setText(L("LOG_PREVIEW_NOTE"));
    note->setAutoresizingMask(kAutoresizingFlexibleWidth);
    root->addSubview(note);
    textView_ = std::make_shared<TextView>(Rect{8, 50, frame.width() - 16, frame.height() - 58});
    textView_->setEditable(false);
    textView_->setFont(Font::systemFont(12));
    textView_->setText(text_.empty() ? L("LOG_IS_EMPTY") : text_);
    textView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    root->addSubview(textView_);
    setView(root);
    std::weak_ptr<Responder> weak = weak_from_this();
    navigationItem().setLeftBarButtonItem(std::make_shared<BarButtonItem>(BarButtonSystemItem::Cancel, [weak](BarButtonItem&) {
        if (auto self = std::dynamic_pointer_cast<LogPreviewController>(weak.lock())) self->cancel();
    }));
    navigationItem().setRightBarButtonItem(
        std::make_shared<BarButtonItem>(L("SEND"), BarButtonItemStyle::Done, [weak](BarButtonItem&) {
            if (auto self = std::dynamic_pointer_cast<LogPreviewController>(weak.lock())) self->send();
        }));
}

void LogPreviewController::send() {
    auto fn = send_;
    dismissViewController(true);
    if (fn) fn();
}

void LogPreviewController::cancel() { dismissViewController(true); }

void previewAndMailLog(ViewController& presenter, MailMessage message) {
    std::string text;
    if (message.attachment) text.assign(message.attachment->data.begin(), message.attachment->data.end());
    std::weak_ptr<Responder> weak = presenter.weak_from_this();
    auto preview = std::make_shared<LogPreviewController>(text, [message, weak] {
        composeMail(message, {}, std::dynamic_pointer_cast<ViewController>(weak.lock()).get());
    });
    presenter.presentViewController(NavigationController::make(preview), true);
}

}  // namespace ql
