// For the tests that drive the application from outside: the main window says, when asked,
// that the application has come to rest. Only when the environment has QUENLO_TELL_REST set
// (the application tests set it); otherwise nothing of this exists.
//
// A test asks by setting the property QUENLO_REST_ASKED (CARDINAL, 32 bits: a number) on the
// main window. The X server sends the property's change to the application after every event
// it had sent it before (the test's keys and clicks among them), so by the time the
// application sees the question it has read all of those. Once it is at rest after that
// (nothing animating, no event or drawing waiting, no timer about to fire), it copies the
// number into the property QUENLO_AT_REST. The X server takes that change after every
// picture the application sent before it: when the test sees the answer, the window shows
// the application's last frame. (tests/support/xshot.c asks, waits and then reads the window.)
#pragma once

#include <memory>

struct SDL_Window;
struct SDL_SysWMmsg;

namespace ql::sdl {

class X11RestSignal {
public:
    // The environment variable that turns it on.
    static constexpr const char* kEnvironment = "QUENLO_TELL_REST";
    // For the X window of an SDL window under SDL's X11 video driver when the environment
    // asks for it; null otherwise.
    static std::unique_ptr<X11RestSignal> create(SDL_Window* window);
    ~X11RestSignal();
    X11RestSignal(const X11RestSignal&) = delete;
    X11RestSignal& operator=(const X11RestSignal&) = delete;

    // Takes note of a message of the window system that asks (from the event filter).
    void see(const SDL_SysWMmsg* message);
    // A question waits for its answer.
    bool asked() const { return asked_; }
    // Answers the question: the application is at rest.
    void answer();

private:
    struct X;
    explicit X11RestSignal(std::unique_ptr<X> x);
    std::unique_ptr<X> x_;
    bool asked_ = false;
};

}  // namespace ql::sdl
