// Makes the account's shared managers and registers them with the catalogue's services:
// the account manager (on the calling thread, which receives its events: the main
// thread), the Wake-on-LAN manager and the authentication state. Called once at start-up,
// before the catalogue is first used.
#pragma once

namespace ql::account {

void registerAccountServices();

}  // namespace ql::account
