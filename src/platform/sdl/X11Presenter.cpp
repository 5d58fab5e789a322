#include "platform/sdl/X11Presenter.h"

#include <SDL_syswm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/SysLog.h"

// Last: Xlib's macros (None, Status, Bool...) would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace ql::sdl {

namespace {

// The scratch's size: a few bands of a wide window; the X server reads it between frames.
// A very wide window gets a taller one than this, so that a full frame is not sent in so
// many bands that waiting for the X server between them shows.
constexpr size_t kScratchBytes = size_t(1) << 20;
constexpr size_t kScratchRowsAtLeast = 128;

bool gAttachFailed = false;
int onAttachError(Display*, XErrorEvent*) {
    gAttachFailed = true;
    return 0;
}

}  // namespace

struct X11Presenter::X {
    Display* dpy = nullptr;
    ::Window win = 0;
    Visual* visual = nullptr;
    int depth = 0;
    GC gc = nullptr;
    bool useShm = false;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool attached = false;
};

X11Presenter::X11Presenter() : x_(std::make_unique<X>()) {}

std::unique_ptr<X11Presenter> X11Presenter::create(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
    std::unique_ptr<X11Presenter> p(new X11Presenter());
    X& x = *p->x_;
    x.dpy = info.info.x11.display;
    x.win = info.info.x11.window;
    XWindowAttributes a;
    if (!x.dpy || !XGetWindowAttributes(x.dpy, x.win, &a) || !a.visual) return nullptr;
    // 32-bit pixels with red, green and blue in the low three bytes: SDL's RGB888.
    if (a.visual->red_mask != 0xFF0000 || a.visual->green_mask != 0xFF00 || a.visual->blue_mask != 0xFF ||
        (a.depth != 24 && a.depth != 32))
        return nullptr;
    x.visual = a.visual;
    x.depth = a.depth;
    x.gc = XCreateGC(x.dpy, x.win, 0, nullptr);
    if (!x.gc) return nullptr;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    // Shared memory only reaches a server on this machine; XShmAttach says so, below.
    x.useShm = XShmQueryVersion(x.dpy, &major, &minor, &pixmaps);
    return p;
}

X11Presenter::~X11Presenter() {
    dropScratch();
    if (x_->gc) XFreeGC(x_->dpy, x_->gc);
}

void X11Presenter::dropScratch() {
    X& x = *x_;
    if (pending_) finish();
    if (surface_) SDL_FreeSurface(surface_);
    surface_ = nullptr;
    if (x.image) {
        if (x.attached) {
            XShmDetach(x.dpy, &x.shm);
            XSync(x.dpy, False);
            x.attached = false;
        }
        if (x.shm.shmaddr) {
            shmdt(x.shm.shmaddr);
            x.shm = {};
        } else {
            std::free(x.image->data);
        }
        x.image->data = nullptr;
        XDestroyImage(x.image);
        x.image = nullptr;
    }
    width_ = rows_ = free_ = 0;
}

bool X11Presenter::makeScratch(int width, int rows) {
    X& x = *x_;
    if (x.useShm) {
        x.image = XShmCreateImage(x.dpy, x.visual, unsigned(x.depth), ZPixmap, nullptr, &x.shm, unsigned(width), unsigned(rows));
        if (x.image && x.image->bits_per_pixel == 32 && x.image->byte_order == LSBFirst) {
            x.shm.shmid = shmget(IPC_PRIVATE, size_t(x.image->bytes_per_line) * size_t(rows), IPC_CREAT | 0600);
            if (x.shm.shmid >= 0) {
                x.shm.shmaddr = static_cast<char*>(shmat(x.shm.shmid, nullptr, 0));
                if (x.shm.shmaddr == reinterpret_cast<char*>(-1)) x.shm.shmaddr = nullptr;
                if (x.shm.shmaddr) {
                    x.image->data = x.shm.shmaddr;
                    x.shm.readOnly = False;
                    gAttachFailed = false;
                    XSync(x.dpy, False);
                    auto previous = XSetErrorHandler(onAttachError);
                    XShmAttach(x.dpy, &x.shm);
                    XSync(x.dpy, False);
                    XSetErrorHandler(previous);
                    x.attached = !gAttachFailed;
                }
                // Gone once both sides have let go of it.
                shmctl(x.shm.shmid, IPC_RMID, nullptr);
            }
        }
        if (!x.attached) {
            // A server elsewhere: plain images from now on.
            if (x.shm.shmaddr) shmdt(x.shm.shmaddr);
            x.shm = {};
            if (x.image) {
                x.image->data = nullptr;
                XDestroyImage(x.image);
            }
            x.image = nullptr;
            x.useShm = false;
        }
    }
    if (!x.image) {
        int pitch = width * 4;
        char* data = static_cast<char*>(std::calloc(size_t(pitch) * size_t(rows), 1));
        if (!data) return false;
        x.image = XCreateImage(x.dpy, x.visual, unsigned(x.depth), ZPixmap, 0, data, unsigned(width), unsigned(rows), 32, pitch);
        if (!x.image || x.image->bits_per_pixel != 32 || x.image->byte_order != LSBFirst) {
            if (x.image) {
                x.image->data = nullptr;
                XDestroyImage(x.image);
                x.image = nullptr;
            }
            std::free(data);
            return false;
        }
    }
    surface_ = SDL_CreateRGBSurfaceWithFormatFrom(x.image->data, width, rows, 32, x.image->bytes_per_line, SDL_PIXELFORMAT_RGB888);
    if (!surface_) {
        dropScratch();
        return false;
    }
    width_ = width;
    rows_ = rows;
    free_ = rows;
    return true;
}

bool X11Presenter::fit(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    int rows = int(std::min<size_t>(std::max(kScratchBytes / (size_t(width) * 4), kScratchRowsAtLeast), size_t(height)));
    if (surface_ && width_ == width && rows_ == rows) return true;
    dropScratch();
    if (makeScratch(width, rows)) return true;
    sysLog(LogLevel::Error, "display: no image to send the window's pixels from");
    return false;
}

int X11Presenter::place(int h) {
    h = std::clamp(h, 1, rows_);
    if (h > free_) finish();
    free_ -= h;
    return free_;
}

void X11Presenter::put(int row, int x, int y, int w, int h) {
    X& xs = *x_;
    if (!xs.image || w <= 0 || h <= 0) return;
    if (xs.attached)
        XShmPutImage(xs.dpy, xs.win, xs.gc, xs.image, 0, row, x, y, unsigned(w), unsigned(h), False);
    else
        XPutImage(xs.dpy, xs.win, xs.gc, xs.image, 0, row, x, y, unsigned(w), unsigned(h));
    pending_ = true;
}

void X11Presenter::finish() {
    X& x = *x_;
    if (pending_) {
        // The server reads shared memory when it handles the request: wait for that before
        // the scratch is drawn on again. (A plain image is copied out by Xlib at once.)
        if (x.attached) XSync(x.dpy, False);
        else XFlush(x.dpy);
        pending_ = false;
    }
    free_ = rows_;
}

}  // namespace ql::sdl
