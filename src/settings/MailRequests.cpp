#include "settings/MailRequests.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "catalogue/AccountServices.h"
#include "catalogue/Device.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "platform/Strings.h"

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

// The values of every key that names a secret, hidden whole, in the forms such a key takes:
// key=value, key: value, key := value, key => value, with the key bare or quoted ("key",
// 'key', and quotes escaped inside another string: \"key\"), the value bare, quoted or
// quoted with escaped quotes (a JSON document inside a JSON string), on the key's line or,
// when that ends after the separator, on the next line of the same log entry. A quoted value
// ends at its own closing quote (an unclosed one at the end of the entry); a bare one at
// the end of its line, or in a URL's query (?key=value&...) at the next "&" or "#". Keys,
// separators and quotes stay; each value becomes kHidden.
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
        // In a URL's query: "?key=" or "&key=".
        const bool inQuery = i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
        size_t j = keyEnd;
        // The key's closing quote, perhaps escaped.
        size_t q = j;
        while (q < text.size() && text[q] == '\\') ++q;
        if (q < text.size() && (text[q] == '"' || text[q] == '\'')) j = q + 1;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        size_t sep = 0;
        if (text.compare(j, 2, "=>") == 0 || text.compare(j, 2, ":=") == 0) sep = 2;
        else if (j < text.size() && (text[j] == '=' || text[j] == ':')) sep = 1;
        if (sep == 0) {
            i = keyEnd;
            continue;
        }
        const bool queryValue = inQuery && sep == 1 && text[j] == '=';
        size_t v = j + sep;
        // The value: after blanks, or at the start of the entry's next line when the key's
        // line ends here.
        for (;;) {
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
            valueEnd = queryValue ? std::min(text.find_first_of("&#\r\n", v), text.size()) : lineEnd(text, v);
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

void showNotSent(MailResult result, const std::string& savedPath) {
    std::string message = result == MailResult::NotSetUp
                              ? L("EMAIL_SENDING_IS_CURRENTLY_DISABLED_ON_YOUR_DEVICE_PLEASE_CHECK_YOUR_SETTINGS_TO_ENABLE")
                              : L("EMAIL_COULD_NOT_BE_SENT");
    if (!savedPath.empty()) message += "\n\n" + formatString(L("THE_FILE_WAS_SAVED_AS"), {savedPath});
    AlertView::make(result == MailResult::NotSetUp ? L("EMAIL_NOT_SETUP") : L("EMAIL_FAILED"), message, nullptr, L("OK"))
        ->show();
}

}  // namespace

void composeMail(const MailMessage& message, std::function<void(MailResult)> done) {
    auto notSent = [message, done](MailResult result) {
        std::string saved = message.attachment ? MailComposer::saveToUserFiles(*message.attachment) : "";
        showNotSent(result, saved);
        if (done) done(result);
    };
    if (!MailComposer::canSendMail()) {
        notSent(MailResult::NotSetUp);
        return;
    }
    MailComposer::send(message, [notSent, done](MailResult result) {
        if (result != MailResult::Sent) {
            notSent(result);
            return;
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
    // SASL payloads of the account's sign-in, whichever direction.
    static const std::regex sasl(R"((<(auth|challenge|response|success)\b[^>]*>)([^<]*)(</\2>))",
                                 std::regex::icase);
    text = std::regex_replace(text, sasl, std::string("$1") + kHidden + "$4");
    // Password fields, whatever their values' length and quoting: the values of keys that
    // name a secret (password, vncPassword, password2, passwd, sshPassphrase, pwd, secret,
    // token...) in property lists (<key>key</key><string>value</string>) and XML elements
    // (<key>value</key>), then in every other form (hidePasswordFields).
#define QL_PASSWORD_KEY R"re([A-Za-z0-9_.-]*(?:pass|pwd|secret|token)[A-Za-z0-9_.-]*)re"
    static const std::regex plist("(<key>" QL_PASSWORD_KEY R"re(</key>\s*<(\w+)>)[^<]*(</\2>))re", std::regex::icase);
    text = std::regex_replace(text, plist, std::string("$1") + kHidden + "$3");
    static const std::regex element("(<(" QL_PASSWORD_KEY R"re()(?:\s[^>]*)?>)[^<]*(</\2\s*>))re", std::regex::icase);
    text = std::regex_replace(text, element, std::string("$1") + kHidden + "$3");
#undef QL_PASSWORD_KEY
    text = hidePasswordFields(text);
    // The password of a URL's user information (scheme://user:password@host), up to the
    // last "@" of the address: a password may hold one.
    static const std::regex userinfo(R"re(\b([A-Za-z][A-Za-z0-9+.-]*://[^\s/?#@:]*:)[^\s/?#]*@)re");
    text = std::regex_replace(text, userinfo, std::string("$1") + kHidden + "@");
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
    auto preview = std::make_shared<LogPreviewController>(text, [message] { composeMail(message); });
    presenter.presentViewController(NavigationController::make(preview), true);
}

}  // namespace ql
