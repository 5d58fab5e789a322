// The string tables: every resources/strings/en/*.strings file, in the
// "KEY" = "text"; format with /* comments */. A missing key shows the key itself.
#pragma once

#include <string>
#include <vector>

namespace ql {

// Looks up a text key; when missing returns `fallback`, or the key itself when the
// fallback is empty.
std::string localizedString(const std::string& key, const std::string& fallback = "");
// Shorthand.
inline std::string L(const std::string& key) { return localizedString(key); }

// Formats a looked-up text with %@, %d, %i, %u, %ld, %lu, %s, %f, %.Nf, %x, %%, and
// positional %1$@ forms. Every argument is passed as text; a conversion with no argument
// left formats as "" and never reads past the arguments given.
std::string formatString(const std::string& format, const std::vector<std::string>& args);

// Loads (or reloads) the tables from a folder; the default is resourceDir()/strings/en.
void loadStringTables(const std::string& dir = "");

}  // namespace ql
