// What the display needs of X11 beyond SDL: a sleep of the main loop that no other program
// can take away, and the news that one of the program's windows was destroyed.
//
// SDL's own sleep (SDL_WaitEventTimeout) is woken from other threads by an event sent to one
// of the program's windows; once another program has destroyed that window (a script, a
// window manager that crashed), the X server refuses the event and the loop sleeps on. Here
// the loop sleeps on SDL's X connection and on a descriptor of its own, which any thread makes
// ready.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

struct SDL_Window;
struct SDL_SysWMmsg;

namespace ql::sdl {

class X11Sleep {
public:
    // For the X connection of an SDL window under SDL's X11 video driver; null otherwise (or
    // when no descriptor can be had).
    static std::unique_ptr<X11Sleep> create(SDL_Window* window);
    ~X11Sleep();
    X11Sleep(const X11Sleep&) = delete;
    X11Sleep& operator=(const X11Sleep&) = delete;

    // Sleeps at most `ms` milliseconds, until the X server has sent something or the waker
    // was called (also when it was called since the last sleep). Call it once SDL has taken
    // every event Xlib had read (SDL_PumpEvents) and found none.
    void sleep(int ms);
    // Ends the sleep, now or the next one; from any thread, as long as the function lives
    // (it keeps what it needs).
    std::function<void()> waker() const;

private:
    struct X;
    explicit X11Sleep(std::unique_ptr<X> x);
    std::unique_ptr<X> x_;
};

// The X window of an SDL window under SDL's X11 video driver; 0 otherwise.
unsigned long x11WindowOf(SDL_Window* window);
// The X window that a message of the window system (an SDL_SYSWMEVENT's) says was
// destroyed; 0 when it says something else.
unsigned long destroyedWindow(const SDL_SysWMmsg* message);
// A modifier key (Shift, Control, Alt, AltGr, a logo key) pressed or let go, as a message of
// the window system (an SDL_SYSWMEVENT's) reports it: `usage` is the key's HID usage, named
// by what the key is on the keyboard's layout (left or right), and `down` whether it went
// down. False for any other message.
//
// These are the keys' own presses and releases as the X server sent them. SDL's key events
// lose some: under a fast burst SDL takes a modifier's release that a press of the same key
// follows within 2 ms for a key repeat, drops the release and reports the press as a repeat
// (and its modifier state stays set on every key in between).
bool modifierKeyMessage(const SDL_SysWMmsg* message, uint16_t& usage, bool& down);

}  // namespace ql::sdl
