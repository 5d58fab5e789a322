/*
 * Works out the user's languages, in order of preference, from the locale environment variables.
 */
#include "platform/Locale.h"

#include <algorithm>
#include <cstdlib>

namespace ql {

// Cuts the encoding and modifier, so "de_DE.UTF-8" gives "de-DE"; "C.UTF-8" gives an empty string,
// meaning no language chosen.
std::string languageCodeFromLocaleName(const std::string& name) {
    std::string s = name.substr(0, name.find_first_of(".@"));
    if (s == "C" || s == "POSIX") return "";
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> out;
    // LANGUAGE is a list ("de:en"); it counts only when a locale is chosen at all.
    auto get = [](const char* var) {
        const char* v = std::getenv(var);
        return std::string(v ? v : "");
    };
    std::string locale;
    // The first non-empty variable decides, even if it names no language: LC_ALL=C with LANG=de_DE
    // gives "en".
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = get(var);
        if (!locale.empty()) break;
    }
    std::string list = get("LANGUAGE");
    if (!list.empty() && !languageCodeFromLocaleName(locale).empty()) {
        size_t pos = 0;
        // Empty and repeated entries are skipped. At the last entry end is the list's size, so pos
        // passes it and the loop ends.
        while (pos <= list.size()) {
            size_t end = list.find(':', pos);
            if (end == std::string::npos) end = list.size();
            std::string code = languageCodeFromLocaleName(list.substr(pos, end - pos));
            if (!code.empty() && std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
            pos = end + 1;
        }
    }
    // Keeps the result from ever being empty.
    if (out.empty()) {
        std::string code = languageCodeFromLocaleName(locale);
        out.push_back(code.empty() ? "en" : code);
    }
    return out;
}

}  // namespace ql
