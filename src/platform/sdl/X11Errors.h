// X errors do not end the program. Monitors come and go and windows vanish under a program:
// a request about a window that has just gone (an event sent to it, say) is refused by the
// X server, and Xlib's own handler would end the process at the first refusal. Here each
// is logged and the program goes on.
#pragma once

#include <functional>

struct SDL_Window;

namespace ql::sdl {

// Sets the process's handler of X errors (Xlib has one for the whole process; it does
// nothing where Xlib is not used). Called before SDL's video starts and again once it has:
// SDL keeps the handler it finds at its start and puts it back as its video ends, just
// before it closes its X connections, which reads the errors still on their way (those of
// the last requests about a window that has gone, say); meanwhile it has one of its own,
// which hands each error on to the one it found. SDL and the presenter also put back the
// handler they found when they catch errors for a while.
void logXErrors();

// Called before SDL_DestroyWindow. SDL hides a window before destroying it and waits for
// the X server to report it unmapped; when the window has already gone under the program
// (another program destroyed it), that report came long ago and SDL would wait for ever.
// For such a window one is queued here for SDL to find.
void prepareToDestroy(SDL_Window* window);

// The connection to the X server lost (the server ended: a logout, a restart of the display
// server): Xlib calls its handler of I/O errors, whose default ends the process at once
// with status 1, and which ends it too when the handler returns. `lost` is called instead,
// once, on the thread that found the connection gone, and must not return: it ends the
// process itself. Nothing may make a request of the X server from then on (Xlib may still
// hold the connection's lock; SDL's video is as Xlib left it), SDL's included. Set for the
// whole process (Xlib has one handler).
void onConnectionLost(std::function<void()> lost);

}  // namespace ql::sdl
