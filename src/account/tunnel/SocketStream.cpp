/*
 * Turns poll conditions on one socket into stream events. A custom GLib source calls onEvent,
 * which works out the SE_* bits, resets the watch through setWatch and only then signals the
 * owner, who calls Read or Write in answer. Two flags decide what is polled: eof_ ends the
 * interest in input, and wantWrite_ adds output only while a write is blocked. Close may come at
 * any time and ends all events.
 */
#include "account/tunnel/SocketStream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ql::tunnel {

namespace {
struct FdSource {
    // Must stay the first member: GLib allocates the whole struct and treats it as a GSource.
    GSource base;
    SocketStream* stream;
};
}  // namespace

// With no prepare or check function, GLib dispatches the source when its descriptor shows a
// watched condition. Dispatch calls onEvent directly, so no callback is ever set on the source.
GSourceFuncs SocketStream::funcs_ = {
    nullptr, nullptr,
    [](GSource* src, GSourceFunc, gpointer) -> gboolean {
        auto* fs = reinterpret_cast<FdSource*>(src);
        SocketStream* s = fs->stream;
        return s->tag_ ? onEvent(g_source_query_unix_fd(src, s->tag_), s) : G_SOURCE_CONTINUE;
    },
    nullptr, nullptr, nullptr};

SocketStream::SocketStream(int fd) : fd_(fd), context_(g_main_context_ref_thread_default()) {
    int fl = fcntl(fd_, F_GETFL);
    if (fl >= 0) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    source_ = g_source_new(&funcs_, sizeof(FdSource));
    reinterpret_cast<FdSource*>(source_)->stream = this;
    tag_ = g_source_add_unix_fd(source_, fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_attach(source_, context_);
}

SocketStream::~SocketStream() {
    alive_.reset();
    Close();
    g_main_context_unref(context_);
}

// The condition given is the full set wanted and replaces the previous one; it is not added to it.
void SocketStream::setWatch(GIOCondition cond) {
    if (!source_) return;
    // A hung-up descriptor is reported whatever is asked for: once nothing is wanted
    // (the end was read and no write waits) it leaves the poll set altogether.
    if (cond == 0) {
        if (tag_) g_source_remove_unix_fd(source_, tag_);
        tag_ = nullptr;
    } else if (!tag_) {
        tag_ = g_source_add_unix_fd(source_, fd_, cond);
    } else {
        g_source_modify_unix_fd(source_, tag_, cond);
    }
}

gboolean SocketStream::onEvent(GIOCondition cond, SocketStream* s) {
    int events = 0;
    // A hang-up or error counts as readable too, so that the owner's Read finds the end or the
    // error code from recv.
    if (!s->eof_ && (cond & (G_IO_IN | G_IO_HUP | G_IO_ERR))) events |= SE_READ;
    if ((cond & (G_IO_OUT | G_IO_ERR | G_IO_HUP)) && s->wantWrite_) {
        // Cleared before signalling, so that a Write from the handler that blocks again can set it
        // anew.
        s->wantWrite_ = false;
        events |= SE_WRITE;
    }
    // Until the reader takes what is there the condition stays: listen for writability
    // only while a write is waiting, and stop listening for input once the end was read.
    s->setWatch(GIOCondition((s->eof_ ? 0 : (G_IO_IN | G_IO_HUP | G_IO_ERR)) | (s->wantWrite_ ? G_IO_OUT : 0)));
    // Has to stay last: the handler may delete the stream, and nothing of it is touched
    // afterwards.
    if (events) s->SignalEvent(s, events, 0);
    return G_SOURCE_CONTINUE;
}

StreamResult SocketStream::Read(void* buffer, size_t len, size_t* read, int* error) {
    if (fd_ < 0) return SR_EOS;
    ssize_t n = ::recv(fd_, buffer, len, 0);
    if (n > 0) {
        *read = size_t(n);
        return SR_SUCCESS;
    }
    if (n == 0) {
        // Further reads at the end return SR_EOS again but post no second close.
        if (!eof_) {
            eof_ = true;
            setWatch(GIOCondition(wantWrite_ ? G_IO_OUT : 0));
            // The other side finished sending: the owner learns it as a close.
            std::weak_ptr<int> alive = alive_;
            // Posted instead of signalled here, because the owner is still inside its own Read
            // call and could delete the stream under it.
            GSource* idle = g_idle_source_new();
            struct Hop {
                SocketStream* s;
                std::weak_ptr<int> alive;
            };
            g_source_set_callback(
                idle,
                [](gpointer d) -> gboolean {
                    auto* h = static_cast<Hop*>(d);
                    // The weak reference covers a deleted stream, the descriptor test one that was
                    // closed meanwhile.
                    if (!h->alive.expired() && h->s->fd_ >= 0) h->s->SignalEvent(h->s, SE_CLOSE, 0);
                    return G_SOURCE_REMOVE;
                },
                new Hop{this, alive}, [](gpointer d) { delete static_cast<Hop*>(d); });
            g_source_attach(idle, context_);
            g_source_unref(idle);
        }
        return SR_EOS;
    }
    // An interrupted call counts as blocked; the data is still there, so the poll reports it
    // again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return SR_BLOCK;
    if (error) *error = errno;
    return SR_ERROR;
}

StreamResult SocketStream::Write(const void* data, size_t len, size_t* written, int* error) {
    if (fd_ < 0) return SR_EOS;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
    if (n > 0) {
        *written = size_t(n);
        return SR_SUCCESS;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // Only a blocked write arms the output watch. After a short write the caller must go on
        // writing until SR_BLOCK, or no SE_WRITE will follow.
        if (!wantWrite_) {
            wantWrite_ = true;
            setWatch(GIOCondition((eof_ ? 0 : (G_IO_IN | G_IO_HUP | G_IO_ERR)) | G_IO_OUT));
        }
        return SR_BLOCK;
    }
    if (error) *error = n < 0 ? errno : EPIPE;
    return SR_ERROR;
}

void SocketStream::ShutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void SocketStream::Close() {
    // The source is removed before the descriptor is closed, so it never polls a reused number. A
    // second call, such as the destructor's, finds nothing left to do.
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
        tag_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace ql::tunnel
