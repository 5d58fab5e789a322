// What a saved computer hands on to the imported record that takes its place.
//
// A mailed server list carries no passwords and no remembered host keys, so a saved
// computer replaced by one of the list's (by name) would lose everything of that kind that
// the user saved. Each password goes on to the imported record only where that record
// sends it to the very place, in the very way, it was saved for, so that none is ever sent
// to another host or service, or more openly than before:
// - the VNC password: a VNC computer at the same address and port, reached the same way
//   (directly, or through the same SSH host), with the same login kind (VNC password or
//   Mac login) and user name;
// - the RDP password: an RDP computer at the same address and port, reached the same way,
//   through the same RD gateway (or none), for the same user name and domain; not where
//   the imported record lets standard RDP security (which does not check the computer's
//   identity) or the gateway's sign-in have it when the saved one did not;
// - the SSH password: the same SSH host and port, for the same SSH user name; the SSH host
//   key remembered for that host goes on with the same host and port;
// - the RD gateway's password: an RDP computer's, for the same gateway host and port,
//   user name and domain.
// With a password go the choices made on this device for it: whether it is saved, the one
// typed for this run only and, for the login, whether its page was seen. A record whose
// login goes elsewhere has not seen its password page, and one whose saved RDP password did
// not go on is marked to ask for it (rdpPasswordDropped): the next connection asks rather
// than sending an empty password. (A missing SSH or gateway password is always asked for.)
// Host names are compared without regard to ASCII case; user names and domains exactly.
#pragma once

#include <vector>

#include "catalogue/ServerInfo.h"

namespace ql {

// Judged by the passwords the imported record uses (for its protocol, its SSH tunnel and
// its gateway's own sign-in); those it does not use go on or not by the same rules, unsaid.
enum class HandedOnSecrets {
    NoneSaved,  // the saved computer held none of them
    Kept,       // every one it held went on
    Asked,      // at least one did not: the imported record asks for it
};

// Hands on what `saved` holds to `imported`, which takes its place (see above). `asked`,
// when given, receives the passwords the imported record uses that did not go on, in the
// order VNC, RDP, SSH, gateway.
HandedOnSecrets handOnSavedSecrets(const ServerInfo& saved, ServerInfo& imported,
                                   std::vector<ServerInfo::Secret>* asked = nullptr);

// Whether the record's sessions use this password: the VNC login for VNC, the RDP login for
// RDP, the SSH password with the tunnel on, the gateway's own password for an RDP computer
// whose gateway does not take the RDP login.
bool usesPassword(const ServerInfo& s, ServerInfo::Secret which);

}  // namespace ql
