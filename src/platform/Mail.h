// Mail through the desktop's mail program: a message with recipients, subject, a plain
// text body and at most one attachment is handed to `xdg-email` (xdg-utils), which opens
// the user's mail program with a new message for the user to check and send.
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

class MailComposer {
public:
    // Whether mail can be tried at all: `xdg-email` is on the PATH.
    static bool canSendMail();

    // Writes the attachment into a private outbox folder (dataDir()/outbox) and runs
    // xdg-email with the message on a thread of its own; `done` runs on the main run loop
    // once xdg-email has ended, however long that takes (it may wait until the user closes
    // a mail program it had to start), with what its exit said.
    static void send(const MailMessage& message, std::function<void(MailResult)> done);

    // Keeps an attachment where the user can find it (userFilesDir()); returns its path,
    // or "" when it could not be written. An existing file of that name is replaced.
    static std::string saveToUserFiles(const MailAttachment& attachment);
};

}  // namespace ql
