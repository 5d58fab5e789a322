#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifndef QUENLO_RESOURCE_DIR
#define QUENLO_RESOURCE_DIR ""
#endif

namespace ql {

namespace {

// The home folder of the account, looked up once: the lookup is not safe on several
// threads at once, and the log asks on every line from several threads.
const std::string& accountHomeDir() {
    static const std::string home = [] {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir && pw.pw_dir[0])
            return std::string(pw.pw_dir);
        return std::string();
    }();
    return home;
}

// The user's home folder, or "" when neither HOME nor the account names one.
std::string knownHomeDir() {
    const char* h = std::getenv("HOME");
    if (h && h[0] == '/') return h;
    return accountHomeDir();
}

std::string homeDir() {
    std::string home = knownHomeDir();
    return home.empty() ? "/tmp" : home;
}

// An XDG base folder: the variable when it holds an absolute path (relative values are
// to be ignored), else the fallback under the home folder.
std::string xdgDir(const char* var, const char* homeRelative) {
    const char* v = std::getenv(var);
    if (v && v[0] == '/') return v;
    return homeDir() + "/" + homeRelative;
}

bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string exeDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, size_t(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

}  // namespace

std::string withHomeAsTilde(const std::string& text) {
    std::string home = knownHomeDir();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home.size() <= 1 || text.find(home) == std::string::npos) return text;
    // A character that may belong to a path name: the home folder counts only where
    // neither side of it continues a name.
    auto nameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; };
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(home); at != std::string::npos; at = text.find(home, at + 1)) {
        size_t end = at + home.size();
        bool startsPath = at == 0 || (!nameChar(text[at - 1]) && text[at - 1] != '/');
        bool endsName = end == text.size() || !nameChar(text[end]);
        if (at < from || !startsPath || !endsName) continue;
        out.append(text, from, at - from);
        out += '~';
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string configDir() { return xdgDir("XDG_CONFIG_HOME", ".config") + "/quenlo"; }

std::string dataDir() { return xdgDir("XDG_DATA_HOME", ".local/share") + "/quenlo"; }

std::string cacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache") + "/quenlo"; }

std::string stateDir() { return xdgDir("XDG_STATE_HOME", ".local/state") + "/quenlo"; }

std::string userFilesDir() {
    // user-dirs.dirs lines read XDG_DOCUMENTS_DIR="$HOME/Documents" (absolute paths too).
    std::string docs;
    std::ifstream in(xdgDir("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
    for (std::string line; std::getline(in, line);) {
        const std::string key = "XDG_DOCUMENTS_DIR=\"";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        if (v.empty() || v.back() != '"') continue;
        v.pop_back();
        if (v.rfind("$HOME", 0) == 0) v = homeDir() + v.substr(5);
        // The desktop's own rule: a folder that is the home folder itself means none.
        if (v.empty() || v[0] != '/' || v.find("..") != std::string::npos || v == homeDir() || v == homeDir() + "/")
            continue;
        docs = v;
    }
    if (docs.empty()) docs = homeDir() + "/Documents";
    return docs + "/Quenlo";
}

std::string resourceDir() {
    const char* env = std::getenv("QUENLO_RESOURCE_DIR");
    if (env && env[0]) return env;
    std::string exe = exeDir();
    if (!exe.empty()) {
        for (const char* rel : {"/../share/quenlo/resources", "/resources"}) {
            std::string p = exe + rel;
            if (isDir(p)) return p;
        }
    }
    return QUENLO_RESOURCE_DIR;
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    if (isDir(path)) return true;
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    if (isDir(path)) return true;
    errno = ENOTDIR;
    return false;
}

}  // namespace ql
