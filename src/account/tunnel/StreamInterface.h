// A non-blocking byte stream that reports what it can do through one signal: opened,
// readable, writable, closed. The tunnel's two ends (the loopback connection and the
// peer-to-peer stream) are such streams, and the relay copies between them.
#pragma once

#include <cstddef>

#include "account/xmpp/Signal.h"

namespace ql::tunnel {

enum StreamState { SS_CLOSED = 0, SS_OPENING = 1, SS_OPEN = 2 };
enum StreamResult { SR_ERROR = 0, SR_SUCCESS = 1, SR_BLOCK = 2, SR_EOS = 3 };
enum StreamEvent { SE_OPEN = 1, SE_READ = 2, SE_WRITE = 4, SE_CLOSE = 8 };

class StreamInterface {
public:
    virtual ~StreamInterface() = default;
    virtual StreamState GetState() const = 0;
    // SR_SUCCESS with *read > 0; SR_BLOCK when nothing is there yet; SR_EOS when the other
    // side will send nothing more; SR_ERROR with *error set.
    virtual StreamResult Read(void* buffer, size_t len, size_t* read, int* error) = 0;
    // SR_SUCCESS with *written > 0 (maybe fewer than len); SR_BLOCK when nothing fits now.
    virtual StreamResult Write(const void* data, size_t len, size_t* written, int* error) = 0;
    // Ends the stream; bytes already accepted by Write are still delivered where the
    // transport allows it. No event follows a Close.
    virtual void Close() = 0;
    // Tells the other side that no more bytes will be written (a half close); reading
    // goes on. Streams without that notion ignore it.
    virtual void ShutdownWrite() {}

    // (stream, SE_* bits, error)
    ql::Signal<StreamInterface*, int, int> SignalEvent;
};

}  // namespace ql::tunnel
