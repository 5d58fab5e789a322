// Mail through the desktop's mail program: a message with recipients, subject, a plain
// text body and at most one attachment is handed to `xdg-email` (xdg-utils), which opens
// the user's mail program with a new message for the user to check and send.
//
// An attachment that does not go (no mail program, or it fails) is kept in the user's
// documents folder (userFilesDir()) under the first free name: "QuenloServers.qlz", then
// "QuenloServers 2.qlz", "QuenloServers 3.qlz"... so that an earlier one is never written
// over. When the application closes while a mail program has not answered yet, the
// attachment is kept there too, and the mail is handed back (keepUntoldAtClose) for the
// next start to tell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace ql {

struct MailAttachment {
    Bytes data;
    // The file's name; the mail program types the attachment by its extension, so the
    // name ends in the extension of `mimeType`.
    std::string fileName;
    std::string mimeType;
};

struct MailMessage {
    std::vector<std::string> recipients;
    std::string subject;
    std::string body;  // plain text
    std::optional<MailAttachment> attachment;
};

enum class MailResult {
    Sent,      // xdg-email ended well: the mail program took the message
    NotSetUp,  // no mail program (xdg-email missing, or it found no program to open)
    Failed,    // anything else: the attachment could not be written, xdg-email failed
};

// Where an attachment that did not go was kept. All empty: there was no attachment.
struct KeptFile {
    // The file written in the documents folder; "" when none could be written.
    std::string path;
    // Else the folder or file that could not be made or written, and the system's error
    // number that says why.
    std::string failedPath;
    int error = 0;
    // And where a copy of the file still is (the copy handed to the mail program), or "".
    std::string elsewhere;
};

// A mail whose outcome the user had not been told when the application closed.
struct UntoldMail {
    // What the mail program had answered by then; none: it had not answered yet.
    std::optional<MailResult> result;
    std::string fileName;  // the attachment's
    KeptFile kept;
};

// What the user is told of a mail: a title and a message for an alert.
struct MailNotice {
    std::string title;
    std::string message;
};

class MailComposer {
public:
    // Whether mail can be tried at all: `xdg-email` is on the PATH.
    static bool canSendMail();

    // On a thread of its own, writes the attachment into a private outbox folder
    // (dataDir()/outbox) and runs xdg-email with the message; the main thread goes on at
    // once. `done` runs on the main run loop once xdg-email has ended, however long that
    // takes (it may wait until the user closes a mail program it had to start), with what
    // its exit said. When the message did not go, its attachment has been kept in the
    // documents folder first, and `kept` says where (or why not). A mail handed back by
    // keepUntoldAtClose is never reported here.
    static void send(const MailMessage& message, std::function<void(MailResult, const KeptFile&)> done);

    // Keeps an attachment where the user can find it (userFilesDir()), under the first
    // free name; `elsewhere` is where a copy of it is, should that fail. Never replaces a
    // file: the name is taken by creating the file.
    static KeptFile keepInUserFiles(const MailAttachment& attachment, const std::string& elsewhere = "");

    // For the application's close: the mails with an attachment that are under way and
    // whose outcome has not been told, their attachments kept in the documents folder
    // (the mail program is not waited for; a mail that went says nothing). What their
    // mail programs answer later is not reported.
    static std::vector<UntoldMail> keepUntoldAtClose();

    // What to tell the user of a mail that did not go (`result` NotSetUp or Failed), or
    // whose mail program had not answered when the application closed (none), with where
    // its attachment was kept.
    static MailNotice notice(std::optional<MailResult> result, const std::string& fileName, const KeptFile& kept);
};

}  // namespace ql
