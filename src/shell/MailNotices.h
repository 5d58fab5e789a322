// Mails whose outcome the user had not been told when the application closed (above all,
// those whose mail program had not answered yet). Their attachments were kept in the
// documents folder at the close (MailComposer::keepUntoldAtClose); the next start tells
// the user so, one alert for each mail, and forgets a mail only once its alert is answered:
// an alert the window closed over comes again at the start after.
//
// They live in one small property-list file of mode 0600 in the user's state folder, read
// and written on the main thread (the close does not wait for any mail program).
#pragma once

#include <string>
#include <vector>

#include "platform/Mail.h"

namespace ql {

class MailNotices {
public:
    // What the file may hold at most: a close never writes more (the oldest go first).
    static constexpr size_t kMaxEntries = 64;
    static constexpr size_t kMaxFileSize = 256 * 1024;
    static constexpr size_t kMaxTextSize = 8192;  // a name or a path

    explicit MailNotices(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Adds `mails` after what the file holds. False (and logged) when the file could not
    // be written.
    bool remember(const std::vector<UntoldMail>& mails) const;
    // What the file holds, oldest first: only whole, well-formed entries.
    std::vector<UntoldMail> remembered() const;
    // Shows an alert for each remembered mail; each is forgotten when its alert is answered.
    void show() const;
    // Takes one mail (the first like it) out of the file.
    void forget(const UntoldMail& mail) const;

private:
    std::string path_;
};

}  // namespace ql
