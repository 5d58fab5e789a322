#include "platform/Mail.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/SysLog.h"
#include "platform/UserDefaults.h"

extern char** environ;

namespace ql {

namespace {

// The program's full path on the PATH, or "".
std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string list = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(':', pos);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(pos, end - pos);
        pos = end + 1;
        if (dir.empty() || dir[0] != '/') continue;  // relative entries are never searched
        std::string candidate = dir + "/" + program;
        if (isRegularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// A file name without folders or control characters.
std::string safeFileName(const std::string& name) {
    std::string out;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (c == '/' || u < 0x20 || u == 0x7f) ? '_' : c;
    }
    while (!out.empty() && out[0] == '.') out.erase(0, 1);
    return out.empty() ? "attachment" : out;
}

// Runs xdg-email to its end and says how it went. It may take a while: it looks for the
// desktop's mail program first, and when that program was not running it may wait until
// the user closes it. Runs on a thread of its own, never the main thread.
MailResult runXdgEmail(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The mail program's messages are not the user's concern on our console.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return MailResult::NotSetUp;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return MailResult::Failed;
    if (!WIFEXITED(status)) return MailResult::Failed;  // killed
    switch (WEXITSTATUS(status)) {
        case 0: return MailResult::Sent;
        case 3:  // a required tool was not found
        case 4:  // the action failed: no mail program to open
            return MailResult::NotSetUp;
        default: return MailResult::Failed;
    }
}

// The file names tried for `name` in turn: the name itself, then "stem 2.ext",
// "stem 3.ext"... The extension is the name's last (".txt"), with the one before it when
// the last only says how the file is packed (".qlz.gz").
std::string numberedName(const std::string& name, int n) {
    if (n <= 1) return name;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        const std::string last = name.substr(dot);
        if (last == ".gz" || last == ".bz2" || last == ".xz" || last == ".zst") {
            const size_t before = name.rfind('.', dot - 1);
            if (before != std::string::npos && before > 0 && dot - before <= 8 &&
                name.find(' ', before) == std::string::npos)
                dot = before;
        }
    }
    if (dot == std::string::npos || dot == 0) dot = name.size();
    return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}

// Most names tried before giving up: far more files of one name than anyone keeps.
constexpr int kMaxNumberedNames = 10000;

// Makes `dir` and the folders above it that are missing (mode 0700). On failure `failed`
// is the folder that could not be made, or what is in its place, and `err` why.
bool makeFolders(const std::string& dir, std::string& failed, int& err) {
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string part = dir.substr(0, end);
        struct stat st;
        if (::stat(part.c_str(), &st) == 0) {
            err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        } else if (errno != ENOENT) {
            err = errno;
        } else if (::mkdir(part.c_str(), 0700) != 0) {
            err = errno;
            // Made meanwhile by another process: as good, when it is a folder.
            if (err == EEXIST && ::stat(part.c_str(), &st) == 0) err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        } else {
            err = 0;
        }
        if (err != 0) {
            failed = part;
            return false;
        }
        if (end == std::string::npos) return true;
    }
}

// Creates `path` (never an existing file, nor through a link) holding `data`. Returns 0,
// or the error; a file that could not be written whole is removed again.
int createNewFile(const std::string& path, const Bytes& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    size_t done = 0;
    int err = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) ::unlink(path.c_str());
    return err;
}

// Why a folder or file could not be made, in words: the system's reason with its path.
std::string problemText(const std::string& path, int err) {
    switch (err) {
        case ENOTDIR: return formatString(L("MAIL_FOLDER_IS_A_FILE"), {path});
        case EEXIST: return formatString(L("MAIL_FOLDER_NAMES_TAKEN"), {path});
        case EACCES:
        case EPERM: return formatString(L("MAIL_FOLDER_NOT_ALLOWED"), {path});
        case EROFS: return formatString(L("MAIL_FOLDER_READ_ONLY"), {path});
        case ENOSPC:
        case EDQUOT: return formatString(L("MAIL_FOLDER_DISK_FULL"), {path});
        default: return formatString(L("MAIL_FOLDER_PROBLEM"), {path, std::strerror(err)});
    }
}

// A mail with an attachment, from its hand-over to xdg-email until its outcome is told.
// The mail's own thread writes it to the outbox, follows xdg-email and, when the mail did
// not go, keeps the attachment in the user's files; the main thread may hand it back at the
// close meanwhile. Whichever of the two comes first keeps the file, never both.
struct MailUnderWay {
    MailAttachment attachment;
    std::mutex m;
    std::condition_variable keptChanged;
    std::string outboxPath;            // set once the attachment is written there
    std::optional<MailResult> result;  // set once xdg-email has ended
    bool handedBack = false;           // by keepUntoldAtClose
    bool keeping = false;              // the mail's thread keeps the attachment in the user's files
    std::optional<KeptFile> kept;      // what it kept
};

// The mails under way, on the main thread only. Never destroyed: a watching thread may
// still post to the loop while the process ends.
std::vector<std::shared_ptr<MailUnderWay>>& mailsUnderWay() {
    static auto* list = new std::vector<std::shared_ptr<MailUnderWay>>();
    return *list;
}

}  // namespace

bool MailComposer::canSendMail() { return !findOnPath("xdg-email").empty(); }

void MailComposer::send(const MailMessage& message, std::function<void(MailResult, const KeptFile&)> done) {
    std::shared_ptr<MailUnderWay> mail;
    if (message.attachment) {
        mail = std::make_shared<MailUnderWay>();
        mail->attachment = *message.attachment;
        mailsUnderWay().push_back(mail);
    }
    // The result goes to the main loop, which the mail's thread wakes; the loop goes on
    // meanwhile and wakes for nothing else.
    auto told = std::make_shared<std::function<void(MailResult, const KeptFile&)>>(
        [done = std::move(done), mail](MailResult r, const KeptFile& kept) {
            if (mail) {
                if (mail->handedBack) return;
                std::erase(mailsUnderWay(), mail);
            }
            if (done) done(r, kept);
        });
    std::vector<std::string> args = {"--utf8"};
    if (!message.subject.empty()) args.insert(args.end(), {"--subject", message.subject});
    if (!message.body.empty()) args.insert(args.end(), {"--body", message.body});
    std::vector<std::string> recipients;
    for (const auto& r : message.recipients)
        if (!r.empty() && r[0] != '-') recipients.push_back(r);
    const uint64_t mainLoop = RunLoop::main().id();
    // Everything from here on may take its time (a disk that is slow to write, xdg-email
    // looking for the desktop's mail program): the main thread only hears the outcome.
    std::thread([mail, args = std::move(args), recipients = std::move(recipients), told, mainLoop]() mutable {
        MailResult r = MailResult::Failed;
        std::string program = findOnPath("xdg-email");
        if (program.empty()) r = MailResult::NotSetUp;
        if (!program.empty() && mail) {
            std::string path = dataDir() + "/outbox/" + safeFileName(mail->attachment.fileName);
            std::string error;
            if (writeFileAtomically(path, mail->attachment.data, 0600, &error)) {
                std::lock_guard<std::mutex> lock(mail->m);
                mail->outboxPath = path;
                args.insert(args.end(), {"--attach", path});
            } else {
                sysLog(LogLevel::Error, "Mail: " + error);
                program.clear();
            }
        }
        if (!program.empty()) {
            args.insert(args.end(), recipients.begin(), recipients.end());
            r = runXdgEmail(program, args);
        }
        // An attachment that did not go is kept where the user finds it before the main
        // thread hears of it, unless the close took it meanwhile.
        KeptFile kept;
        if (mail) {
            std::string outbox;
            bool keep = false;
            {
                std::lock_guard<std::mutex> lock(mail->m);
                mail->result = r;
                keep = mail->keeping = r != MailResult::Sent && !mail->handedBack;
                outbox = mail->outboxPath;
            }
            if (keep) {
                kept = keepInUserFiles(mail->attachment, isRegularFile(outbox) ? outbox : "");
                {
                    std::lock_guard<std::mutex> lock(mail->m);
                    mail->kept = kept;
                }
                mail->keptChanged.notify_all();
            }
        }
        // (The callback is let go of here, so that it ends on the main thread.)
        RunLoop::performOn(mainLoop, [told = std::move(told), r, kept] { (*told)(r, kept); });
    }).detach();
}

KeptFile MailComposer::keepInUserFiles(const MailAttachment& attachment, const std::string& elsewhere) {
    KeptFile kept;
    const std::string dir = userFilesDir();
    const std::string name = safeFileName(attachment.fileName);
    if (makeFolders(dir, kept.failedPath, kept.error)) {
        kept.error = EEXIST;
        for (int n = 1; n <= kMaxNumberedNames && kept.error == EEXIST; ++n) {
            const std::string path = dir + "/" + numberedName(name, n);
            kept.error = createNewFile(path, attachment.data);
            if (kept.error == 0) kept.path = path;
            else kept.failedPath = path;
        }
        // The folder's own state says why no file could be made in it (or every name in it
        // is taken).
        const int e = kept.error;
        if (e == EACCES || e == EPERM || e == EROFS || e == ENOSPC || e == EDQUOT || e == EEXIST) kept.failedPath = dir;
    }
    if (kept.path.empty()) {
        sysLog(LogLevel::Error, "Mail: cannot keep " + name + " in " + dir + ": " + std::strerror(kept.error));
        kept.elsewhere = elsewhere;
    } else {
        kept.failedPath.clear();
    }
    return kept;
}

std::vector<UntoldMail> MailComposer::keepUntoldAtClose() {
    std::vector<UntoldMail> out;
    auto list = std::move(mailsUnderWay());
    mailsUnderWay().clear();
    for (const auto& mail : list) {
        std::unique_lock<std::mutex> lock(mail->m);
        mail->handedBack = true;
        // A file the mail's thread is keeping is waited for: a moment's writing.
        mail->keptChanged.wait(lock, [&] { return !mail->keeping || mail->kept.has_value(); });
        const std::optional<MailResult> result = mail->result;
        if (result == MailResult::Sent) continue;
        if (mail->kept) {
            out.push_back({result, mail->attachment.fileName, *mail->kept});
            continue;
        }
        const std::string outbox = mail->outboxPath;
        lock.unlock();
        out.push_back({result, mail->attachment.fileName,
                       keepInUserFiles(mail->attachment, isRegularFile(outbox) ? outbox : "")});
    }
    return out;
}

MailNotice MailComposer::notice(std::optional<MailResult> result, const std::string& fileName, const KeptFile& kept) {
    MailNotice n;
    if (!result) {
        n.title = L("MAIL_UNANSWERED_AT_CLOSE_TITLE");
        n.message = formatString(L("MAIL_UNANSWERED_AT_CLOSE_MESSAGE"), {fileName});
    } else if (*result == MailResult::NotSetUp) {
        n.title = L("EMAIL_NOT_SETUP");
        n.message = L("EMAIL_SENDING_IS_CURRENTLY_DISABLED_ON_YOUR_DEVICE_PLEASE_CHECK_YOUR_SETTINGS_TO_ENABLE");
    } else {
        n.title = L("EMAIL_FAILED");
        n.message = L("EMAIL_COULD_NOT_BE_SENT");
    }
    if (!kept.path.empty()) {
        n.message += "\n\n" + formatString(L("THE_FILE_WAS_SAVED_AS"), {kept.path});
    } else if (!kept.failedPath.empty()) {
        n.message += "\n\n" + formatString(L("MAIL_FILE_NOT_KEPT_IN_DOCUMENTS"),
                                             {problemText(kept.failedPath, kept.error)});
        if (!kept.elsewhere.empty() && isRegularFile(kept.elsewhere))
            n.message += " " + formatString(L("MAIL_FILE_STILL_AT"), {kept.elsewhere});
        else
            n.message += " " + L("MAIL_FILE_NOT_KEPT");
    }
    return n;
}

}  // namespace ql
