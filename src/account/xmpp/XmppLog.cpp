/*
 * Hands diagnostics to the installed sink, or, from LS_INFO up, to stderr when there is none.
 */
#include "account/xmpp/XmppLog.h"

#include <cstdio>
#include <mutex>

namespace ql::buzz {

namespace {
std::mutex g_m;
std::function<void(LoggingSeverity, const std::string&)> g_sink;
}  // namespace

void XmppLog(LoggingSeverity severity, const std::string& text) {
    std::function<void(LoggingSeverity, const std::string&)> sink;
    {
        // Copied under the lock and called outside it, so that a sink may log or replace itself
        // without deadlock.
        std::lock_guard<std::mutex> lk(g_m);
        sink = g_sink;
    }
    if (sink) {
        sink(severity, text);
        return;
    }
    if (severity >= LS_INFO) std::fprintf(stderr, "xmpp: %s\n", text.c_str());
}

void SetXmppLogSink(std::function<void(LoggingSeverity, const std::string&)> sink) {
    std::lock_guard<std::mutex> lk(g_m);
    g_sink = std::move(sink);
}

}  // namespace ql::buzz
