// A non-blocking TCP stream pair on a RunLoop: connect to host and port through
// getaddrinfo (IPv4 and IPv6 literals and names), then open, readable, writable, error
// and end events. A name with several addresses is connected as RFC 8305 describes: the
// address families alternate, each attempt gets 250 ms to itself before the next one
// starts beside it (at once when it fails), and the first connection made wins, so one
// unreachable address (a black-holed IPv6 route) costs a quarter of a second, not the
// whole time-out. Error numbers are Linux's (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH,
// ENETUNREACH, ECONNRESET); a name that does not resolve reports EAI codes through
// StreamError::domain == Resolver.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace ql {

struct StreamError {
    enum Domain { None, Posix, Resolver } domain = None;
    int code = 0;  // errno, or the getaddrinfo EAI_* value for Resolver
    std::string message() const;
};

// Events reach the handler on the loop's thread, never inside open(), read() or write().
// HasBytesAvailable comes once and again only after the handler has read; HasSpaceAvailable
// comes after the open and again after each write, once the socket takes more bytes;
// EndEncountered and ErrorOccurred come at most once. The handler may close or destroy
// the stream. A stream is used on its loop's thread only and must be closed (or
// destroyed) before that loop goes away.
enum class StreamEvent { OpenCompleted, HasBytesAvailable, HasSpaceAvailable, ErrorOccurred, EndEncountered };

class SocketStream {
public:
    using EventFn = std::function<void(StreamEvent)>;

    // A stream that will connect to host:port. Nothing happens until open().
    SocketStream(std::string host, int port);
    // A stream that will connect to whichever of these numeric addresses of one computer
    // answers first, tried as above in the order given.
    SocketStream(std::vector<std::string> numericHosts, int port);
    // A stream over an already connected socket (a listener's accepted connection);
    // takes ownership of fd.
    explicit SocketStream(int fd);
    ~SocketStream();
    SocketStream(const SocketStream&) = delete;  // one owner per socket
    SocketStream& operator=(const SocketStream&) = delete;

    // Schedules on a loop and starts the connect
    // (resolution happens off the loop's thread so a slow name server never blocks it).
    // `timeout` seconds bound the connect as a whole; ETIMEDOUT is reported when it runs
    // out (0: no bound). A port outside 1..65535 reports EINVAL. A stream opens once; later calls do
    // nothing.
    void open(RunLoop& loop, EventFn fn, double timeout = 30);
    void close();

    // Non-blocking reads and writes: >0 bytes moved, 0 nothing possible now (or end of
    // stream for read, see atEnd()), -1 error (see error()).
    ssize_t read(uint8_t* buf, size_t len);
    ssize_t write(const uint8_t* buf, size_t len);
    bool hasBytesAvailable() const;
    bool atEnd() const { return atEnd_; }
    bool isOpen() const { return open_; }
    const StreamError& error() const { return error_; }
    int fd() const { return fd_; }
    std::string peerAddress() const;  // numeric address of the peer
    int peerPort() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::string host_;
    std::vector<std::string> hosts_;
    int port_ = 0;
    int fd_ = -1;
    bool open_ = false;
    bool atEnd_ = false;
    StreamError error_;
    friend struct Impl;
};

}  // namespace ql
