/*
 * Builds a time-stamped log in one string and trims it from the front when it outgrows the cap.
 * info and error first print to stderr if enabled, then append; lines from the platform's sysLog
 * take the same path once the sink is installed. One non-recursive mutex guards the text, the cap,
 * the console switch and the clock, so no method may call another locking one while holding it.
 */
#include "catalogue/Logger.h"

#include <cstdio>
#include <ctime>

#include "platform/Paths.h"
#include "platform/SysLog.h"

namespace ql {

Logger& Logger::sharedLogger() {
    static Logger* instance = new Logger();  // lives for the process
    return *instance;
}

std::string Logger::getFormattedDateString() const {
    std::chrono::system_clock::time_point tp;
    {
        std::lock_guard<std::mutex> lock(m_);
        // The clock function runs under the lock and must not call back into the logger.
        tp = now_ ? now_() : std::chrono::system_clock::now();
    }
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S]", &tm);
    return buf;
}

void Logger::append(const std::string& text) {
    // Paths name the user's home folder as "~": the log is mailed to the maker.
    std::string line = getFormattedDateString() + " " + withHomeAsTilde(text) + "\n";
    // Taken only after the time stamp is made, since getFormattedDateString locks the same mutex.
    std::lock_guard<std::mutex> lock(m_);
    if (line.size() > capacity_) line.erase(0, line.size() - capacity_);
    text_ += line;
    if (text_.size() > capacity_) {
        // Drop whole lines from the front until the text fits.
        size_t excess = text_.size() - capacity_;
        // Searching from excess - 1 finds the first line end that frees enough. With a cap of 100
        // and 130 bytes held, the search starts at index 29; a line end there drops exactly 30
        // bytes.
        size_t cut = text_.find('\n', excess - 1);
        text_.erase(0, cut == std::string::npos ? text_.size() - line.size() : cut + 1);
        if (text_.size() > capacity_) text_.erase(0, text_.size() - capacity_);
    }
}

void Logger::console(const char* prefix, const std::string& text) {
    bool on;
    {
        std::lock_guard<std::mutex> lock(m_);
        // The switch is copied so that the slow write to stderr happens outside the lock.
        on = console_;
    }
    if (on) std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
}

void Logger::info(const std::string& text) {
    console("INFO: ", text);
    append(text);
}

void Logger::infoNoConsole(const std::string& text) { append(text); }

void Logger::error(const std::string& text) {
    console("ERROR: ", text);
    append(text);
}

void Logger::debug(const std::string&) {}

std::string Logger::logText() const {
    std::lock_guard<std::mutex> lock(m_);
    return text_;
}

void Logger::installAsSysLogSink() {
    setSysLogSink([this](LogLevel level, const std::string& text) {
        switch (level) {
            case LogLevel::Info: info(text); break;
            case LogLevel::Error: error(text); break;
            case LogLevel::Debug: debug(text); break;
        }
    });
}

void Logger::setCapacity(size_t bytes) {
    std::lock_guard<std::mutex> lock(m_);
    // A smaller cap does not trim at once; the next append does.
    capacity_ = bytes;
}

size_t Logger::capacity() const {
    std::lock_guard<std::mutex> lock(m_);
    return capacity_;
}

void Logger::clear() {
    std::lock_guard<std::mutex> lock(m_);
    text_.clear();
}

void Logger::setNow(std::function<std::chrono::system_clock::time_point()> now) {
    std::lock_guard<std::mutex> lock(m_);
    now_ = std::move(now);
}

void Logger::setConsoleEnabled(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    console_ = on;
}

}  // namespace ql
