// SIGINT, SIGTERM and SIGHUP (the terminal or the desktop session gone, at a logout) end
// the application's run loop, whichever of them come and however many. The signal handler
// only writes a byte to a pipe (the one thing it may safely do); a thread of its own sleeps
// on the pipe's other end and calls the handler given here. Nothing polls: a process that does nothing is never
// woken (the main loop sleeps in the window system's wait, which another thread ends through
// the loop's wake-up, something a signal handler may not call).
#pragma once

#include <functional>

namespace ql {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP and starts the watching thread;
// `onSignal` runs on that thread once per signal received (so it must be thread-safe:
// stopping a run loop is). Call once, from the main thread, before the loop runs. False (the signals keep
// their previous handling) when no pipe or thread could be made.
bool watchTerminationSignals(std::function<void(int signal)> onSignal);

}  // namespace ql
