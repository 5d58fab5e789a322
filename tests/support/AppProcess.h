// Helpers of the tests that run the application itself: screenshots of an X display, the
// application's state seen from outside, a private X display and window manager (the
// commands and child processes they run: support/Command.h).
#pragma once

#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Command.h"
#include "support/Picture.h"

namespace ql::test {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A screenshot of a window (an id, or "root"), read by the X server's own image request
// (tests/support/xshot.c): 8-bit RGB, the window's size; empty when the window cannot be
// read (gone, not shown).
struct Shot {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    // The pixel at x,y; 0 (black) outside the picture, or for no picture at all (a window
    // that could not be read: the wait that got it has failed the test already).
    uint32_t at(int x, int y) const {
        if (x < 0 || y < 0 || x >= w || y >= h || rgb.size() < size_t(w) * h * 3) return 0;
        size_t i = (size_t(y) * w + x) * 3;
        return uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
    }
};
// A picture in xshot's output (PPM); empty when there is none.
inline Shot readShot(const std::string& ppm) {
    Shot s;
    std::istringstream in(ppm);
    std::string magic;
    int maxval = 0;
    if (!(in >> magic >> s.w >> s.h >> maxval) || magic != "P6" || maxval != 255 || s.w <= 0 || s.h <= 0) return {};
    in.get();
    s.rgb.resize(size_t(s.w) * s.h * 3);
    if (!in.read(reinterpret_cast<char*>(s.rgb.data()), std::streamsize(s.rgb.size()))) return {};
    return s;
}
inline Shot grab(const std::string& display, const std::string& window) {
    return readShot(run("'" QUENLO_BINARY_DIR "/tests/xshot' '" + display + "' '" + window + "' 2>/dev/null", 60));
}
// Keeps a screenshot of a window as it is now as a PNG file, for the record.
inline void saveShot(const std::string& display, const std::string& window, const std::string& path) {
    run("'" QUENLO_BINARY_DIR "/tests/xshot' '" + display + "' '" + window + "' '" + path + "' 2>/dev/null", 60);
}

// How a thread of a process stands, from /proc: asleep (waiting for something, not for the
// processor) or not, how often it has left the processor so far (each time it went to
// sleep or was put aside), and the time it has run and the time it has waited for the
// processor (nanoseconds, -1 where the kernel keeps no such count). `switches` is -1 when
// the thread cannot be seen.
struct ThreadState {
    bool asleep = false;
    long switches = -1;
    long long ranNs = -1, waitedNs = -1;
    std::chrono::steady_clock::time_point at;
};
inline ThreadState threadState(pid_t pid, pid_t tid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    ThreadState t;
    t.at = std::chrono::steady_clock::now();
    std::string status = slurp(task + "/status");
    auto voluntary = status.find("\nvoluntary_ctxt_switches:");
    auto involuntary = status.find("\nnonvoluntary_ctxt_switches:");
    std::string stat = slurp(task + "/stat");
    auto name = stat.rfind(')');  // the state follows the name, which may hold anything
    if (voluntary == std::string::npos || involuntary == std::string::npos || name == std::string::npos ||
        name + 2 >= stat.size())
        return t;
    t.switches = std::atol(status.c_str() + voluntary + 25) + std::atol(status.c_str() + involuntary + 28);
    t.asleep = stat[name + 2] == 'S';
    std::istringstream times(slurp(task + "/schedstat"));
    long long ran = 0, waited = 0;
    if (times >> ran >> waited) t.ranNs = ran, t.waitedNs = waited;
    return t;
}

// Every application these tests start says when it is at rest once asked (its main
// window's properties: src/platform/sdl/X11Rest.h); the variable passes to every program the
// test process starts.
inline const bool kApplicationsTellRest = ::setenv("QUENLO_TELL_REST", "1", 1) == 0;

// Waits until the application (process `app`, whose window `window` is) has come to rest and
// keeps the window's picture then in `out`. The application says so itself when asked: every
// event the X server sent it before the question handled (the test's keys and clicks), no
// animation, nothing waiting to be drawn or about to fire, and its last frame taken by the X
// server. So a frame in the middle of a change never passes for rest, however slow the
// machine or the X server. False (`out` then holds a picture of the window as it is) when
// the application has not said so within `seconds` (by default before the test's time is up)
// or has ended; `unrest` then says what happened.
inline bool restingShot(const std::string& display, const std::string& window, pid_t app, Shot& out,
                        double seconds = -1, std::string* unrest = nullptr) {
    static std::atomic<long> asked{0};
    // A number for this question, never asked before of this application.
    const long number = ++asked;
    out = {};
    std::string why;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds < 0 ? testSecondsLeft() : seconds);
    for (;;) {
        // Each look waits a few seconds at most for the answer, then sees whether a program
        // the test relies on has ended meanwhile, and asks again.
        const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        if (aWatchedChildEnded()) {
            why = "a program the test relies on has ended";
            break;
        }
        if (app > 0 && (::kill(app, 0) != 0 || slurp("/proc/" + std::to_string(app) + "/stat").find(") Z ") != std::string::npos)) {
            why = "the application has ended";
            break;
        }
        if (left <= 0) {
            why = "the application did not say it was at rest";
            break;
        }
        const double look = std::min(left, 2.0);
        char lookText[32];
        std::snprintf(lookText, sizeof lookText, "%.3f", look);
        CommandResult r = runCommand("'" QUENLO_BINARY_DIR "/tests/xshot' --at-rest " + std::to_string(number) + " " +
                                         lookText + " '" + display + "' '" + window + "' 2>/dev/null",
                                     look + kCommandSeconds);
        if (r.status == 0) {
            out = readShot(r.output);
            if (!out.rgb.empty()) break;
            why = "the window could not be read";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (r.status == 3) {
            why = "the window has gone";
            break;
        } else if (r.status != 4) {
            // Not readable for now (not shown, being moved by the window manager): looked
            // at again shortly.
            why = "the window could not be read (xshot ended with status " + std::to_string(r.status) + ")";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const bool rested = !out.rgb.empty();
    if (!rested) out = grab(display, window);
    if (unrest) *unrest = rested ? "" : why;
    return rested;
}

// The share of the samples of `picture`, fitted whole into the window below a 44-point
// toolbar and centred, that the shot `s` shows differently (by more than 60 over the three
// colours): every third pixel of every third row from `fromRow` up to `toRow`. 1 when the
// window is too small to hold it.
inline double fittedPictureOff(const Shot& s, const Picture& picture, int fromRow, int toRow) {
    const int bar = 44;
    if (s.w < 100 || s.h < bar + 100 || picture.width <= 0 || picture.height <= 0) return 1;
    double k = std::min(double(s.w) / picture.width, double(s.h - bar) / picture.height);
    double x0 = (s.w - picture.width * k) / 2;
    long off = 0, n = 0;
    for (int y = fromRow; y < toRow; y += 3)
        for (int xx = 1; xx < picture.width - 1; xx += 3) {
            int wx = int(x0 + (xx + 0.5) * k), wy = int(bar + (y + 0.5) * k);
            if (wx >= s.w || wy >= s.h) continue;
            uint32_t a = s.at(wx, wy), b = picture.at(xx, y);
            int d = std::abs(int(a >> 16) - int(b >> 16)) + std::abs(int((a >> 8) & 255) - int((b >> 8) & 255)) +
                    std::abs(int(a & 255) - int(b & 255));
            off += d > 60, ++n;
        }
    return n > 0 ? double(off) / n : 1;
}

// Waits until the application on `display` shows its window (named "Quenlo", viewable),
// and puts its id in `window`. The search is made anew at each look: SDL replaces the window
// it first made when the renderer needs one of another kind (OpenGL), so the first one
// found may be gone. A window manager started moments before on a busy machine (openbox)
// has been seen to drop a window's map request for good, the application then waiting for
// ever: while none is shown the request is made again, as any client may.
inline bool waitForShownWindow(const std::string& display, std::string& window) {
    const std::string x = "DISPLAY=" + display + " ";
    auto windows = [&] {
        std::istringstream ids(run(x + "xdotool search --name '^Quenlo$' 2>/dev/null"));
        std::vector<std::string> out;
        for (std::string id; ids >> id;) out.push_back(id);
        return out;
    };
    auto shown = [&] {
        for (const auto& id : windows())
            if (run(x + "xwininfo -id " + id + " 2>/dev/null").find("Map State: IsViewable") != std::string::npos) {
                window = id;
                return true;
            }
        return false;
    };
    return waitFor([&] {
        if (shown()) return true;
        if (!waitAtMost(shown, 2))
            for (const auto& id : windows()) run(x + "xdotool windowmap " + id + " 2>/dev/null");
        return shown();
    });
}

// The window once the application has come to rest (restingShot): no animation, no input
// waiting to be handled. Not coming to rest in the test's time is a failure of the test.
inline Shot settledShot(const std::string& display, const std::string& window, pid_t app) {
    Shot s;
    std::string unrest;
    if (!restingShot(display, window, app, s, -1, &unrest) && !aWatchedChildEnded())
        ADD_FAILURE() << "the window did not come to rest: " << unrest;
    return s;
}

// An Xvfb of the test's own on a display it picks itself; stopped with the object. Or an
// Xvnc as the display, a desktop whose monitors come and go: setMonitors lays them out as a
// VNC viewer asks for them (one RandR output each, which the desktop's applications see as
// monitors; Xvfb has one output only, and SDL no longer reads Xinerama's heads).
struct PrivateX {
    Child server;
    std::string display;  // ":N"
    std::string monitorControl;  // the Xvnc's VNC socket
    bool start(const std::string& workDir, const std::string& geometry = "1024x768x24") {
        return launch(workDir, "Xvfb -displayfd 3 -screen 0 " + geometry);
    }
    bool startWithMonitors(const std::string& workDir, const std::string& firstMonitor = "1024x768") {
        monitorControl = workDir + "/monitors";
        return launch(workDir, "Xvnc -displayfd 3 -rfbport -1 -rfbunixpath '" + monitorControl +
                                   "' -SecurityTypes None -depth 24 -geometry " + firstMonitor);
    }
    // Each monitor as "WxH+X+Y"; true once the X server took the layout.
    bool setMonitors(const std::vector<std::string>& monitors) {
        std::string cmd = "/usr/bin/python3 '" QUENLO_SOURCE_DIR "/tests/support/xvnc-layout.py' '" + monitorControl + "'";
        for (const auto& m : monitors) cmd += " " + m;
        return succeeds(cmd);
    }

private:
    bool launch(const std::string& workDir, const std::string& command) {
        ::mkdir(workDir.c_str(), 0700);
        std::string dfile = workDir + "/display";
        std::remove(dfile.c_str());
        std::string started = run(command + " -nolisten tcp -noreset 3>'" + dfile + "' >'" + workDir +
                                  "/xvfb.log' 2>&1 </dev/null & echo $!");
        server.pid = std::atoi(started.c_str());
        if (server.pid <= 0) return false;
        // (An X server that ends, unable to start, ends the wait at once.)
        std::string number;
        if (!waitFor(
                [&] {
                    number = slurp(dfile);
                    return (!number.empty() && number.back() == '\n') || server.ended();
                }) ||
            number.empty() || number.back() != '\n')
            return false;
        number.pop_back();
        display = ":" + number;
        return true;
    }
};

// A real window manager (openbox) on a private X display, as a desktop has one: it frames,
// resizes, minimises and puts windows full screen when asked (xdotool, wmctrl). Stopped
// with the object. (Not watched: a test may end its X server, and the window manager with it.)
struct PrivateWindowManager {
    Child process;
    bool start(const std::string& display, const std::string& workDir) {
        process = spawn({"openbox", "--sm-disable"},
                        {"DISPLAY=" + display, "HOME=" + workDir, "XDG_CONFIG_HOME=" + workDir + "/wm-config",
                         "XDG_CACHE_HOME=" + workDir + "/wm-cache"},
                        workDir + "/openbox.log");
        if (process.pid <= 0) return false;
        // Up once it names itself on the root window (EWMH); one that ends first (unable to
        // start) ends the wait at once.
        bool up = false;
        return waitFor(
                   [&] {
                       up = run("DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                                .find("window id") != std::string::npos;
                       return up || process.ended();
                   }) &&
               up;
    }
};

}  // namespace ql::test
