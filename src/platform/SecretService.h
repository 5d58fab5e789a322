// The desktop's Secret Service (GNOME Keyring, KWallet...) through libsecret: generic
// secrets keyed by (service, account) under the schema "app.quenlo.Keychain", in the
// default collection. Every call is synchronous and bounded, and none starts anything:
// without a session bus nothing here talks to D-Bus at all (the libraries would launch a
// bus of their own), and a keyring that is not running is not started by the bus for us.
// The calls may wait for the user at one of the keyring's prompts (to unlock it, or to
// make a first keyring): they belong on a thread of their own, never on the main thread.
#pragma once

#include <string>

#include "platform/Value.h"

namespace ql::secretservice {

// A question that nobody has to answer by hand (is the keyring there, has it a default
// collection) gets this long before it counts as unanswered.
constexpr int kTimeoutSeconds = 20;
// An item call may show a prompt: the user gets this long to answer it.
constexpr int kPromptTimeoutSeconds = 120;

enum class Result { Ok, NotFound, Failed };

// Whether the session has a bus to talk to: DBUS_SESSION_BUS_ADDRESS names one, or the
// desktop's socket $XDG_RUNTIME_DIR/bus is there. "disabled:" names none.
bool sessionBusExists();
// Without a session bus, sets DBUS_SESSION_BUS_ADDRESS to "disabled:", so that no library
// in the process (libdbus for SDL, GIO for libsecret) launches a bus and daemons of its
// own that would outlive the application. To be called before any of them starts.
void preventBusAutolaunch();

// What a look at the session, which starts nothing and shows no prompt, found.
struct Probe {
    enum class State { Ready, NoBus, NoKeyring, Failed } state = State::Failed;
    // A default collection exists (storing an item then asks at most to unlock it; without
    // one the keyring asks the user to make one).
    bool hasDefaultCollection = false;
    // ... and it is locked: reading its items asks the user to unlock it first.
    bool defaultCollectionLocked = false;
    std::string error;  // what went wrong, unless Ready
};
Probe probe();

// Cancels the calls under way and every later one (they fail at once): the process is
// ending, and nobody is left to wait for a prompt.
void cancelPending();

// `error` says what went wrong when the result is Failed.
Result lookup(const std::string& service, const std::string& account, Bytes& secret, std::string& error);
Result store(const std::string& service, const std::string& account, const Bytes& secret, std::string& error);
// NotFound when there was no such item.
Result clear(const std::string& service, const std::string& account, std::string& error);

}  // namespace ql::secretservice
