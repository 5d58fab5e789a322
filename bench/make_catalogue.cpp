// Makes the catalogues of the catalogue benchmark (bench/catalogue.py):
//
//   make_catalogue catalogue DEFAULTS_FILE COUNT   a catalogue of COUNT manual computers,
//                                                  opening on the manual tab
//   make_catalogue export QLZ_FILE COUNT           a server list of COUNT computers to import
//
// The computers are "Computer 00000"..., each at its own address, with a password, and a
// few settings away from a new record's (colours, refresh, an SSH tunnel on some).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue/ServerListFile.h"
#include "catalogue/ServerManager.h"
#include "platform/UserDefaults.h"

namespace {

ql::ServerInfoRef computer(int i) {
    auto s = ql::ServerInfo::create();
    char name[32];
    std::snprintf(name, sizeof name, "Computer %05d", i);
    s->setName(name);
    s->setAddress("10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256));
    s->setPort(5900 + i % 10);
    s->setUsername("user" + std::to_string(i % 50));
    s->setPassword("password " + std::to_string(i));
    s->setQuality(i % 7);
    s->setRefreshRate(i % 3);
    s->setComputerType(i % 3);
    s->setHasSeenPasswordPage(true);
    if (i % 5 == 0) {
        s->setSshEnabled(true);
        s->setSshHost("gateway.example:2222");
        s->setSshUsername("tunnel");
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_catalogue catalogue DEFAULTS_FILE COUNT | export QLZ_FILE COUNT\n");
        return 2;
    }
    const std::string what = argv[1], path = argv[2];
    const int count = std::atoi(argv[3]);
    if (what == "export") {
        // Only what differs from a new record (the import starts from one), as a list made
        // by hand or by a script would be: the whole export form of 10,000 computers would
        // not fit in what an import reads.
        const ql::Value fresh = ql::ServerInfo::create()->serverToExportDictionary();
        ql::Value::Array list;
        for (int i = 0; i < count; ++i) {
            ql::Value d = computer(i)->serverToExportDictionary();
            for (const auto& [key, value] : fresh.dict())
                if (d.dict().count(key) && d.dict().at(key) == value) d.erase(key);
            list.push_back(std::move(d));
        }
        auto file = ql::exportServerListFile(list);
        std::string error;
        if (!file || !ql::writeFileAtomically(path, *file, 0600, &error)) {
            std::fprintf(stderr, "make_catalogue: cannot write %s %s\n", path.c_str(), error.c_str());
            return 1;
        }
        return 0;
    }
    if (what != "catalogue") return 2;
    ql::UserDefaults::setStandardPath(path);
    ql::ServerManager& sm = ql::ServerManager::sharedManager();
    ql::ServerManager::List list;
    for (int i = 0; i < count; ++i) list.push_back(computer(i));
    sm.setManualServerList(std::move(list));
    sm.setSelectedServerTab(2);  // the manual computers' tab
    sm.setHasSeenBoxAlert(true);
    sm.saveServers();
    sm.waitUntilSaved();
    return 0;
}
