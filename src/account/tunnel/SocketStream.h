// A connected, non-blocking TCP socket as a stream, watched on the calling thread's GLib
// main context. Owns the descriptor.
#pragma once

#include <glib.h>

#include <memory>

#include "account/tunnel/StreamInterface.h"

namespace ql::tunnel {

class SocketStream : public StreamInterface {
public:
    // Takes a connected socket (made non-blocking here).
    explicit SocketStream(int fd);
    ~SocketStream() override;

    StreamState GetState() const override { return fd_ >= 0 ? SS_OPEN : SS_CLOSED; }
    StreamResult Read(void* buffer, size_t len, size_t* read, int* error) override;
    StreamResult Write(const void* data, size_t len, size_t* written, int* error) override;
    void Close() override;
    void ShutdownWrite() override;
    int fd() const { return fd_; }

private:
    static gboolean onEvent(GIOCondition cond, SocketStream* self);
    static GSourceFuncs funcs_;
    void setWatch(GIOCondition cond);

    int fd_;
    GMainContext* context_;
    GSource* source_ = nullptr;
    gpointer tag_ = nullptr;
    bool wantWrite_ = false;
    bool eof_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql::tunnel
