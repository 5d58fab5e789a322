/*
 * Switches a window to and from full screen and tells its current state, by one of two routes. On
 * X11 with a window manager that lists full screen among its features, request() sends that
 * manager a message and isFullScreen() reads the property it keeps on the window. Otherwise, and
 * in builds without X11, both go through SDL. The route is chosen anew at each call, so it follows
 * a window manager that starts or stops meanwhile.
 */
#include "platform/sdl/SdlWindowState.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <vector>

namespace ql::sdl {

#if defined(SDL_VIDEO_DRIVER_X11) && defined(QUENLO_HAVE_X11)
namespace {

struct X11Window {
    Display* display = nullptr;
    ::Window window = 0;
};

// Gives a null display for a null window or another video driver; callers test it before any Xlib
// call.
X11Window x11Of(SDL_Window* w) {
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo reads this version first and fails if it is not filled in.
    SDL_VERSION(&info.version);
    if (!w || !SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return {};
    return {info.info.x11.display, info.info.x11.window};
}

// Reads at most 1024 atoms; a missing property or one of another type gives an empty list.
std::vector<Atom> atomList(Display* d, ::Window w, Atom property) {
    std::vector<Atom> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data && type == XA_ATOM && format == 32) {
        // Xlib returns format 32 items as C longs, 8 bytes each on 64-bit Linux, which is the size
        // of Atom.
        auto* atoms = reinterpret_cast<Atom*>(data);
        out.assign(atoms, atoms + count);
    }
    // Outside the test above, since Xlib can allocate a buffer even for an empty property.
    if (data) XFree(data);
    return out;
}

bool contains(const std::vector<Atom>& list, Atom a) {
    for (Atom x : list)
        if (x == a) return true;
    return false;
}

// A window manager runs (its check window names itself) and offers full screen.
bool windowManagerOffersFullScreen(Display* d) {
    ::Window root = DefaultRootWindow(d);
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window wm = 0;
    if (XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && type == XA_WINDOW && format == 32 && count == 1)
        wm = *reinterpret_cast<::Window*>(data);
    if (data) XFree(data);
    if (!wm) return false;
    return contains(atomList(d, root, XInternAtom(d, "_NET_SUPPORTED", False)), XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
}

}  // namespace

WindowFullScreen::WindowFullScreen(SDL_Window* window) : window_(window) {}

bool WindowFullScreen::throughWindowManager() const {
    X11Window x = x11Of(window_);
    return x.display && windowManagerOffersFullScreen(x.display);
}

bool WindowFullScreen::isFullScreen() const {
    X11Window x = x11Of(window_);
    // The same test as in request(), so the state is read where request() has it changed.
    if (!x.display || !windowManagerOffersFullScreen(x.display)) return (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0;
    return contains(atomList(x.display, x.window, XInternAtom(x.display, "_NET_WM_STATE", False)),
                    XInternAtom(x.display, "_NET_WM_STATE_FULLSCREEN", False));
}

// True means SDL was called directly; false means the change was only asked for, and
// isFullScreen() shows it once the window manager has acted.
bool WindowFullScreen::request(bool on) {
    X11Window x = x11Of(window_);
    if (!x.display || !windowManagerOffersFullScreen(x.display)) {
        SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
        return true;
    }
    // EWMH: the window manager changes the state and writes it to _NET_WM_STATE.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = x.window;
    e.xclient.message_type = XInternAtom(x.display, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD or _NET_WM_STATE_REMOVE
    e.xclient.data.l[1] = long(XInternAtom(x.display, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[2] = 0;
    e.xclient.data.l[3] = 1;  // asked for by an application
    // Goes to the root window with these masks because the window manager listens there.
    XSendEvent(x.display, DefaultRootWindow(x.display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    // XSendEvent only queues the message; without the flush it could wait in the client's buffer.
    XFlush(x.display);
    return false;
}

#else

WindowFullScreen::WindowFullScreen(SDL_Window* window) : window_(window) {}

bool WindowFullScreen::throughWindowManager() const { return false; }

bool WindowFullScreen::isFullScreen() const { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0; }

// Always true here, matching throughWindowManager(): no answer is left to wait for.
bool WindowFullScreen::request(bool on) {
    SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    return true;
}

#endif

}  // namespace ql::sdl
