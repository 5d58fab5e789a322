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
// carries is checked again by the receiver before anything is done with it. Up to
// kMaxConnections senders are served at once, none waiting for another; the sender is told
// "taken" only once the receiver's handler has taken the message on its loop.
//
// One deadline decides both sides: the sender sets it when it starts and sends it with its
// message (on the machine's monotonic clock, which every process shares). The receiver's
// loop begins to handle a message only before that deadline; past it, the message is not
// taken and the sender is told so. The sender waits for the answer a little longer than its
// deadline (kAnswerGrace), for a handler that began in time, so that a message is taken
// exactly when its sender reports it taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ql {

class RunLoop;

class SingleInstance {
public:
    static constexpr size_t kMaxMessage = 8192;
    // Senders served at once; later ones wait in the socket's backlog for a free place.
    static constexpr size_t kMaxConnections = 8;
    // How long a message may take to arrive, and how long a second process waits for the
    // first to take it by default (the first may still be starting, or its loop busy).
    static constexpr double kReadTimeout = 3;
    static constexpr double kHandOverTimeout = 20;
    // How long past its deadline a sender still waits for the answer (the running one may
    // be in the middle of handling its message then; nothing is handled after the deadline).
    static constexpr double kAnswerGrace = 10;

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
    // the process that holds it, trying for at most `timeout` seconds: the message is taken
    // by then or not at all.
    Role claimOrHandOver(const std::string& message, std::string* error = nullptr,
                         double timeout = kHandOverTimeout);

    // Primary only: accepts messages on a thread of its own. Each one that `check` accepts
    // (called on that thread) is passed to `handler` on `loop`, which answers whether it
    // took it; the sender is told so in the same turn of the loop. A sender that gives up,
    // or whose deadline passes, before the handler ran takes its message with it (the
    // handler never sees it). False (with a reason) when the socket cannot be made.
    bool listen(RunLoop& loop, std::function<bool(const std::string&)> check,
                std::function<bool(const std::string&)> handler, std::string* error = nullptr);
    // Stops listening and removes the socket (the lock stays until the end): a message not
    // taken yet is not taken, and its sender tries again until this process is gone. A
    // message the loop is handling meanwhile is answered by the loop as usual.
    void stopListening();

    // Before listen: the longest a sender's deadline may lie ahead when its message comes
    // (kHandOverTimeout unless set); a later one is brought forward to that.
    void setHandOverTimeout(double seconds) { handOverTimeout_ = seconds; }

    // The name of the instance of the catalogue kept in `storePath` ("i-" and a hash of the
    // path): its socket and lock are named after it, and so may other files of that instance.
    static std::string nameFor(const std::string& storePath);

    // The folder, the socket and the lock file (for tests and messages).
    const std::string& folder() const { return folder_; }
    const std::string& socketPath() const { return socketPath_; }
    const std::string& lockPath() const { return lockPath_; }

    // The private folder of the user's sockets; "" (with a reason) when none that only the
    // user can enter can be had.
    static std::string privateFolder(std::string* error = nullptr);

private:
    struct Connection;
    struct Handover;
    struct Wake;
    void serve();
    // Reads what has come; false when the connection is to be closed.
    bool readFrom(Connection& c, double now);
    // The whole message is in: checked here, then handed to the loop; false when it was
    // refused at once.
    bool received(Connection& c, double now);

    std::string folder_, socketPath_, lockPath_;
    std::string problem_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    double handOverTimeout_ = kHandOverTimeout;
    std::shared_ptr<Wake> wake_;
    uint64_t loopId_ = 0;
    std::function<bool(const std::string&)> check_;
    std::function<bool(const std::string&)> handler_;
    std::thread thread_;
};

}  // namespace ql
