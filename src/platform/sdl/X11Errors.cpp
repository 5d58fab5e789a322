#include "platform/sdl/X11Errors.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/SysLog.h"

// Last: Xlib's macros (None, Status, Bool...) would clash with names above.
#include <X11/Xlib.h>

namespace ql::sdl {

namespace {

// Called by Xlib with the display's lock held, on whichever thread read the error: it
// makes no request of its own.
int logXError(Display* display, XErrorEvent* e) {
    char error[128] = "";
    XGetErrorText(display, e->error_code, error, sizeof error);
    char code[16];
    std::snprintf(code, sizeof code, "%d", int(e->request_code));
    char request[64] = "";
    XGetErrorDatabaseText(display, "XRequest", code, code, request, sizeof request);
    char resource[32];
    std::snprintf(resource, sizeof resource, "0x%lx", e->resourceid);
    sysLog(LogLevel::Error, std::string("display: the X server refused a request (") + error + "; request " + request +
                                "." + std::to_string(int(e->minor_code)) + ", resource " + resource + ")");
    return 0;
}

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// What the display set as it started; never destroyed (the process may end on any thread,
// while it runs).
std::function<void()>* gLost = nullptr;
std::atomic<bool> gLostCalled{false};
pthread_t gLostThread;

int connectionLost(Display*) {
    if (gLostCalled.exchange(true)) {
        // Found again on the thread that is ending the process: something the end did asked
        // the X server after all. Xlib ends the process when this returns.
        if (pthread_equal(gLostThread, pthread_self())) return 0;
        // Another thread: the first one ends the process; this one waits for that.
        for (;;) ::pause();
    }
    gLostThread = pthread_self();
    sysLog(LogLevel::Info, "display: the connection to the X server was lost (the display server ended); ending");
    if (gLost && *gLost) (*gLost)();
    return 0;
}

}  // namespace

void onConnectionLost(std::function<void()> lost) {
    if (!gLost) gLost = new std::function<void()>;
    *gLost = std::move(lost);
    XSetIOErrorHandler(*gLost ? connectionLost : nullptr);
}

void logXErrors() { XSetErrorHandler(logXError); }

void prepareToDestroy(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    Display* display = info.info.x11.display;
    const ::Window id = info.info.x11.window;
    // Whether the window is still there; its absence is expected here, not logged.
    XSync(display, False);
    auto previous = XSetErrorHandler(ignoreXError);
    XWindowAttributes attributes;
    const bool there = XGetWindowAttributes(display, id, &attributes) != 0;
    XSetErrorHandler(previous);
    if (there) return;
    XEvent unmapped{};
    unmapped.xunmap.type = UnmapNotify;
    unmapped.xunmap.display = display;
    unmapped.xunmap.event = id;
    unmapped.xunmap.window = id;
    XPutBackEvent(display, &unmapped);
}

}  // namespace ql::sdl
