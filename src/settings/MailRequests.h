// Mail from the settings and help screens: the exported server list, the application log
// and messages to the maker, handed to the desktop's mail program. Where no mail program is
// set up (or it refuses), the user is told so and an attachment is kept in the user's
// documents folder instead (userFilesDir(), under a name no earlier file has), the alert
// saying where, or why it could not be kept there.
//
// The log is mailed only after the user has seen it: passwords, the account's SASL
// exchange and other secrets are taken out first, and the text is shown as it will be sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Mail.h"
#include "platform/ui/UI.h"

namespace ql {

// The maker's addresses.
struct MakerAddresses {
    static constexpr const char* kSupportMail = "support@quenlo.app";
    static constexpr const char* kFeedbackMail = "feedback@quenlo.app";
    static constexpr const char* kReviewPage = "https://www.quenlo.app/review";
    static constexpr const char* kFollowPage = "https://www.quenlo.app/follow";
    static constexpr const char* kFacebookPage = "https://www.quenlo.app/facebook";
};

// Hands a message to the mail program and tells the user when that is not possible
// ("EMAIL_NOT_SETUP"), keeping the attachment where the user can find it. While the mail
// program has not answered, the view of `from` (when given: the screen the mail was asked
// from) shows a MailHandOverNote. `done` (may be empty) runs on the main loop with the
// result.
void composeMail(const MailMessage& message, std::function<void(MailResult)> done = {}, ViewController* from = nullptr);

// A note at the foot of a screen while mails asked from it are on their way to the mail
// program: a spinner and "MAIL_BEING_HANDED_OVER" on a dark rounded panel. It takes no
// touches: the screen under and around it goes on working.
class MailHandOverNote : public View {
public:
    explicit MailHandOverNote(const Rect& hostBounds);
    // The note on `host`, or nullptr.
    static MailHandOverNote* on(const View& host);
    // A mail from `host`'s screen leaves: the note shows (once for any number of mails)...
    static void begin(View& host);
    // ...and one has been answered: the note goes with the last.
    static void end(View& host);
    const std::string& text() const;
    int mails() const { return mails_; }
    ActivityIndicatorView* spinner() const { return spinner_.get(); }
    // The panel, at the note's foot, as wide as its text needs.
    Rect panelRect() const;
    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    std::shared_ptr<ActivityIndicatorView> spinner_;
    std::shared_ptr<Label> label_;
    int mails_ = 0;
};

// The log text without secrets: the whole values of keys that name a secret (password,
// vncPassword, password2, passwd, sshPassphrase, pwd, secret, token...) in every form
// they take ("password=...", "vncPassword: ...", "\"sshPassword\": \"...\"", "'key' =>
// '...'", "user[password]=...", "--password ...", JSON escaped inside a JSON string, a
// quoted value with doubled quotes ('ab''cd'), a value on the next line of the same log
// entry, a list of values over the lines after its key, a property list's
// <key>...Password</key><string>...</string>, an XML element, with a namespace prefix or
// CDATA or not), the password of "scheme://user:password@" and of "user:password@host",
// and the contents of XMPP SASL elements (auth, challenge, response, success) are replaced
// by "********"; so is any text of `secrets` found elsewhere in the text (at least 3
// characters long: shorter ones would hide ordinary words). A bare value is hidden to the
// end of its line (in a URL's query, to the next "&"; an option's, to the next blank): a
// little ordinary text after it may go too. Values of any length are hidden: the scan
// needs no more memory than a copy of the text, however long a value is.
std::string redactLogText(const std::string& log, const std::vector<std::string>& secrets);
// The secrets the application knows: the account's password and every password of the
// catalogue's records (VNC, Mac, RDP, SSH, gateway).
std::vector<std::string> knownSecrets();

// The application log as it will be mailed: redacted, with the file name of the
// localised "QUENLO_LOG_FROM_TXT" for this device, type text/plain.
MailAttachment logAttachment();

// Shows the (redacted) log text that is about to be mailed, with Cancel and Send. Send
// closes the screen and runs `send`.
class LogPreviewController : public ViewController {
public:
    LogPreviewController(std::string text, std::function<void()> send);
    const std::string& text() const { return text_; }
    TextView* textView() const { return textView_.get(); }
    void send();
    void cancel();
    void loadView() override;

private:
    std::string text_;
    std::function<void()> send_;
    std::shared_ptr<TextView> textView_;
};

// Presents the preview of `message`'s attachment over `presenter`, and mails the message
// once the user chooses Send.
void previewAndMailLog(ViewController& presenter, MailMessage message);

}  // namespace ql
