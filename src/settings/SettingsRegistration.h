// Start-up of the settings screens: registers them as the settings services through which
// the shell, the server tabs and the session open them.
#pragma once

#include <memory>

#include "catalogue/SettingsServices.h"

namespace ql {

class ViewController;

// A new page of that kind that edits the record (shared with the caller), or nullptr when
// no such page is built.
std::shared_ptr<ViewController> makeServerSettingsPage(ServerSettingsPage page, const ServerInfoRef& server);

void registerSettingsServices();

}  // namespace ql
