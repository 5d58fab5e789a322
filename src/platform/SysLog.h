// Lowest-level diagnostics of the platform layer. The application's Logger installs
// itself as the sink at start-up; until then lines go to stderr.
#pragma once

#include <functional>
#include <string>

namespace ql {

enum class LogLevel { Debug, Info, Error };
void sysLog(LogLevel level, const std::string& text);
void setSysLogSink(std::function<void(LogLevel, const std::string&)> sink);

}  // namespace ql
