// The application's window gives the window manager its icon (_NET_WM_ICON), which the
// title bar and the desktop's panel show: the launcher's picture, size and pixels, whether
// the program is started from the build folder (as scripts/run.sh starts it) or installed
// (cmake --install into a folder of the test's own), each time found where the program finds
// its other resources. Screenshots of the desktop with the window's title bar go to
// <build>/test-artefacts/window-icon-app.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/AppUnderX.h"

// Last: Xlib's macros (None, Status, Bool...) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace ql::test;

namespace {

// A picture as _NET_WM_ICON holds one: its size, then its pixels as 0xAARRGGBB, row by row.
struct Icon {
    int w = 0, h = 0;
    std::vector<uint32_t> argb;
};

// The icons of a window's _NET_WM_ICON, in the order the property holds them; none while
// it has no such property (or a malformed one).
std::vector<Icon> windowIcons(const std::string& display, const std::string& window) {
    std::vector<Icon> out;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return out;
    Atom property = XInternAtom(dpy, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(dpy, std::stoul(window), property, 0, LONG_MAX / 4, False, XA_CARDINAL,
                                       &type, &format, &count, &after, &data);
    if (got == Success && data && type == XA_CARDINAL && format == 32) {
        // (Xlib hands 32-bit items over as longs.)
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i + 2 <= count;) {
            Icon icon;
            icon.w = int(items[i]);
            icon.h = int(items[i + 1]);
            i += 2;
            const unsigned long n = (unsigned long)icon.w * (unsigned long)icon.h;
            if (icon.w <= 0 || icon.h <= 0 || n > count - i) {
                out.clear();
                break;
            }
            for (unsigned long k = 0; k < n; ++k) icon.argb.push_back(uint32_t(items[i + k]));
            i += n;
            out.push_back(std::move(icon));
        }
    }
    if (data) XFree(data);
    XCloseDisplay(dpy);
    return out;
}

// A PNG file as an icon, read by ImageMagick (not by the program's own image loader).
Icon pngIcon(const std::string& path, const std::string& scratch) {
    Icon icon;
    std::istringstream size(run("identify -format '%w %h' '" + path + "' 2>/dev/null"));
    if (!(size >> icon.w >> icon.h)) return {};
    if (!succeeds("convert '" + path + "' -depth 8 'rgba:" + scratch + "'")) return {};
    std::ifstream in(scratch, std::ios::binary);
    std::vector<unsigned char> rgba((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (rgba.size() != size_t(icon.w) * size_t(icon.h) * 4) return {};
    for (size_t i = 0; i < rgba.size(); i += 4)
        icon.argb.push_back(uint32_t(rgba[i + 3]) << 24 | uint32_t(rgba[i]) << 16 | uint32_t(rgba[i + 1]) << 8 |
                            rgba[i + 2]);
    return icon;
}

class WindowIconApp : public AppUnderX {
protected:
    WindowIconApp() : AppUnderX("window-icon-app", 480, 360) {}
    void SetUp() override {
        AppUnderX::SetUp();
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
};

TEST_F(WindowIconApp, TheWindowHasTheLaunchersIconHoweverStarted) {
    // An installation of this build in a folder of the test's own.
    const std::string prefix = work + "/prefix";
    ASSERT_TRUE(succeeds("cmake --install '" QUENLO_BINARY_DIR "' --prefix '" + prefix + "' >'" + work +
                             "/install.log' 2>&1",
                         testSecondsLeft()))
        << slurp(work + "/install.log");
    const std::string launcherIcon = prefix + "/share/icons/hicolor/256x256/apps/quenlo.png";
    const std::string smallIcon = prefix + "/share/icons/hicolor/48x48/apps/quenlo.png";
    // The installed program's picture swapped for the small one: the window that shows it
    // has read the installed resources, not the build's.
    const std::string installedPicture = prefix + "/share/quenlo/resources/images/quenlo-256.png";
    ASSERT_TRUE(std::filesystem::is_regular_file(installedPicture));
    std::filesystem::copy_file(smallIcon, installedPicture, std::filesystem::copy_options::overwrite_existing);

    struct Case {
        const char* name;
        std::string program;
        std::string picture;  // what the window's icon shows
    } cases[] = {
        {"from the build folder", QUENLO_BINARY_DIR "/src/app/quenlo", launcherIcon},
        {"installed", prefix + "/bin/quenlo", smallIcon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Icon expected = pngIcon(c.picture, work + "/expected.rgba");
        ASSERT_GT(expected.w, 0) << c.picture;
        // Started as a user starts it: without the tests' resources folder in its
        // environment.
        ASSERT_TRUE(launch({"QUENLO_RESOURCE_DIR="}, {}, c.program)) << appLog();
        std::vector<Icon> icons;
        ASSERT_TRUE(waitFor([&] {
            icons = windowIcons(x.display, window);
            return !icons.empty();
        })) << appLog();
        save(std::string(c.name) == "installed" ? "02-installed" : "01-build-folder");
        saveShot(x.display, "root", artefacts + "/" + (std::string(c.name) == "installed" ? "02" : "01") +
                                        "-desktop.png");
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].w, expected.w);
        EXPECT_EQ(icons[0].h, expected.h);
        ASSERT_EQ(icons[0].argb.size(), expected.argb.size());
        size_t differing = 0;
        for (size_t i = 0; i < expected.argb.size(); ++i) differing += icons[0].argb[i] != expected.argb[i];
        EXPECT_EQ(differing, 0u);
        app.stop();
    }
}

}  // namespace
