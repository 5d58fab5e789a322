// The byte-consumer contract every RFB parser follows: a state machine announces in
// expectedLength() how many bytes its current state needs next and is handed exactly
// that many through consumeBytes(). See consumeData() for the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ql {

class DataConsumer;
class SocketStream;

// Decrypts a received run of bytes in place of the stream (the AES counter-mode stream).
class StreamDecryptor {
public:
    virtual ~StreamDecryptor() = default;
    virtual void decryptBytes(const uint8_t* src, size_t len, uint8_t* dst) = 0;
};

// What a consumer needs of its session controller. The controller implements it; tests
// use a fake.
class ConsumerHost {
public:
    virtual ~ConsumerHost() = default;
    virtual bool connected() const = 0;
    virtual bool getFirstGrapicUpdateBeingReceived() const { return false; }
    virtual void setPercentReceived(int /*percent*/) {}
    // The session view's fatal alert (title and text are already looked-up texts or keys).
    virtual void connectionErrorWithTitle(const std::string& title, const std::string& text) = 0;
    virtual void setWasExpectingDisconnection(bool) {}
    // The session's root consumer.
    virtual DataConsumer* consumer() = 0;
    // Every client byte leaves through here; the host moves the write to the right thread.
    virtual void sendData(const uint8_t* bytes, size_t len) = 0;
    // Bytes from the server have just arrived and been consumed as far as they go.
    virtual void receivedFromServer() {}
};

class DataConsumer {
public:
    static constexpr int kStateDone = 9999;
    static constexpr int kStateFailed = 10000;
    // No single state may ask for more than this; a larger ask fails the session.
    static constexpr int32_t kMaxExpectedLength = 64 * 1024 * 1024;
    // Unconsumed bytes kept at most (while consumption is paused the stream is still
    // read); more fails the session instead of growing the buffer.
    // Each stream read asks for at least this much, so a run of small messages (Hextile
    // tiles, pointer updates) costs one read, not one per state. A larger part is asked
    // for in reads that double with what has arrived of it.
    static constexpr int32_t kReadAhead = 64 * 1024;
    static constexpr int32_t kMaxBuffered = kMaxExpectedLength + kReadAhead;

    explicit DataConsumer(ConsumerHost* cc = nullptr) : cc_(cc) {}
    virtual ~DataConsumer() = default;
    DataConsumer(const DataConsumer&) = delete;
    DataConsumer& operator=(const DataConsumer&) = delete;

    ConsumerHost* cc() const { return cc_; }
    void setConnectionController(ConsumerHost* cc) { cc_ = cc; }

    // Reads what the stream has (sized by the current need) and consumes it.
    // Returns the count read, 0 when nothing was available, -1 on failure or when the
    // controller is not connected.
    int32_t receiveDataOnStream(SocketStream& stream, StreamDecryptor* decryptor);
    // Same, from any byte source: `read(buf, max)` returns >0 read, 0 nothing, -1 error.
    template <class ReadFn>
    int32_t receiveWith(ReadFn&& read, StreamDecryptor* decryptor);
    // Appends bytes delivered as objects and consumes them.
    void receiveBytes(const uint8_t* bytes, size_t len);
    void receiveData(const std::vector<uint8_t>& d);
    // The consume loop.
    void consumeData();

    // Handed exactly expectedLength() bytes. Returns true when they are used up, false
    // to be offered the same bytes again once the new expectedLength is buffered.
    virtual bool consumeBytes(const uint8_t* bytes, int32_t len);
    virtual void reportReceivedBytes(int32_t) {}
    virtual void doPostConnectInit() {}

    // Fatal stream error: alert "STREAM_ERROR" with the text, state failed, and the
    // session's root consumer stops consuming.
    void streamError(const std::string& text);

    int32_t expectedLength() const { return expectedLength_; }
    // Setting a length above kMaxExpectedLength (or below 0) fails the consumer with a
    // stream error instead.
    void setExpectedLength(int64_t len) {
        if (len >= 0 && len <= kMaxExpectedLength) expectedLength_ = int32_t(len);
        else impossibleLength();
    }
    int state() const { return state_; }
    void setState(int s) { state_ = s; }
    bool needToWaitForUserInput() const { return wait_; }
    void setNeedToWaitForUserInput(bool w) { wait_ = w; }

    // The receive buffer: unread bytes run from usedPointer() to validDataEnd().
    const uint8_t* data() const { return data_.get(); }
    int32_t capacity() const { return capacity_; }
    int32_t usedPointer() const { return used_; }
    int32_t validDataEnd() const { return end_; }
    int32_t buffered() const { return end_ - used_; }
    // Bytes received from the server so far, all told.
    uint64_t bytesReceived() const { return received_; }

protected:
    ConsumerHost* cc_ = nullptr;

private:
    void impossibleLength();
    int32_t readSize() const;
    // Makes room for `want` more bytes at validDataEnd; false (after failing the session)
    // when that would buffer more than kMaxBuffered.
    bool makeRoom(int32_t want, bool encrypted);
    void afterRead(int32_t n);
    // Once everything buffered is consumed, the next read lands at the start again.
    void drained();

    // Neither buffer is zero-filled: a read writes what it returns, so a declared length
    // that is never sent costs address space, not time or resident memory.
    std::unique_ptr<uint8_t[]> data_;
    std::unique_ptr<uint8_t[]> encrypted_;
    int32_t capacity_ = 0;
    int32_t encryptedCapacity_ = 0;
    // The largest buffer needed since the last trim check, and reads until the next one.
    static constexpr int kTurnsPerTrim = 256;
    int32_t recentNeed_ = 0;
    int turnsUntilTrim_ = kTurnsPerTrim;
    int32_t used_ = 0;
    int32_t end_ = 0;
    int32_t expectedLength_ = 0;
    uint64_t received_ = 0;
    int state_ = 0;
    bool wait_ = false;
};

template <class ReadFn>
int32_t DataConsumer::receiveWith(ReadFn&& read, StreamDecryptor* decryptor) {
    if (!cc_ || !cc_->connected()) return -1;
    int32_t want = readSize();
    if (!makeRoom(want, decryptor != nullptr)) return -1;
    uint8_t* dst = decryptor ? encrypted_.get() : data_.get() + end_;
    long n = read(dst, (size_t)want);
    if (n < 0 || n > want) return -1;
    if (n > 0 && decryptor) decryptor->decryptBytes(dst, (size_t)n, data_.get() + end_);
    afterRead((int32_t)n);
    return (int32_t)n;
}

}  // namespace ql
