// The application log: lines kept in memory (for mailing from the help screens), each
// "[yyyy-MM-dd HH:mm:ss] text\n" in local time. Thread-safe; capped in size, the oldest
// lines are dropped first. The user's home folder is written "~" in its lines. Never pass
// it a password or other secret.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace ql {

class Logger {
public:
    static constexpr size_t kDefaultCapacity = 512 * 1024;

    static Logger& sharedLogger();

    void info(const std::string& text);          // console "INFO: text" and a log line
    void infoNoConsole(const std::string& text);  // log line only
    void error(const std::string& text);         // console "ERROR: text" and a log line
    void debug(const std::string& text);         // does nothing

    std::string getFormattedDateString() const;
    std::string logText() const;

    // Routes the platform's sysLog lines into this log (Info -> info, Error -> error,
    // Debug dropped).
    void installAsSysLogSink();

    // Largest size of the log text in bytes; appending beyond it drops whole lines from
    // the front. A single line longer than the cap is cut to its tail.
    void setCapacity(size_t bytes);
    size_t capacity() const;
    void clear();
    // Where the time stamps come from (tests); the default is the system clock.
    void setNow(std::function<std::chrono::system_clock::time_point()> now);
    // Whether info and error also go to stderr (on by default).
    void setConsoleEnabled(bool on);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger() = default;
    void append(const std::string& text);
    void console(const char* prefix, const std::string& text);

    mutable std::mutex m_;
    std::string text_;
    size_t capacity_ = kDefaultCapacity;
    bool console_ = true;
    std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace ql
