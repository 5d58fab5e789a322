// One TCP connection on the run loop of the thread that made it. Incoming bytes go
// straight to an installed byte consumer (which reads the stream itself) or, without
// one, to the delegate. Outgoing messages are written whole and in order, optionally
// through the AES counter-mode stream. Every failure closes the connection and tells the
// delegate, so nobody waits for ever: a connect gives up after its time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/RunLoop.h"
#include "platform/SocketStream.h"
#include "platform/Value.h"
#include "session/transport/AESStreamEncryptor.h"
#include "session/transport/SocketAddress.h"

namespace ql {

class DataConsumer;
class TCPConnection;

// Every operation is optional: a delegate lists the ones it implements in
// implementedConnectionOperations(), and only those are called.
class TCPConnectionDelegate {
public:
    enum Operation : uint64_t {
        kConnectionDidFailOpening = 1,
        kConnectionDidOpen = 2,
        kConnectionDidClose = 4,
        kConnectionDidReceiveData = 8,
    };
    virtual ~TCPConnectionDelegate() = default;
    virtual uint64_t implementedConnectionOperations() const = 0;

    virtual void connectionDidFailOpening(TCPConnection&) {}
    virtual void connectionDidOpen(TCPConnection&) {}
    virtual void connectionDidClose(TCPConnection&) {}
    // `data` is the received bytes (valid during the call only; copy what you keep), or
    // null when the connection does not read itself (dontRead) and bytes are waiting.
    // The null form is sent whatever implementedConnectionOperations() says.
    virtual void connectionDidReceiveData(TCPConnection&, const Bytes* /*data*/) {}
};

// What went wrong with a connection, for the user-facing text.
enum class ConnectionFailure { None, TimedOut, Refused, HostUnreachable, HostNotFound, Reset, Other };

// What the transports need of the running session. The session manager installs these
// once; until then connections use Nagle's algorithm and show nothing.
struct TransportSessionHooks {
    // True when the current session's record asks for fast refresh (TCP_NODELAY).
    std::function<bool()> fastRefresh;
    // Shows a connection error text on the current session's view (any thread).
    std::function<void(const std::string& text)> showConnectionError;
};
void setTransportSessionHooks(TransportSessionHooks hooks);
TransportSessionHooks transportSessionHooks();

class TCPConnection : public std::enable_shared_from_this<TCPConnection> {
public:
    static constexpr double kDefaultConnectTimeout = 30;
    // The delegate path's receive buffer starts here and doubles when a read fills it,
    // up to kMaxReadBufferLength.
    static constexpr int32_t kInitialReadBufferLength = 0x20000;
    static constexpr int32_t kMaxReadBufferLength = 16 * 1024 * 1024;
    // Bytes a slow peer may leave unwritten before a send fails the connection.
    static constexpr size_t kMaxPendingOutput = 64 * 1024 * 1024;

    // An accepted socket (owned from now on; closed on failure). None when fd < 0.
    static std::shared_ptr<TCPConnection> withSocketHandle(int fd);
    // A connection to an IPv4 or IPv6 address. None when the address is none or unusable.
    static std::shared_ptr<TCPConnection> withRemoteAddress(const SocketAddress* address,
                                                            double connectTimeout = kDefaultConnectTimeout);
    // A connection to a host name or address text and port. The name is resolved off
    // this thread.
    static std::shared_ptr<TCPConnection> withRemoteHostName(const std::string& host, uint16_t port,
                                                             double connectTimeout = kDefaultConnectTimeout);

    virtual ~TCPConnection();
    TCPConnection(const TCPConnection&) = delete;
    TCPConnection& operator=(const TCPConnection&) = delete;

    void setDelegate(TCPConnectionDelegate* delegate);
    TCPConnectionDelegate* delegate() const { return delegate_; }
    // Not owned. From now on the consumer reads the stream itself.
    void setConsumer(DataConsumer* consumer) { consumer_ = consumer; }
    DataConsumer* consumer() const { return consumer_; }

    // YES installs a fresh encryptor (both counters at zero), NO removes it.
    void setUseEncryption(bool use);
    bool useEncryption() const { return useEncryption_; }
    AESStreamEncryptor* streamEncryptor() const { return streamEncryptor_.get(); }
    void setStreamEncryptor(std::shared_ptr<AESStreamEncryptor> e) { streamEncryptor_ = std::move(e); }

    // Whether a failure's text goes to the current session's view (the default). Helper
    // connections that are not the session's own (a probe, a tunnel's local side) turn it
    // off and report to their delegate only.
    void setShowsFailures(bool show) { showsFailures_ = show; }
    bool showsFailures() const { return showsFailures_; }

    // When set the connection never reads: the delegate hears (with null data) that bytes
    // are waiting on rawSocket() and reads them itself. Bytes it leaves unread are told
    // again after a short pause of real time, never on every turn.
    void setDontRead(bool dontRead);
    bool dontRead() const { return dontRead_; }

    // Writes the whole message in order (encrypted first when encryption is on). What
    // the socket cannot take at once is queued and written as it drains, so this never
    // blocks. False (and the connection closes) on a write error or when the queue would
    // pass kMaxPendingOutput; false without closing when the connection is not valid.
    bool sendData(const uint8_t* bytes, size_t len);
    bool sendData(const Bytes& bytes) { return sendData(bytes.data(), bytes.size()); }
    // Reads up to count bytes if some are waiting, else 0.
    int32_t readDataToBuffer(uint8_t* dest, uint32_t count);

    // Closes once: tells the delegate connectionDidClose (if it was open) or
    // connectionDidFailOpening (if it never opened).
    void invalidate();
    bool isValid() const { return opened_ && !invalidating_; }
    bool isInvalidating() const { return invalidating_; }

    int rawSocket() const { return rawSocket_; }
    const SocketAddress* remoteSocketAddress() const { return remote_ ? &*remote_ : nullptr; }
    RunLoop& runLoop() const { return *runLoop_; }
    // Numeric host texts ("a.b.c.d:port"), so that a description never waits for DNS.
    std::optional<std::string> localAddress() const;
    std::optional<std::string> remoteAddress() const;
    uint16_t localPort() const;
    std::string description() const;

    // Why the connection failed (None while fine, or when closed on purpose), and the
    // text shown for it ("" when none).
    ConnectionFailure failure() const { return failure_; }
    static ConnectionFailure classify(const StreamError& error);
    static std::string textForFailure(ConnectionFailure failure);

    // Receive-buffer capacity of the delegate path, and bytes queued for sending.
    int32_t startLength() const { return startLength_; }
    size_t pendingOutput() const { return pending_.size() - pendingPos_; }

protected:
    TCPConnection(std::unique_ptr<SocketStream> stream, RunLoop& loop);
    // Opens the stream; events reach the object through a weak reference.
    void open(double connectTimeout);
    template <class T>
    static std::shared_ptr<T> openNew(std::unique_ptr<SocketStream> stream, double connectTimeout) {
        std::shared_ptr<T> c(new T(std::move(stream), RunLoop::current()));
        c->open(connectTimeout);
        return c;
    }
    // The close itself; subclasses extend it.
    virtual void doInvalidate();
    virtual const char* className() const { return "TCPConnection"; }

private:
    void handleEvent(StreamEvent ev);
    void initializeConnection();
    void handleBytesAvailable();
    void readIntoConsumer();
    void readForDelegate();
    // Reads what is waiting into the reusable buffer; nullopt when nothing could be read.
    // `ended` tells that the stream ended or failed after the bytes returned.
    const Bytes* readData(bool& ended);
    void flushPending();
    void failWith(ConnectionFailure f);
    void failFromStream();
    void watchRawSocket();
    void rawSocketReadable();
    bool implements(uint64_t op) const { return delegate_ && (delegateMethods_ & op); }

    std::unique_ptr<SocketStream> stream_;
    RunLoop* runLoop_;
    DataConsumer* consumer_ = nullptr;
    TCPConnectionDelegate* delegate_ = nullptr;
    uint64_t delegateMethods_ = 0;
    bool useEncryption_ = false;
    std::shared_ptr<AESStreamEncryptor> streamEncryptor_;
    Bytes readBuffer_;
    std::unique_ptr<uint8_t[]> readScratch_;
    int32_t readScratchLength_ = 0;
    std::optional<SocketAddress> local_, remote_;
    bool opened_ = false;
    bool invalidating_ = false;
    bool dontRead_ = false;
    bool showsFailures_ = true;
    int32_t startLength_ = kInitialReadBufferLength;
    int32_t maxLength_ = 0;
    int rawSocket_ = -1;
    Bytes pending_;
    size_t pendingPos_ = 0;
    ConnectionFailure failure_ = ConnectionFailure::None;
    RunLoop::SourceId rawSource_ = 0;
    bool rawRearmPending_ = false;
};

}  // namespace ql
