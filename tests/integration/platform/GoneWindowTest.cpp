// The display's main window destroyed by another program (on a private Xvfb), as a script or
// a window manager that crashed can: the main loop learns it as a window closed, still wakes
// when another thread asks, and the display stops with what the X server refused about the
// window logged, also once SDL has put back the handler of X errors it found as it started
// (it closes its connections with that one, which reads the last refusals). The program that
// does so is this binary run once more, so that its end is seen: Xlib's own handler would
// end it with status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/SysLog.h"
#include "platform/sdl/SdlDisplay.h"
#include "support/AppProcess.h"
#include "support/EndingProgram.h"

// Last: Xlib's macros (None, Status, Bool...) would clash with names above.
#include <X11/Xlib.h>

namespace ql::test {
namespace {

constexpr const char* kRun = "QUENLO_GONE_WINDOW_PROGRAM";

// The top-level window of that name, found over a connection of the test's own.
::Window windowNamed(Display* d, const std::string& name) {
    ::Window root = 0, parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* title = nullptr;
        if (XFetchName(d, children[i], &title) && title && name == title) found = children[i];
        if (title) XFree(title);
    }
    if (children) XFree(children);
    return found;
}

TEST(GoneWindow, IsClosedAndTheProgramEndsWell) {
    const std::string work = std::string(QUENLO_BINARY_DIR) + "/gone-window-" + std::to_string(::getpid());
    std::filesystem::create_directories(work);
    runEndingProgram("GoneWindow.Program", kRun, "return", work + "/program.log");
    if (!HasFailure()) std::filesystem::remove_all(work);
}

TEST(GoneWindow, Program) {
    if (!std::getenv(kRun)) GTEST_SKIP() << "run by GoneWindow.IsClosedAndTheProgramEndsWell";
    const std::string work = std::string(QUENLO_BINARY_DIR) + "/gone-window-program-" + std::to_string(::getpid());
    PrivateX x;
    ASSERT_TRUE(x.start(work, "640x480x24")) << slurp(work + "/xvfb.log");
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    std::mutex m;
    std::vector<std::string> refusals;
    setSysLogSink([&](LogLevel level, const std::string& text) {
        std::lock_guard<std::mutex> l(m);
        if (level == LogLevel::Error && text.find("X server refused") != std::string::npos) refusals.push_back(text);
    });
    RunLoop& loop = RunLoop::current();
    loop.makeMain();
    SdlDisplay display;
    SdlDisplayOptions o;
    o.title = "gone-window";
    o.windowSize = {320, 240};
    std::string err;
    ASSERT_TRUE(display.start(o, &err)) << err;
    display.attachToRunLoop(loop);
    bool closed = false;
    display.setQuitHandler([&] {
        closed = true;
        loop.stop();
    });

    // Destroyed by another program.
    Display* other = XOpenDisplay(x.display.c_str());
    ASSERT_NE(other, nullptr);
    ::Window id = 0;
    ASSERT_TRUE(waitFor([&] { return (id = windowNamed(other, o.title)) != 0; }, 30));
    XDestroyWindow(other, id);
    XSync(other, False);
    XCloseDisplay(other);
    loop.run();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(display.quitRequested());

    // Asleep with nothing to do, the loop is woken by another thread.
    std::atomic<bool> asked{false};
    const pid_t main = ::gettid();
    std::thread other_thread([&] {
        waitFor([&] { return threadState(::getpid(), main).asleep; }, 60);
        asked = true;
        loop.stop();
    });
    loop.run();
    other_thread.join();
    EXPECT_TRUE(asked);

    display.stop();
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_FALSE(refusals.empty()) << "what SDL asked about the window as it closed it was refused";
        refusals.clear();
    }
    // SDL has put back the handler of X errors it found as it started, and closed its
    // connections (which read the last refusals about the window) with that handler: the
    // same as a connection's now.
    Display* late = XOpenDisplay(x.display.c_str());
    ASSERT_NE(late, nullptr);
    XMapWindow(late, id);
    XSync(late, False);
    XCloseDisplay(late);
    {
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_NE(refusals[0].find("BadWindow"), std::string::npos) << refusals[0];
    }
    setSysLogSink(nullptr);
    std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace ql::test
