/*
 * Keeps the interface idiom that other code sets, and works out names for the machine and its
 * system from small system files, the host name and the kernel. The machine and system lookups go
 * through fallbacks: an unreadable or empty source leads to the next one and at last to a fixed
 * word. The idiom is the one value callers can change, held in an atomic; the names are read
 * afresh on each call.
 */
#include "catalogue/Device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>

#include "platform/Strings.h"

namespace ql {

namespace {
std::atomic<int> g_idiom{-1};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Value of PRETTY_HOSTNAME= in a machine-info text (shell-style, optionally quoted).
std::string prettyHostName(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::string result;
    while (std::getline(in, line)) {
        line = trim(line);
        const std::string key = "PRETTY_HOSTNAME=";
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string v = line.substr(key.size());
        // The length test keeps a lone quote character from counting as both the opening and the
        // closing one.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            char q = v.front();
            v = v.substr(1, v.size() - 2);
            if (q == '"') {
                std::string un;
                for (size_t i = 0; i < v.size(); ++i) {
                    // A backslash is dropped and the character after it kept, so \" gives a plain
                    // quote; a backslash at the very end stays. Text in single quotes is left as
                    // it is.
                    if (v[i] == '\\' && i + 1 < v.size()) ++i;
                    un += v[i];
                }
                v = un;
            }
        }
        // There is no early return, so when the key occurs more than once the last line wins, even
        // if its value is empty.
        result = trim(v);
    }
    return result;
}
}  // namespace

int deviceIdiom() { return g_idiom.load(); }
void setDeviceIdiom(int idiom) { g_idiom = idiom; }

std::string friendlyNameForIdiom(int idiom) {
    switch (idiom) {
        case -1:
        case 0: return "iPhone";
        case 1: return "iPad";
        default: return "Unknown";
    }
}

std::string friendlyName() { return friendlyNameForIdiom(deviceIdiom()); }

std::string deviceUserVisibleNameFrom(const std::string& machineInfoText, const std::string& hostName) {
    std::string pretty = prettyHostName(machineInfoText);
    if (!pretty.empty()) return pretty;
    std::string host = trim(hostName);
    if (!host.empty()) return host;
    return "Linux";
}

std::string deviceUserVisibleName() {
    std::string info;
    {
        std::ifstream in("/etc/machine-info");
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            info = ss.str();
        }
    }
    char host[HOST_NAME_MAX + 1] = {};
    // The call gets one byte less than the zero-filled buffer holds, so the text stays terminated.
    // On failure the name becomes empty and the choice falls to "Linux".
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    return deviceUserVisibleNameFrom(info, host);
}

namespace {

// The first line of a small system file, trimmed; "" when unreadable.
std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    line = trim(line);
    return line.size() > 128 ? line.substr(0, 128) : line;
}

}  // namespace

std::string genericModelName() { return L("GENERIC_MODEL_NAME"); }

std::string deviceModelName() {
    std::string vendor = firstLine("/sys/class/dmi/id/sys_vendor");
    std::string product = firstLine("/sys/class/dmi/id/product_name");
    std::string model = vendor.empty() ? product : product.empty() ? vendor : vendor + " " + product;
    return model.empty() ? "PC" : model;
}

std::string operatingSystemVersion() {
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        const std::string key = "PRETTY_NAME=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = trim(line.substr(key.size()));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        // The first value that is not empty wins, cut to 128 bytes; an empty one lets the search
        // go on, and without any the kernel's answer is used.
        if (!v.empty()) return v.size() > 128 ? v.substr(0, 128) : v;
    }
    utsname u{};
    if (uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
    return "Linux";
}

TouchIDAuthenticationManager& TouchIDAuthenticationManager::sharedTouchIDAuthenticationManager() {
    static TouchIDAuthenticationManager* instance = new TouchIDAuthenticationManager();
    return *instance;
}

}  // namespace ql
