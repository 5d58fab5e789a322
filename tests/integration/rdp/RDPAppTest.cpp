// The application itself with an RDP computer saved, on a private X display: FreeRDP and its
// libraries are not in the process until the first RDP session, which loads the RDP module
// from beside the program and shows the shadow server's picture. A program that has no module
// beside it (an installation that lost it) says so in an alert, keeps running and maps no
// FreeRDP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalogue/ServerManager.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

namespace ql::test {
namespace {

constexpr int kW = 1024, kH = 768 + 44;

std::string fingerprintOf(const std::string& pemPath) {
    std::string line = run("openssl x509 -in '" + pemPath + "' -noout -fingerprint -sha256");
    auto eq = line.find('=');
    std::string fp = eq == std::string::npos ? "" : line.substr(eq + 1);
    while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
    for (char& c : fp) c = char(std::tolower(static_cast<unsigned char>(c)));
    return fp;
}

class RDPApp : public AppUnderX {
protected:
    RDPApp() : AppUnderX("rdp-app", kW, kH) {}

    // An RDP computer in the catalogue the application reads, its certificate accepted
    // already (the question itself is the RDP session tests' business).
    void saveComputer(const Peer& peer) {
        ::setenv("HOME", (work + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (work + "/home/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (work + "/home/data").c_str(), 1);
        ServerManager& sm = ServerManager::sharedManager();
        auto s = ServerInfo::create();
        s->setName("Windows box");
        s->setProtocol(2);
        s->setComputerType(1);
        s->setAddress("127.0.0.1");
        s->setPort(peer.port());
        s->setQuality(4);
        s->setScreenWidth(1024);
        s->setScreenHeight(768);
        s->setHasSeenPasswordPage(true);
        sm.setManualServerList({s});
        sm.setSelectedServerTab(2);
        sm.saveServers();
        sm.waitUntilSaved();
        std::string fp = fingerprintOf(peer.get("CERT"));
        ASSERT_FALSE(fp.empty());
        std::ofstream(work + "/home/config/quenlo/rdp-certificates") << "127.0.0.1 " << peer.port() << " " << fp << "\n";
    }

    std::string maps() const { return slurp("/proc/" + std::to_string(app.pid) + "/maps"); }
    bool mapsFreeRDP() const { return maps().find("libfreerdp") != std::string::npos; }

    // The manual tab's list is up (its first row is the computer).
    bool listShown() {
        return waitFor(
            [&] {
                Shot s = shot();
                return s.w >= kW && s.h >= kH && s.at(200, 66) == 0xffffff;
            });
    }
};

TEST_F(RDPApp, FreeRDPComesWithTheFirstRDPSession) {
    Peer peer("rdp-shadow-tls");
    QL_REQUIRE_PEER(peer);
    auto picture = peer.picture();
    ASSERT_FALSE(picture.empty());
    saveComputer(peer);
    ASSERT_TRUE(startX());
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(listShown()) << appLog();
    EXPECT_FALSE(mapsFreeRDP()) << "FreeRDP is loaded before any RDP session";
    EXPECT_EQ(maps().find("libquenlo-rdp.so"), std::string::npos);

    click(200, 66);
    // The server's picture at 1:1 below the toolbar (RDP at 32 bits is exact).
    long mismatches = -1;
    bool same = waitFor(
        [&] {
            Shot s = shot();
            if (s.w < picture.width || s.h < picture.height + 44) return false;
            mismatches = 0;
            for (int y = 0; y < picture.height; y += 3)
                for (int x = 0; x < picture.width; x += 3) mismatches += s.at(x, y + 44) != picture.at(x, y);
            return mismatches < 100;
        });
    if (!same) save("rdp-session");
    EXPECT_TRUE(same) << mismatches << " sampled pixels differ; " << appLog();
    std::string m = maps();
    EXPECT_NE(m.find("libquenlo-rdp.so"), std::string::npos);
    EXPECT_TRUE(mapsFreeRDP());
}

TEST_F(RDPApp, WithoutItsModuleAnRDPComputerShowsAnAlert) {
    Peer peer("rdp-shadow-tls");
    QL_REQUIRE_PEER(peer);
    saveComputer(peer);
    // The program alone in a folder: no module beside it, nor in ../lib/quenlo.
    const std::string alone = work + "/alone/bin/quenlo";
    std::filesystem::create_directories(work + "/alone/bin");
    std::filesystem::copy_file(QUENLO_BINARY_DIR "/src/app/quenlo", alone);
    ASSERT_TRUE(startX());
    ASSERT_TRUE(launch({}, {}, alone)) << appLog();
    ASSERT_TRUE(listShown()) << appLog();
    Shot before = settle();
    click(200, 66);
    // The alert: a box in the middle of the window over the dimmed list.
    bool alerted = waitFor(
        [&] {
            Shot s = settle();
            return s.w >= kW && s.h >= kH && s.at(200, 66) != 0xffffff && s.at(kW / 2, kH / 2) != before.at(kW / 2, kH / 2);
        });
    save("rdp-module-missing");
    EXPECT_TRUE(alerted) << appLog();
    EXPECT_EQ(::kill(app.pid, 0), 0) << "the program ended";
    EXPECT_FALSE(mapsFreeRDP());
}

}  // namespace
}  // namespace ql::test
