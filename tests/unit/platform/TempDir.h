// Test helpers: a temporary folder removed afterwards, a log capture, and a file-size
// limit that makes writes fail the way a full disk does.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SysLog.h"
#include "support/FileSizeLimit.h"

namespace ql::test {

// The folder lives exactly as long as the object, so whatever reads or writes in it has to finish
// before the object goes out of scope.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quenlo-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer;
        // the range copied from the string has no terminator, hence the added NUL.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data());
    }
    ~TempDir() {
        // With an error_code a failed removal does not throw, which inside a destructor would end
        // the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A missing file reads as "", just like an empty one; a folder gives a marker text.
inline std::string readAll(const std::string& path) {
    if (std::filesystem::is_directory(path)) return "<folder>";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Gives 0 when stat fails. The mask drops the file type: 0100644 becomes 0644.
inline unsigned fileMode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Names in a folder other than the ones given (left-over temporary files).
inline std::vector<std::string> strayFiles(const std::string& dir, const std::vector<std::string>& expected) {
    // Names come in directory order, which is unspecified; an expected name that is absent goes
    // unreported.
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), n) == expected.end()) out.push_back(n);
    }
    return out;
}

// The sink holds this object's address until the destructor clears it. Clearing brings back no
// earlier sink, so captures do not nest.
struct LogCapture {
    struct Line {
        LogLevel level;
        std::string text;
    };
    std::mutex m;
    std::vector<Line> lines;
    LogCapture() {
        setSysLogSink([this](LogLevel l, const std::string& t) {
            // Lines may be logged from other threads; count() and size() take the same lock.
            std::lock_guard<std::mutex> g(m);
            lines.push_back({l, t});
        });
    }
    ~LogCapture() { setSysLogSink(nullptr); }
    size_t count(LogLevel level) {
        std::lock_guard<std::mutex> g(m);
        return size_t(std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.level == level; }));
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return lines.size();
    }
};

}  // namespace ql::test
