#include "account/tunnel/StreamRelay.h"

#include <cstring>

#include "account/xmpp/SignallingThread.h"

namespace ql::tunnel {

StreamRelay::StreamRelay(StreamInterface* socketStream, StreamInterface* tunnelStream, size_t bufferSize)
    : streams_{socketStream, tunnelStream}, bufferSize_(bufferSize) {
    for (int i = 0; i < 2; ++i) {
        dirs_[i].source = streams_[i];
        dirs_[i].sink = streams_[1 - i];
        dirs_[i].buffer.resize(bufferSize);
        conns_[i] = streams_[i]->SignalEvent.connect(
            [this](StreamInterface* s, int events, int error) { OnStreamEvent(s, events, error); });
    }
}

StreamRelay::~StreamRelay() {
    alive_.reset();
    StopDrainTimer();
    for (int i = 0; i < 2; ++i) {
        streams_[i]->SignalEvent.disconnect(conns_[i]);
        delete streams_[i];
    }
}

void StreamRelay::Start() {
    int error = 0;
    std::weak_ptr<int> alive = alive_;
    bool ok = Flow(dirs_[0], &error);
    if (alive.expired()) return;
    if (ok) ok = Flow(dirs_[1], &error);
    if (alive.expired()) return;
    if (!ok) {
        Close(error);
        return;
    }
    Settle(error);
}

// One direction: read while there is room, write what is held, until a round moves
// nothing. A read that returns no byte is no progress. A source that closed is still read
// to its end: what it received before the close is delivered like the rest, however far
// behind the other side is.
bool StreamRelay::Flow(Direction& d, int* error) {
    for (;;) {
        bool progress = false;
        const StreamState sourceState = d.source->GetState();
        if (!d.sourceDone && sourceState != SS_OPENING) {
            while (d.fill < d.buffer.size()) {
                size_t n = 0;
                *error = 0;
                StreamResult r = d.source->Read(d.buffer.data() + d.fill, d.buffer.size() - d.fill, &n, error);
                if (r == SR_ERROR) return false;
                if (r == SR_EOS) {
                    d.sourceDone = true;
                    break;
                }
                if (r == SR_BLOCK || n == 0) {
                    // Nothing left in a source that closed: it is over.
                    if (sourceState == SS_CLOSED || d.sourceClosing) d.sourceDone = true;
                    break;
                }
                d.fill += n;
                progress = moved_ = true;
            }
        }
        size_t written = 0;
        if (!d.sinkDone && d.sink->GetState() == SS_OPEN) {
            while (written < d.fill) {
                size_t n = 0;
                *error = 0;
                StreamResult r = d.sink->Write(d.buffer.data() + written, d.fill - written, &n, error);
                if (r == SR_ERROR) return false;
                if (r == SR_EOS) {
                    d.sinkDone = true;
                    break;
                }
                if (r == SR_BLOCK || n == 0) break;
                written += n;
                progress = moved_ = true;
                if (d.sink->GetState() != SS_OPEN) break;
            }
        } else if (d.sink->GetState() == SS_CLOSED) {
            d.sinkDone = true;
        }
        if (written > 0) {
            d.fill -= written;
            if (d.fill) std::memmove(d.buffer.data(), d.buffer.data() + written, d.fill);
        }
        if (d.sinkDone) d.fill = 0;  // nowhere to go
        if (!progress) return true;
    }
}

void StreamRelay::OnStreamEvent(StreamInterface* stream, int events, int error) {
    if (closed_) return;
    int first = stream == streams_[1] ? 1 : 0;
    // The source that closed is read to its end before its direction is over.
    if (events & SE_CLOSE) dirs_[first].sourceClosing = true;
    std::weak_ptr<int> alive = alive_;
    int err = error;
    bool ok1 = Flow(dirs_[first], &err);
    if (alive.expired()) return;
    bool ok2 = Flow(dirs_[1 - first], &err);
    if (alive.expired()) return;
    if (!ok1 || !ok2) {
        Close(err ? err : error);
        return;
    }
    // A stream that closed outright takes nothing more either.
    if ((events & SE_CLOSE) && stream->GetState() == SS_CLOSED) dirs_[1 - first].sinkDone = true;
    Settle(error);
}

// Half-closes the sink of every direction that is over, and closes the relay when both
// are, or starts the drain deadline when only one is.
void StreamRelay::Settle(int error) {
    for (auto& d : dirs_) {
        if (d.over() && !d.shut) {
            d.shut = true;
            if (!d.sinkDone && d.sink->GetState() == SS_OPEN) d.sink->ShutdownWrite();
        }
    }
    if (dirs_[0].over() && dirs_[1].over()) {
        Close(error);
        return;
    }
    if (dirs_[0].over() || dirs_[1].over()) {
        // The drain ends when the other direction has been idle for the whole period.
        if (moved_) StopDrainTimer();
        StartDrainTimer();
    }
    moved_ = false;
}

void StreamRelay::StartDrainTimer() {
    if (drainTimer_) return;
    std::weak_ptr<int> alive = alive_;
    drainTimer_ = contextPost(
        g_main_context_get_thread_default(),
        [this, alive] {
            if (alive.expired()) return;
            g_source_unref(drainTimer_);
            drainTimer_ = nullptr;
            Close(0);
        },
        kDrainSeconds * 1000, true);
}

void StreamRelay::StopDrainTimer() {
    if (!drainTimer_) return;
    g_source_destroy(drainTimer_);
    g_source_unref(drainTimer_);
    drainTimer_ = nullptr;
}

void StreamRelay::Close(int error) {
    if (closed_) return;
    closed_ = true;
    StopDrainTimer();
    for (int i = 0; i < 2; ++i) {
        streams_[i]->SignalEvent.disconnect(conns_[i]);
        conns_[i] = 0;
        streams_[i]->Close();
    }
    SignalClosed(this, error);
}

}  // namespace ql::tunnel
