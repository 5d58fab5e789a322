// The application's display under X11 (a private Xvfb): a request that the X server refuses
// (about a window that has gone) is logged and the program goes on, also after SDL has
// caught X errors of its own for a while (it then puts back the handler it found).
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SysLog.h"
#include "platform/sdl/SdlDisplay.h"
#include "support/AppProcess.h"

// Last: Xlib's macros (None, Status, Bool...) would clash with names above.
#include <X11/Xlib.h>

namespace ql::test {
namespace {

TEST(XErrors, ARefusedRequestIsLoggedAndTheProgramGoesOn) {
    const std::string work = std::string(QUENLO_BINARY_DIR) + "/x-errors-" + std::to_string(::getpid());
    PrivateX x;
    ASSERT_TRUE(x.start(work, "640x480x24")) << slurp(work + "/xvfb.log");
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    std::mutex m;
    std::vector<std::string> errors;
    setSysLogSink([&](LogLevel level, const std::string& text) {
        std::lock_guard<std::mutex> l(m);
        if (level == LogLevel::Error && text.find("X server") != std::string::npos) errors.push_back(text);
    });
    SdlDisplay display;
    SdlDisplayOptions o;
    o.windowSize = {320, 240};
    std::string err;
    ASSERT_TRUE(display.start(o, &err)) << err;

    // A window of SDL's own, moved and resized (SDL catches X errors meanwhile), then gone.
    SDL_Window* gone = SDL_CreateWindow("gone", 10, 10, 100, 100, SDL_WINDOW_SHOWN);
    ASSERT_NE(gone, nullptr) << SDL_GetError();
    SDL_SetWindowPosition(gone, 20, 20);
    SDL_SetWindowSize(gone, 120, 120);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(gone, &info));
    ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
    Display* connection = info.info.x11.display;
    const ::Window id = info.info.x11.window;
    SDL_DestroyWindow(gone);

    // Asked about on SDL's connection, as by a program that has not heard it went.
    XMapWindow(connection, id);
    XSync(connection, False);
    {
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("BadWindow"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("X_MapWindow"), std::string::npos) << errors[0];
    }
    display.stop();
    setSysLogSink(nullptr);
    std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace ql::test
