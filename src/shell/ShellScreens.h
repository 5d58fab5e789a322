// The screens the shell takes from the settings and help subsystem (SettingsServices), and
// the plain stand-ins it uses for what that subsystem has not registered: a settings and a
// help tab that say they are not there yet, and an empty-list help view.
#pragma once

#include <memory>
#include <string>

#include "catalogue/SettingsServices.h"
#include "platform/ui/UI.h"

namespace ql {

// Each asks the registered services first, then falls back to the stand-in. There is no
// stand-in for the pages of a server: without registered ones, none opens (null).
std::shared_ptr<ViewController> makeServerPage(ServerSettingsPage page, const ServerInfoRef& server);
std::shared_ptr<ViewController> makeSettingsTab();
std::shared_ptr<ViewController> makeHelpTab();
std::shared_ptr<NoServerHelpView> makeNoServerHelpView(const Rect& frame, int noServerHelpType);

}  // namespace ql
