/*
 * Watches one property of the main window for a question and answers it through another. see()
 * gets the window system's messages and only raises a flag; answer() reads the number from the
 * server and writes it back once the caller finds the application at rest. Both use SDL's own X
 * connection, so the answer stays in order behind the drawing requests sent on it.
 */
#include "platform/sdl/X11Rest.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdlib>

// Last: Xlib's macros (None, Status, Bool...) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ql::sdl {

struct X11RestSignal::X {
    Display* display = nullptr;
    ::Window window = 0;
    Atom asked = 0, atRest = 0;
};

X11RestSignal::X11RestSignal(std::unique_ptr<X> x) : x_(std::move(x)) {}
X11RestSignal::~X11RestSignal() = default;

std::unique_ptr<X11RestSignal> X11RestSignal::create(SDL_Window* window) {
    const char* on = std::getenv(kEnvironment);
    // An empty value counts as not set.
    if (!on || !*on) return nullptr;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display)
        return nullptr;
    auto x = std::make_unique<X>();
    x->display = info.info.x11.display;
    x->window = info.info.x11.window;
    x->asked = XInternAtom(x->display, "QUENLO_REST_ASKED", False);
    x->atRest = XInternAtom(x->display, "QUENLO_AT_REST", False);
    return std::unique_ptr<X11RestSignal>(new X11RestSignal(std::move(x)));
}

void X11RestSignal::see(const SDL_SysWMmsg* message) {
    if (!message || message->subsystem != SDL_SYSWM_X11) return;
    const XEvent& e = message->msg.x11.event;
    // (SDL listens for the changes of its windows' properties.)
    if (e.type == PropertyNotify && e.xproperty.window == x_->window && e.xproperty.atom == x_->asked &&
        e.xproperty.state == PropertyNewValue)
        asked_ = true;
}

void X11RestSignal::answer() {
    // Cleared before the property is read: a change that see() notes after this raises the flag
    // again and gets an answer of its own.
    asked_ = false;
    X& x = *x_;
    // The number asked last (a question that came meanwhile is answered too).
    long number = 0;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    // Xlib returns 32-bit items as an array of long, hence the cast below. A property that is
    // missing or of another type leaves the number 0, and 0 is the answer.
    if (XGetWindowProperty(x.display, x.window, x.asked, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left,
                           &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && count == 1)
        number = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    XChangeProperty(x.display, x.window, x.atRest, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&number), 1);
    XFlush(x.display);
}

}  // namespace ql::sdl
