// One running application per catalogue. The first process to start takes a lock that it
// holds for as long as it runs and listens on a socket beside it; a later one hands what it
// was asked to open (a launch URL, a file, or nothing) to the first over that socket and
// ends. Both live in a private folder of the user: $XDG_RUNTIME_DIR/quenlo (mode 0700), or
// /tmp/quenlo-UID where the desktop sets no runtime folder; their names carry a hash of the
// catalogue file, so that processes with other data folders never meet.
//
// A first instance that crashed leaves its socket behind but not its lock (the kernel lets
// go of it): the next process takes the lock and replaces the socket. Only processes of the
// same user reach the socket (the folder's mode, and the peer's credentials are checked);
// a message is at most kMaxMessage bytes and must arrive within a few seconds, and what it
// carries is checked again by the receiver before anything is done with it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ql {

class RunLoop;

class SingleInstance {
public:
    static constexpr size_t kMaxMessage = 8192;
    // How long a message may take to arrive, and how long a second process waits for the
    // first to take it (the first may still be starting).
    static constexpr double kReadTimeout = 3;
    static constexpr double kHandOverTimeout = 20;

    // The instance of the catalogue kept in `storePath`.
    explicit SingleInstance(const std::string& storePath);
    // Stops listening, removes the socket and lets go of the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Role {
        Primary,      // this process is the one instance
        HandedOver,   // the running instance took the message: this process may end
        Alone,        // no private folder or lock to be had: this process runs on its own
        Failed,       // another instance runs but did not take the message: `error` says why
    };
    // Takes the lock, or hands `message` ("" only brings the running one to the front) to
    // the process that holds it.
    Role claimOrHandOver(const std::string& message, std::string* error = nullptr);

    // Primary only: accepts messages on a thread of its own. Each one that `check` accepts
    // (called on that thread) is passed to `handler` on `loop`; the sender is told whether
    // it was taken. False (with a reason) when the socket cannot be made.
    bool listen(RunLoop& loop, std::function<bool(const std::string&)> check,
                std::function<void(const std::string&)> handler, std::string* error = nullptr);

    // The folder, the socket and the lock file (for tests and messages).
    const std::string& folder() const { return folder_; }
    const std::string& socketPath() const { return socketPath_; }
    const std::string& lockPath() const { return lockPath_; }

    // The private folder of the user's sockets; "" (with a reason) when none that only the
    // user can enter can be had.
    static std::string privateFolder(std::string* error = nullptr);

private:
    void serve();
    void handleConnection(int fd);

    std::string folder_, socketPath_, lockPath_;
    std::string problem_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    RunLoop* loop_ = nullptr;
    std::function<bool(const std::string&)> check_;
    std::function<void(const std::string&)> handler_;
    std::shared_ptr<std::atomic<bool>> alive_;
    std::thread thread_;
};

}  // namespace ql
