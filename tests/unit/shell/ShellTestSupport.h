// Shared by the shell's tests: the shared catalogue emptied as on a first launch.
#pragma once

#include "catalogue/ServerManager.h"

namespace ql::test {

inline void clearCatalogue() {
    ServerManager& sm = ServerManager::sharedManager();
    sm.setManualServerList({});
    sm.setBonjourServerList({});
    sm.setDiscoveredBonjourServerList({});
    sm.setJingleServerList({});
    sm.setOnlyShowReachable(false);
    sm.setSelectedServerTab(0);
}

// Waits for the catalogue's writer: a save still in flight when the test program ends
// would meet the defaults store while it is being destroyed.
inline void waitForCatalogueWrites() { ServerManager::sharedManager().waitUntilSaved(); }

}  // namespace ql::test
