// Saves one computer in the catalogue of the current XDG folders, as the end-to-end
// benchmark's client opens it: full colour (32 bits a pixel), fast refresh, the encodings
// a new record has (Tight with JPEG, CopyRect...). The application opens on the tab of
// manual computers, where the record shows.
//
//   save_computer HOST PORT
//   save_computer HOST PORT --rdp WIDTHxHEIGHT FINGERPRINT
//
// With --rdp the computer is an RDP one asking for that desktop size, whose certificate
// (its SHA-256 fingerprint, as the first session would show it) is already accepted.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "catalogue/ServerManager.h"
#include "platform/Paths.h"

int main(int argc, char** argv) {
    int w = 0, h = 0;
    bool rdp = argc == 6 && std::string(argv[3]) == "--rdp" && std::sscanf(argv[4], "%dx%d", &w, &h) == 2;
    if (argc != 3 && !rdp) {
        std::fprintf(stderr, "usage: save_computer HOST PORT [--rdp WIDTHxHEIGHT FINGERPRINT]\n");
        return 2;
    }
    ql::ServerManager& sm = ql::ServerManager::sharedManager();
    auto s = ql::ServerInfo::create();
    s->setName(argv[1]);
    s->setAddress(argv[1]);
    s->setPort(std::atoi(argv[2]));
    s->setQuality(4);
    s->setRefreshRate(1);
    s->setHasSeenPasswordPage(true);
    if (rdp) {
        s->setProtocol(2);
        s->setComputerType(1);
        s->setScreenWidth(w);
        s->setScreenHeight(h);
        ql::makeDirs(ql::configDir());
        std::ofstream(ql::configDir() + "/rdp-certificates") << argv[1] << " " << argv[2] << " " << argv[5] << "\n";
    }
    sm.setManualServerList({s});
    sm.setSelectedServerTab(2);  // the manual computers' tab
    sm.saveServers();
    sm.waitUntilSaved();
    return 0;
}
