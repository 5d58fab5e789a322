/*
 * Sends each diagnostic to one process-wide sink shared by all threads, or to stderr, without
 * Debug lines, while none is set.
 */
#include "platform/SysLog.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace ql {

namespace {
// Never destroyed: threads that end as the process ends may still log.
std::mutex& sinkMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<std::function<void(LogLevel, const std::string&)>>& sinkSlot() {
    static auto* s = new std::shared_ptr<std::function<void(LogLevel, const std::string&)>>;
    return *s;
}
}  // namespace

void sysLog(LogLevel level, const std::string& text) {
    std::shared_ptr<std::function<void(LogLevel, const std::string&)>> sink;
    {
        // The lock covers only the pointer copy, so a sink may itself log or install another
        // without deadlock, and a replaced sink lives until its running call ends.
        std::lock_guard<std::mutex> l(sinkMutex());
        sink = sinkSlot();
    }
    if (sink && *sink) {
        (*sink)(level, text);
        return;
    }
    if (level == LogLevel::Debug) return;
    const char* tag = level == LogLevel::Error ? "ERROR: " : "INFO: ";
    std::fprintf(stderr, "quenlo: %s%s\n", tag, text.c_str());
}

void setSysLogSink(std::function<void(LogLevel, const std::string&)> sink) {
    // An empty function becomes a null pointer, which brings back the stderr output.
    auto p = sink ? std::make_shared<std::function<void(LogLevel, const std::string&)>>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> l(sinkMutex());
    sinkSlot() = std::move(p);
}

}  // namespace ql
