// What the test process itself holds (open descriptors, threads), for the checks that a
// session or tunnel ended with nothing of it left, and the output of a shell command.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <string>

namespace ql::test {

inline int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}
inline int openFds() { return countEntries("/proc/self/fd"); }
inline int threads() { return countEntries("/proc/self/task"); }

// The whole output of a shell command.
inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The output of a shell command, trailing blanks removed.
inline std::string commandOutput(const std::string& cmd) {
    std::string out = run(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace ql::test
