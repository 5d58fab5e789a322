#include "platform/sdl/X11Events.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/ui/Event.h"

// Last: Xlib's macros (None, Status, Bool...) would clash with names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace ql::sdl {

namespace {

// What a waker makes ready: closed once neither the sleep nor any waker holds it.
struct WakeDescriptor {
    int fd;
    explicit WakeDescriptor(int f) : fd(f) {}
    WakeDescriptor(const WakeDescriptor&) = delete;
    WakeDescriptor& operator=(const WakeDescriptor&) = delete;
    ~WakeDescriptor() { ::close(fd); }
};

}  // namespace

struct X11Sleep::X {
    Display* display = nullptr;
    std::shared_ptr<WakeDescriptor> wake;
};

X11Sleep::X11Sleep(std::unique_ptr<X> x) : x_(std::move(x)) {}
X11Sleep::~X11Sleep() = default;

std::unique_ptr<X11Sleep> X11Sleep::create(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display)
        return nullptr;
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    auto x = std::make_unique<X>();
    x->display = info.info.x11.display;
    x->wake = std::make_shared<WakeDescriptor>(fd);
    return std::unique_ptr<X11Sleep>(new X11Sleep(std::move(x)));
}

void X11Sleep::sleep(int ms) {
    Display* d = x_->display;
    // What was asked of the X server goes out first: its answer may be what ends the sleep.
    XFlush(d);
    // Events that Xlib read meanwhile wait in its queue, not on the connection.
    if (XEventsQueued(d, QueuedAlready) > 0) return;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {x_->wake->fd, POLLIN, 0}};
    if (::poll(fds, 2, ms < 0 ? 0 : ms) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        ssize_t r = ::read(x_->wake->fd, &count, sizeof count);
        (void)r;
    }
}

std::function<void()> X11Sleep::waker() const {
    return [wake = x_->wake] {
        // (A counter at its limit is ready already.)
        const uint64_t one = 1;
        ssize_t r = ::write(wake->fd, &one, sizeof one);
        (void)r;
    };
}

unsigned long x11WindowOf(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return info.info.x11.window;
}

unsigned long destroyedWindow(const SDL_SysWMmsg* message) {
    if (!message || message->subsystem != SDL_SYSWM_X11) return 0;
    const XEvent& e = message->msg.x11.event;
    return e.type == DestroyNotify ? e.xdestroywindow.window : 0;
}

bool modifierKeyMessage(const SDL_SysWMmsg* message, uint16_t& usage, bool& down) {
    if (!message || message->subsystem != SDL_SYSWM_X11) return false;
    XEvent e = message->msg.x11.event;
    if (e.type != KeyPress && e.type != KeyRelease) return false;
    // What the key is on the layout (its symbol without modifiers).
    switch (XLookupKeysym(&e.xkey, 0)) {
        case XK_Shift_L: usage = kHidLeftShift; break;
        case XK_Shift_R: usage = kHidRightShift; break;
        case XK_Control_L: usage = kHidLeftControl; break;
        case XK_Control_R: usage = kHidRightControl; break;
        case XK_Alt_L:
        case XK_Meta_L: usage = kHidLeftAlt; break;
        // The right Alt key: AltGr on most layouts.
        case XK_Alt_R:
        case XK_Meta_R:
        case XK_ISO_Level3_Shift:
        case XK_Mode_switch: usage = kHidRightAlt; break;
        case XK_Super_L: usage = kHidLeftGui; break;
        case XK_Super_R: usage = kHidRightGui; break;
        default: return false;
    }
    down = e.type == KeyPress;
    return true;
}

}  // namespace ql::sdl
