#include "platform/Mail.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/Paths.h"
#include "platform/RunLoop.h"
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

}  // namespace

bool MailComposer::canSendMail() { return !findOnPath("xdg-email").empty(); }

void MailComposer::send(const MailMessage& message, std::function<void(MailResult)> done) {
    // The result goes to the main loop, which the watching thread wakes; the loop goes on
    // meanwhile and wakes for nothing else.
    const uint64_t mainLoop = RunLoop::main().id();
    auto finish = [done, mainLoop](MailResult r) {
        RunLoop::performOn(mainLoop, [done, r] {
            if (done) done(r);
        });
    };
    std::string program = findOnPath("xdg-email");
    if (program.empty()) {
        finish(MailResult::NotSetUp);
        return;
    }
    std::vector<std::string> args = {"--utf8"};
    if (!message.subject.empty()) args.insert(args.end(), {"--subject", message.subject});
    if (!message.body.empty()) args.insert(args.end(), {"--body", message.body});
    if (message.attachment) {
        std::string path = dataDir() + "/outbox/" + safeFileName(message.attachment->fileName);
        std::string error;
        if (!writeFileAtomically(path, message.attachment->data, 0600, &error)) {
            sysLog(LogLevel::Error, "Mail: " + error);
            finish(MailResult::Failed);
            return;
        }
        args.insert(args.end(), {"--attach", path});
    }
    for (const auto& r : message.recipients)
        if (!r.empty() && r[0] != '-') args.push_back(r);
    std::thread([program, args, finish] { finish(runXdgEmail(program, args)); }).detach();
}

std::string MailComposer::saveToUserFiles(const MailAttachment& attachment) {
    std::string path = userFilesDir() + "/" + safeFileName(attachment.fileName);
    std::string error;
    if (!writeFileAtomically(path, attachment.data, 0600, &error)) {
        sysLog(LogLevel::Error, "Mail: " + error);
        return "";
    }
    return path;
}

}  // namespace ql
