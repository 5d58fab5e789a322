#include "platform/SessionBus.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ql {

void useOnlyTheDesktopsSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return;
    // Where libdbus and GLib look themselves before they start a bus.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime && runtime[0] == '/' ? runtime : "/run/user/" + std::to_string(getuid());
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(), 1);
}

}  // namespace ql
