// X errors do not end the program. Monitors come and go and windows vanish under a program:
// a request about a window that has just gone (an event sent to it, say) is refused by the
// X server, and Xlib's own handler would end the process at the first refusal. Here each
// is logged and the program goes on.
#pragma once

struct SDL_Window;

namespace ql::sdl {

// Under SDL's X11 video driver, sets the process's handler of X errors (Xlib has one for
// the whole process). Called once SDL's video has started, which sets a handler of its own;
// SDL and the presenter restore the handler they found when they catch errors for a while.
void logXErrors();

// Called before SDL_DestroyWindow. SDL hides a window before destroying it and waits for
// the X server to report it unmapped; when the window has already gone under the program
// (another program destroyed it), that report came long ago and SDL would wait for ever.
// For such a window one is queued here for SDL to find.
void prepareToDestroy(SDL_Window* window);

}  // namespace ql::sdl
