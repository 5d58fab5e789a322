// Work to be done as the process ends, before the objects of static storage duration that
// other threads use are destroyed: a thread that outlives them would use freed memory (or
// the end of the process would wait on it for ever). Threads that live as long as the
// process (the catalogue's writer, the account's signalling thread) are stopped and joined
// here.
#pragma once

#include <functional>

namespace ql {

// Runs `fn` once as the process ends, in the reverse order of the calls. When the process
// ends from its main thread (main returning, exit() there) that is before any object of
// static storage duration is destroyed, as the main thread's thread-local objects go. When
// exit() is called on another thread, it is done by an exit handler set with the first
// call. Exit handlers and the destructors of static objects run in the reverse order of
// their registration and construction, so that handler runs before the objects made before
// that call are destroyed, but after those made since: a static object first used after
// that call is already gone when the work runs.
void atProcessEnd(std::function<void()> fn);

}  // namespace ql
