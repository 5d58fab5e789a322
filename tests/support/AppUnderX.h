// The application in a window of its own on a private X display, driven as a user drives
// it (xdotool): a private home and XDG folders under the build folder, its output in
// app.log there, and screenshots kept under <build>/test-artefacts/<name>.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/AppProcess.h"

namespace ql::test {

// The last row of the light box of an alert across the middle of the window `s` shows, light
// in two columns either side of its text; -1 when no alert is up. Its buttons are the box's
// bottom 44 rows. With `besideDimmed`, what is beside the box must not be light (it is
// dimmed), so that a light screen without an alert is not taken for one.
inline int alertBoxBottom(const Shot& s, bool besideDimmed = false) {
    auto light = [](uint32_t c) { return (c >> 16 & 255) >= 225 && (c >> 8 & 255) >= 225 && (c & 255) >= 225; };
    if (s.w <= 2 * (besideDimmed ? 160 : 125) || s.h <= 80) return -1;
    for (int y = s.h / 2 - 40; y <= s.h / 2 + 40; y += 10) {
        for (int xx : {s.w / 2 - 125, s.w / 2 + 125})
            if (!light(s.at(xx, y))) return -1;
        if (besideDimmed && (light(s.at(s.w / 2 - 160, y)) || light(s.at(s.w / 2 + 160, y)))) return -1;
    }
    // Down to the box's end, over the thin line above its buttons.
    int bottom = s.h / 2 + 40;
    for (int y = bottom + 1; y < s.h && y <= bottom + 3; ++y)
        if (light(s.at(s.w / 2 - 125, y))) bottom = y;
    return bottom;
}

class AppUnderX : public ::testing::Test {
protected:
    AppUnderX(std::string name, int width, int height) : name_(std::move(name)), width_(width), height_(height) {}

    void SetUp() override {
        work = std::string(QUENLO_BINARY_DIR) + "/" + name_ + "-" + std::to_string(::getpid());
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work + "/home/config/quenlo");
        // There is no session bus here, so passwords are kept in the keychain's file: the
        // user has heard so already (a first start would say it once, in an alert over
        // whatever the test is doing).
        std::filesystem::create_directories(work + "/home/data/quenlo");
        std::ofstream(work + "/home/data/quenlo/keychain.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>version</key><integer>1</integer><key>toldKeptInFile</key><string>no-bus</string>"
               "<key>items</key><array/></dict></plist>\n";
        std::filesystem::create_directories(work + "/run");
        std::filesystem::permissions(work + "/run", std::filesystem::perms::owner_all);
        artefacts = std::string(QUENLO_BINARY_DIR) + "/test-artefacts/" + name_;
        std::filesystem::create_directories(artefacts);
    }
    void TearDown() override {
        app.stop();
        wm.process.stop();
        if (!HasFailure()) std::filesystem::remove_all(work);
    }

    // The private X server, at the window's size, or at a size of its own (room for the
    // window to grow); or a desktop whose monitors the test sets (x.setMonitors).
    bool startX() { return x.start(work, size() + "x24"); }
    bool startX(const std::string& geometry) { return x.start(work, geometry); }
    // At the window's size and `margin` more each way: room for a window manager's frame.
    bool startX(int margin) { return x.start(work, std::to_string(width_ + margin) + "x" + std::to_string(height_ + margin) + "x24"); }
    bool startXWithMonitors(const std::string& firstMonitor) { return x.startWithMonitors(work, firstMonitor); }
    // A window manager on it (openbox), as on a desktop.
    bool startWindowManager() { return wm.start(x.display, work); }
    std::string size() const { return std::to_string(width_) + "x" + std::to_string(height_); }
    std::string defaultsPath() const { return work + "/home/config/quenlo/defaults.plist"; }
    std::string appLog() const { return slurp(work + "/app.log"); }

    // The application's environment: the private display, home and XDG folders (its own
    // runtime folder too, where the running application listens for a second one).
    std::vector<std::string> appEnv(const std::vector<std::string>& extraEnv = {}) const {
        std::vector<std::string> env = {"DISPLAY=" + x.display,
                                        "HOME=" + work + "/home",
                                        "XDG_CONFIG_HOME=" + work + "/home/config",
                                        "XDG_DATA_HOME=" + work + "/home/data",
                                        "XDG_CACHE_HOME=" + work + "/home/cache",
                                        "XDG_STATE_HOME=" + work + "/home/state",
                                        "XDG_RUNTIME_DIR=" + work + "/run",
                                        "WAYLAND_DISPLAY=",
                                        "SDL_VIDEODRIVER=",
                                        // No Secret Service: the keychain keeps its file under the home.
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + work + "/no-bus",
                                        // The window system's libraries keep blocks until exit.
                                        "ASAN_OPTIONS=detect_leaks=0",
                                        // No double-click time: an alert takes a click as soon
                                        // as it is in front, so that a click on one that has just
                                        // come never races its time (a test that wants the time
                                        // sets its own).
                                        "SDL_MOUSE_DOUBLE_CLICK_TIME=0",
                                        // A second quenlo waits for the running one as long
                                        // as the running one lets it (the most it may): never
                                        // given up for a loaded machine's sake (a test that
                                        // wants it to give up sets its own).
                                        "QUENLO_HANDOVER_SECONDS=86400"};
        for (const auto& e : extraEnv) {
            std::string key = e.substr(0, e.find('=') + 1);
            env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& d) { return d.rfind(key, 0) == 0; }), env.end());
            env.push_back(e);
        }
        return env;
    }

    // Starts the application at the window's size (at the size it chooses itself while
    // `askSize` is false) and waits for its window; `extraEnv` adds variables (PATH, say) to
    // its environment or replaces them, `args` come after the size (a launch URL, say);
    // `program` is the built one unless given. Watched: a wait of the test fails at once if
    // it ends (unless the test waits for its end, app.wait).
    bool launch(const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& args = {},
                const std::string& program = QUENLO_BINARY_DIR "/src/app/quenlo") {
        std::vector<std::string> argv = {program};
        if (askSize) argv.insert(argv.end(), {"--size", size()});
        argv.insert(argv.end(), args.begin(), args.end());
        app = spawn(argv, appEnv(extraEnv), work + "/app.log");
        app.watch("the application");
        return waitForShownWindow(x.display, window);
    }

    // Another quenlo in the application's environment (a second instance, say), started;
    // its output goes to `log` in the work folder, `extraEnv` as for launch.
    Child startSecond(const std::vector<std::string>& args, const std::string& log = "second.log",
                      const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> argv = {QUENLO_BINARY_DIR "/src/app/quenlo"};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv, appEnv(extraEnv), work + "/" + log);
    }

    void xdo(const std::string& args) { run("DISPLAY=" + x.display + " xdotool " + args); }
    void click(int px, int py) {
        xdo("mousemove --window " + window + " " + std::to_string(px) + " " + std::to_string(py) + " click 1");
    }
    void type(const std::string& text) { xdo("type --delay 40 '" + text + "'"); }
    void key(const std::string& k) { xdo("key " + k); }
    // Clicks of the mouse wheel with the pointer at a point of the window: button 4 up, 5
    // down, 6 left, 7 right.
    void wheel(int px, int py, int button, int clicks) {
        xdo("mousemove --window " + window + " " + std::to_string(px) + " " + std::to_string(py) + " click --repeat " +
            std::to_string(clicks) + " --delay 30 " + std::to_string(button));
    }
    // A finger (the left button) dragged from one point to another in steps.
    void swipe(int x0, int y0, int x1, int y1) {
        xdo("mousemove --window " + window + " " + std::to_string(x0) + " " + std::to_string(y0) + " mousedown 1");
        for (int i = 1; i <= 10; ++i)
            xdo("mousemove --window " + window + " " + std::to_string(x0 + (x1 - x0) * i / 10) + " " +
                std::to_string(y0 + (y1 - y0) * i / 10) + " sleep 0.02");
        xdo("mouseup 1");
    }
    Shot shot() { return grab(x.display, window); }
    // A property of the window as the window manager keeps it (xprop's line).
    std::string property(const std::string& name) { return run("DISPLAY=" + x.display + " xprop -id " + window + " " + name); }
    bool isFullScreen() { return property("_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }
    // The window once the application has come to rest (restingShot): no animation, no
    // input waiting to be handled. Not coming to rest within the test's time is a failure.
    Shot settle() { return settledShot(x.display, window, app.pid); }
    // Keys one at a time, each handled before the next.
    void press(const std::string& k, int times = 1) {
        for (int i = 0; i < times; ++i) {
            key(k);
            settle();
        }
    }
    // Text typed, then handled.
    void typeIn(const std::string& text) {
        type(text);
        settle();
    }
    // Keeps a screenshot of the settled window as <artefacts>/<name>.png.
    Shot save(const std::string& name) {
        Shot s = settle();
        snap(name);
        return s;
    }
    // Keeps a screenshot of the window as it is now, for the record only: a session whose
    // server goes on refining a lossy picture (Xvnc does so for a minute or more) does not
    // come to rest meanwhile.
    void snap(const std::string& name) {
        saveShot(x.display, window, artefacts + "/" + name + ".png");
    }
    // The list shows the computer's row: dark text of its name under the bar, at rest.
    bool rowShown() {
        return waitFor([&] {
            Shot s = settle();
            long dark = 0;
            for (int y = 50; y < 85 && y < s.h; ++y)
                for (int xx = 40; xx < 300 && xx < s.w; ++xx) {
                    uint32_t c = s.at(xx, y);
                    dark += (c >> 16 & 255) < 100 && (c >> 8 & 255) < 100 && (c & 255) < 100;
                }
            return s.w == width_ && dark > 40;
        });
    }
    // The session shows the server's `picture` below its 44-point toolbar, fitted into the
    // window (closely in its upper part: the encoding may be lossy).
    bool sessionOnScreen(const Picture& picture) { return fittedPictureOff(shot(), picture, 1, picture.height / 4) < 0.02; }
    // An alert is up: its light box across the window's middle (alertBoxBottom).
    bool alertUp(const Shot& s) const { return s.w == width_ && s.h == height_ && alertBoxBottom(s) >= 0; }

    std::string work, artefacts, window;
    bool askSize = true;
    PrivateX x;
    PrivateWindowManager wm;
    Child app;

private:
    std::string name_;
    int width_, height_;
};

}  // namespace ql::test
