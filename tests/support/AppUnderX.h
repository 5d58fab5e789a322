// The application in a window of its own on a private X display, driven as a user drives
// it (xdotool): a private home and XDG folders under the build folder, its output in
// app.log there, and screenshots kept under <build>/test-artefacts/<name>.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/AppProcess.h"

namespace ql::test {

class AppUnderX : public ::testing::Test {
protected:
    AppUnderX(std::string name, int width, int height) : name_(std::move(name)), width_(width), height_(height) {}

    void SetUp() override {
        work = std::string(QUENLO_BINARY_DIR) + "/" + name_ + "-" + std::to_string(::getpid());
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work + "/home/config/quenlo");
        artefacts = std::string(QUENLO_BINARY_DIR) + "/test-artefacts/" + name_;
        std::filesystem::create_directories(artefacts);
    }
    void TearDown() override {
        app.stop();
        if (!HasFailure()) std::filesystem::remove_all(work);
    }

    // The private X server, at the window's size.
    bool startX() { return x.start(work, size() + "x24"); }
    std::string size() const { return std::to_string(width_) + "x" + std::to_string(height_); }
    std::string defaultsPath() const { return work + "/home/config/quenlo/defaults.plist"; }
    std::string appLog() const { return slurp(work + "/app.log"); }

    // Starts the application at the window's size and waits for its window; `extraEnv`
    // adds variables (PATH, say) to its environment; `program` is the built one unless given.
    bool launch(const std::vector<std::string>& extraEnv = {}, const std::string& program = QUENLO_BINARY_DIR "/src/app/quenlo") {
        std::vector<std::string> env = {"DISPLAY=" + x.display,
                                        "HOME=" + work + "/home",
                                        "XDG_CONFIG_HOME=" + work + "/home/config",
                                        "XDG_DATA_HOME=" + work + "/home/data",
                                        "XDG_CACHE_HOME=" + work + "/home/cache",
                                        "WAYLAND_DISPLAY=",
                                        "SDL_VIDEODRIVER=",
                                        // No Secret Service: the keychain keeps its file under the home.
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + work + "/no-bus",
                                        // The window system's libraries keep blocks until exit.
                                        "ASAN_OPTIONS=detect_leaks=0"};
        // A variable given in extraEnv replaces the one above.
        auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=') + 1); };
        for (const auto& e : extraEnv)
            env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& d) { return key(d) == key(e); }), env.end());
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        app = spawn({program, "--size", size()}, env, work + "/app.log");
        return waitFor(
            [&] {
                std::istringstream ids(run("DISPLAY=" + x.display + " xdotool search --name '^Quenlo$' 2>/dev/null"));
                return bool(ids >> window);
            },
            60);
    }

    void xdo(const std::string& args) { run("DISPLAY=" + x.display + " xdotool " + args); }
    void click(int px, int py) {
        xdo("mousemove --window " + window + " " + std::to_string(px) + " " + std::to_string(py) + " click 1");
    }
    void type(const std::string& text) { xdo("type --delay 40 '" + text + "'"); }
    void key(const std::string& k) { xdo("key " + k); }
    // A finger (the left button) dragged from one point to another in steps.
    void swipe(int x0, int y0, int x1, int y1) {
        xdo("mousemove --window " + window + " " + std::to_string(x0) + " " + std::to_string(y0) + " mousedown 1");
        for (int i = 1; i <= 10; ++i)
            xdo("mousemove --window " + window + " " + std::to_string(x0 + (x1 - x0) * i / 10) + " " +
                std::to_string(y0 + (y1 - y0) * i / 10) + " sleep 0.02");
        xdo("mouseup 1");
    }
    Shot shot() { return grab(x.display, window); }
    // Waits until the window has settled (two looks alike: animations are over).
    Shot settle() {
        Shot last;
        waitFor(
            [&] {
                Shot s = shot();
                bool same = !s.rgb.empty() && s.rgb == last.rgb;
                last = std::move(s);
                return same;
            },
            10);
        return last;
    }
    // Keeps a screenshot of the settled window as <artefacts>/<name>.png.
    Shot save(const std::string& name) {
        Shot s = settle();
        run("DISPLAY=" + x.display + " import -window " + window + " '" + artefacts + "/" + name + ".png'");
        return s;
    }

    std::string work, artefacts, window;
    PrivateX x;
    Child app;

private:
    std::string name_;
    int width_, height_;
};

}  // namespace ql::test
