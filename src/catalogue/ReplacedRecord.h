// What a saved computer hands on to the imported record that takes its place.
//
// A mailed server list carries no passwords and no remembered host keys, so a saved
// computer replaced by one of the list's (by name) would lose everything of that kind that
// the user saved. Each password goes on to the imported record only where that record
// reaches the very place the password was saved for, so that none is ever sent to another
// host:
// - the VNC password: the same address and port, by the same way (directly, or through
//   the same SSH host), for the same user name;
// - the RDP password: the same, through the same RD gateway (or none), for the same user
//   name and domain;
// - the SSH password: the same SSH host and port, for the same SSH user name; the SSH host
//   key remembered for that host goes on with the same host and port;
// - the RD gateway's password: the same gateway host and port, user name and domain.
// With a password go the choices made on this device for it: whether it is saved, the one
// typed for this run only and, for the login, whether its page was seen. A record whose
// login goes elsewhere has not seen its password page: the next connection asks rather
// than sending an empty password.
// Host names are compared without regard to ASCII case; user names and domains exactly.
#pragma once

#include "catalogue/ServerInfo.h"

namespace ql {

enum class HandedOnSecrets {
    NoneSaved,  // the saved computer held no password
    Kept,       // every password it held went on
    Asked,      // at least one did not: the imported record asks for it
};

// Hands on what `saved` holds to `imported`, which takes its place (see above).
HandedOnSecrets handOnSavedSecrets(const ServerInfo& saved, ServerInfo& imported);

}  // namespace ql
