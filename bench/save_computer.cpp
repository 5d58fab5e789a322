// Saves one computer in the catalogue of the current XDG folders, as the end-to-end
// benchmark's client opens it: full colour (32 bits a pixel), fast refresh, the encodings
// a new record has (Tight with JPEG, CopyRect...). The application opens on the tab of
// manual computers, where the record shows.
//
//   save_computer HOST PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue/ServerManager.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: save_computer HOST PORT\n");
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
    sm.setManualServerList({s});
    sm.setSelectedServerTab(2);  // the manual computers' tab
    sm.saveServers();
    sm.waitUntilSaved();
    return 0;
}
