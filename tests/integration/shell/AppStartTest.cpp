// The application started where no session bus runs (no DBUS_SESSION_BUS_ADDRESS, nothing
// at $XDG_RUNTIME_DIR/bus): it shows its window and starts no bus of its own. (libdbus and
// GLib would run dbus-launch for one; a dbus-launch of the test's own, first in PATH,
// records whether anything ran it.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/AppUnderX.h"

namespace ql::test {
namespace {

class AppStart : public AppUnderX {
protected:
    AppStart() : AppUnderX("shell-app-start", 800, 600) {}
};

TEST_F(AppStart, WithoutASessionBusNoneIsStarted) {
    const std::string bin = work + "/bin", marker = work + "/dbus-launch-ran";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(work + "/run");
    ::chmod((work + "/run").c_str(), 0700);
    {
        std::ofstream f(bin + "/dbus-launch");
        f << "#!/bin/sh\necho \"$@\" >> '" << marker << "'\nexit 1\n";
    }
    ::chmod((bin + "/dbus-launch").c_str(), 0755);
    const char* path = std::getenv("PATH");
    ASSERT_TRUE(startX());
    ASSERT_TRUE(launch({"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + work + "/run",
                        "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")}))
        << appLog();
    // The tab bar is up, and the keyring has been asked for the stored key (the catalogue's
    // start): both would have started a bus by now.
    Shot s;
    EXPECT_TRUE(waitFor(
        [&] {
            s = settle();
            return s.w >= 800 && s.h >= 600 && s.at(400, 300) == 0xffffff;
        }))
        << appLog();
    EXPECT_EQ(::kill(app.pid, 0), 0) << "the program ended: " << appLog();
    EXPECT_FALSE(std::filesystem::exists(marker)) << "dbus-launch ran with: " << slurp(marker);
}

}  // namespace
}  // namespace ql::test
