// Diagnostics of the XMPP core. The account layer routes them to the application log;
// until a sink is set they go to stderr. Never pass a secret.
#pragma once

#include <functional>
#include <string>

namespace ql::buzz {

enum LoggingSeverity { LS_VERBOSE = 0, LS_INFO = 1, LS_WARNING = 2, LS_ERROR = 3 };

void XmppLog(LoggingSeverity severity, const std::string& text);
// Installs the sink (nullptr: stderr again). Thread-safe.
void SetXmppLogSink(std::function<void(LoggingSeverity, const std::string&)> sink);

}  // namespace ql::buzz
