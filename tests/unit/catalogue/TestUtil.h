// Small helpers of the catalogue tests: temporary folders and files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Value.h"

namespace ql::test {

// Owns a freshly made folder for the lifetime of the object: whatever a test puts there goes away
// with it, so objects that use files inside should be declared after it.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
        // writable buffer; path_ is set only when the folder was really made.
        std::string tmpl = (std::filesystem::temp_directory_path() / "quenlo-cat-XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        if (p) path_ = p;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, as an exception
        // leaving a destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeBytes(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points the standard stores at a private folder before any test runs, so no test can
// touch the real home folder.
inline const bool kIsolatedHome = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlo-home-XXXXXX").string();
    if (char* p = mkdtemp(tmpl.data())) {
        setenv("XDG_CONFIG_HOME", (std::string(p) + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (std::string(p) + "/data").c_str(), 1);
        setenv("HOME", p, 1);
    }
    return true;
}();

// Two lowercase digits per byte, high half first, so 0x5a gives "5a"; the crypt tests pass this
// form to openssl as key and IV.
inline std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace ql::test
