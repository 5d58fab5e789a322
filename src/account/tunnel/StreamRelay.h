// Copies bytes both ways between two streams until both directions are over: side 0 (the
// loopback connection) and side 1 (the peer-to-peer tunnel), through one fixed buffer per
// direction. When one side stops sending, what it sent is delivered, the other side is
// told no more will come (a half close), and the other direction goes on until it is over
// too, or until nothing has moved on it for kDrainSeconds; then both streams are closed.
#pragma once

#include <glib.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "account/tunnel/StreamInterface.h"
#include "account/xmpp/Signal.h"

namespace ql::tunnel {

class StreamRelay {
public:
    static constexpr unsigned kDrainSeconds = 5;

    // Takes both streams.
    StreamRelay(StreamInterface* socketStream, StreamInterface* tunnelStream, size_t bufferSize);
    ~StreamRelay();
    StreamRelay(const StreamRelay&) = delete;
    StreamRelay& operator=(const StreamRelay&) = delete;

    void Start();
    bool closed() const { return closed_; }

    // (relay, error): raised once, when the relay closed both streams.
    Signal<StreamRelay*, int> SignalClosed;

private:
    struct Direction {
        StreamInterface* source;
        StreamInterface* sink;
        std::vector<char> buffer;
        size_t fill = 0;
        bool sourceDone = false;     // the source will send nothing more
        bool sourceClosing = false;  // the source reported its close: read what it holds
        bool sinkDone = false;    // the sink takes nothing more
        bool shut = false;        // the sink was told that nothing more comes
        bool over() const { return sinkDone || (sourceDone && fill == 0); }
    };

    void OnStreamEvent(StreamInterface* stream, int events, int error);
    bool Flow(Direction& d, int* error);
    void Settle(int error);
    void Close(int error);
    void StartDrainTimer();
    void StopDrainTimer();

    StreamInterface* streams_[2];
    Direction dirs_[2];
    size_t bufferSize_;
    bool closed_ = false;
    bool moved_ = false;  // bytes moved since the last settling
    GSource* drainTimer_ = nullptr;
    ql::Signal<>::Connection conns_[2] = {0, 0};
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql::tunnel
