// The desktop's session bus, where there is one. Without one, libdbus (in SDL) and GLib (in
// libsecret) would start one of their own (dbus-launch) at their first call: a second process
// and a bus left behind, while a desktop application uses the desktop's bus or none at all.
#pragma once

namespace ql {

// When DBUS_SESSION_BUS_ADDRESS is not set, sets it to the desktop's bus
// ($XDG_RUNTIME_DIR/bus) where that socket exists, and otherwise to that same place anyway,
// so that calls fail at once (and work if a bus appears there later) instead of starting a
// bus. Call before any D-Bus use and before other threads start (it changes the
// environment).
void useOnlyTheDesktopsSessionBus();

}  // namespace ql
