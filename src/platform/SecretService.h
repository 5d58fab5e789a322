// The desktop's Secret Service (GNOME Keyring, KWallet...) through libsecret: generic
// secrets keyed by (service, account) under the schema "app.quenlo.Keychain", in the
// default collection. Every call is synchronous and bounded: one that gets no answer
// within kTimeoutSeconds (a locked keyring whose prompt nobody answers, a service that
// hangs) is cancelled and reported as a failure.
#pragma once

#include <string>

#include "platform/Value.h"

namespace ql::secretservice {

constexpr int kTimeoutSeconds = 20;

enum class Result { Ok, NotFound, Failed };

// `error` says what went wrong when the result is Failed.
Result lookup(const std::string& service, const std::string& account, Bytes& secret, std::string& error);
Result store(const std::string& service, const std::string& account, const Bytes& secret, std::string& error);
// NotFound when there was no such item.
Result clear(const std::string& service, const std::string& account, std::string& error);

}  // namespace ql::secretservice
