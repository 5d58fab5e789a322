/*
 * Turns signals into ordinary calls on a detached thread. The signal handler writes the signal
 * number as one byte to a pipe, and the thread's blocking read passes that byte on, so SIGTERM
 * arrives as 15. The pipe's write end, kept in a global, also marks the watch as installed: a
 * second call returns false.
 */
#include "platform/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/SysLog.h"

namespace ql {

namespace {

int gWriteEnd = -1;

void onSignal(int sig) {
    // The handler can interrupt code that is about to read errno, and write() may change it.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    // Non-blocking: a full pipe already holds a wake-up.
    ssize_t r = write(gWriteEnd, &b, 1);
    (void)r;
    errno = saved;
}

}  // namespace

bool watchTerminationSignals(std::function<void(int)> handler) {
    if (gWriteEnd >= 0) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        sysLog(LogLevel::Error, std::string("signals: no pipe (") + std::strerror(errno) + "); SIGTERM and SIGHUP end the program at once");
        return false;
    }
    // Only the write end is non-blocking; the read end must block so that the thread sleeps.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    auto fn = std::make_shared<std::function<void(int)>>(std::move(handler));
    int readEnd = fds[0];
    try {
        std::thread([readEnd, fn] {
            for (;;) {
                unsigned char b = 0;
                ssize_t r = read(readEnd, &b, 1);
                if (r == 1) (*fn)(b);
                else if (r == 0 || (r < 0 && errno != EINTR)) return;
            }
        }).detach();
    } catch (const std::exception&) {
        close(fds[0]);
        close(fds[1]);
        sysLog(LogLevel::Error, "signals: no thread to watch SIGTERM and SIGHUP; they end the program at once");
        return false;
    }
    // Set before any sigaction call, so that the handler never runs without a valid descriptor.
    gWriteEnd = fds[1];
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    return true;
}

}  // namespace ql
