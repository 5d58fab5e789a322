// The main window's full-screen state as the desktop's window manager sees it. Under X11
// with a window manager that offers full screen (EWMH's _NET_WM_STATE_FULLSCREEN), the
// state is the window manager's: asked for with its client message and read back from the
// window's _NET_WM_STATE, so that a full screen the user chose through the window manager
// counts too. Elsewhere (Wayland, X11 without such a window manager) SDL's own full screen.
// (Kept apart from SdlDisplay.cpp: the X11 headers' macros clash with the UI model's names.)
#pragma once

struct SDL_Window;

namespace ql::sdl {

class WindowFullScreen {
public:
    explicit WindowFullScreen(SDL_Window* window);
    // The state now (a round trip to the X server under X11).
    bool isFullScreen() const;
    // Asks for the state. True when the window took it at once (SDL's full screen); under
    // a window manager the change shows later in isFullScreen.
    bool request(bool on);
    // True when the window manager's state is used (one runs and offers full screen).
    bool throughWindowManager() const;

private:
    SDL_Window* window_;
};

}  // namespace ql::sdl
