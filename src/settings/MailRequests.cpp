#include "settings/MailRequests.h"

#include <algorithm>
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
    // name a password (password, vncPassword, sshPassword, rdp_password, passwd, pwd,
    // secret...) as key=value, key="value", key='value', key: value, "key": "value" (JSON,
    // escapes included), <key>key</key><string>value</string> (property lists) and
    // <key>value</key> (XML elements), and the password of a URL's user information
    // (scheme://user:password@host). Quotes stay; what is between them goes.
#define QL_PASSWORD_KEY R"re([A-Za-z0-9_-]*(?:password|passwd|pwd|secret))re"
    static const std::regex plist("(<key>" QL_PASSWORD_KEY R"re(</key>\s*<string>)[^<]*(</string>))re", std::regex::icase);
    text = std::regex_replace(text, plist, std::string("$1") + kHidden + "$2");
    static const std::regex element("(<(" QL_PASSWORD_KEY R"re()(?:\s[^>]*)?>)[^<]*(</\2\s*>))re", std::regex::icase);
    text = std::regex_replace(text, element, std::string("$1") + kHidden + "$3");
    static const std::regex field("(\\b" QL_PASSWORD_KEY R"re(["']?[ \t]*[=:][ \t]*)("(?:[^"\\\n]|\\.)*"?|'[^'\n]*'?|[^\s,;&"'<]+))re",
                                 std::regex::icase);
    std::string fields;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), field), done; it != done; ++it) {
        const std::smatch& m = *it;
        fields.append(last, m[0].first);
        fields += m.str(1);
        std::string value = m.str(2);
        char quote = value[0] == '"' || value[0] == '\'' ? value[0] : 0;
        if (quote) fields += quote;
        fields += kHidden;
        if (quote && value.size() > 1 && value.back() == quote) fields += quote;
        last = m[0].second;
    }
    fields.append(last, text.cend());
    text = std::move(fields);
#undef QL_PASSWORD_KEY
    static const std::regex userinfo(R"re(\b([A-Za-z][A-Za-z0-9+.-]*://[^\s/:@]*:)[^\s/@]*@)re");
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
