// What the test process itself holds (open descriptors, threads), for the checks that a
// session or tunnel ended with nothing of it left (and the shell commands of support/Command.h).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "support/Command.h"

namespace ql::test {

inline int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}
// Descriptors, less the one the settings store keeps on the file it last read or wrote
// (held for as long as the store lives, so that the file's number is not given to another
// file meanwhile): a session's save makes the store open it, and that is not the session's.
inline int openFds() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char target[4096];
            const ssize_t len =
                ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
            if (len > 0 && std::string(target, size_t(len)).find("/defaults.plist") != std::string::npos) continue;
            ++n;
        }
        ::closedir(d);
    }
    return n;
}
inline int threads() { return countEntries("/proc/self/task"); }
// How often each thread of this process has left the processor so far (it went to sleep,
// or was put aside), by thread id.
inline std::map<long, long> switchesByThread() {
    std::map<long, long> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
            long n = 0;
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    n += std::atol(line.c_str() + line.find(':') + 1);
            out[std::atol(e->d_name)] = n;
        }
        ::closedir(d);
    }
    return out;
}

}  // namespace ql::test
