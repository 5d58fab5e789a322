// Start-up of the settings screens: registers them as the settings services through which
// the shell, the server tabs and the session open them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "catalogue/SettingsServices.h"
#include "settings/DetailScreenHooks.h"

namespace ql {

class ViewController;

// A new page of that kind that edits the record (shared with the caller), or nullptr when
// no such page is built.
std::shared_ptr<ViewController> makeServerSettingsPage(ServerSettingsPage page, const ServerInfoRef& server);

// A probe of the VNC server at host:port (the session engine's), reporting on the main
// thread.
std::unique_ptr<ServerProbe> makeServerProbe(const std::string& host, int port,
                                             std::function<void(ServerProbe&)> didComplete);

// Fills the settings services and the screens' probe in; called once at start-up.
void registerSettingsServices();

}  // namespace ql
