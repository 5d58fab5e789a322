// What the session controller needs of the application shell and of the per-server
// settings pages. The shell (and later the settings screens) fill these in at start-up;
// anything left empty is skipped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "catalogue/ServerInfo.h"
#include "catalogue/SettingsServices.h"
#include "platform/Value.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

namespace ql {

struct SessionAppHooks {
    // The main window, whose root controller the session swaps in and out.
    std::function<Window*()> window;
    // The server list (the root tab bar), put back when a session ends.
    std::function<ViewControllerRef()> serverListController;
    // Pushes a settings page for a record, animated, on the selected tab's navigation
    // controller, unless a page of that kind is already visible there.
    std::function<void(ServerSettingsPage, const ServerInfoRef&)> showServerSettingsView;
    // The pending launch URL ("" when none) and its clearing.
    std::function<std::string()> launchURL;
    std::function<void()> clearLaunchURL;
    // Asks the companion server at an account address to launch an application (the
    // account subsystem's execute request).
    std::function<void(const std::string& application, const std::string& jid)> sendExecuteRequest;
    // Hands a usage report to the reporting service (its sendUpdate:type:); the session
    // view reports the start and the end of every session as type "connections".
    std::function<void(const Value& report, const std::string& type)> sendUsageUpdate;
    // The server list is back after a session of this record (main thread, before any
    // settings page the session's failure opens): the selected tab shows its list again,
    // keeping a computer the user was adding there.
    std::function<void(const ServerInfoRef&)> sessionReturnedToList;
    // Told on the main thread whenever a session has ended and the list is back (tests,
    // the shell's own bookkeeping).
    std::function<void()> sessionDidEnd;
};

void setSessionAppHooks(SessionAppHooks hooks);
const SessionAppHooks& sessionAppHooks();

}  // namespace ql
