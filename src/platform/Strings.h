// The string tables: every resources/strings/en/*.strings file, in the
// "KEY" = "text"; format with /* comments */. A missing key shows the key itself.
#pragma once

#include <map>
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
// left formats as "" and never reads past the arguments given. Numeric conversions
// format a numeric text as the number (flags, width and precision as printf, widths
// capped at 512) and show any other text as it stands; an unknown conversion (%n too) is
// shown as written.
std::string formatString(const std::string& format, const std::vector<std::string>& args);

// Loads (or reloads) the tables from a folder; the default is resourceDir()/strings/en.
// Every *.strings file in it is read, in name order; problems are logged.
void loadStringTables(const std::string& dir = "");

// Parses the text of one table into `out` (quoted or bare keys and texts, escapes \n \t
// \" \\ \Uxxxx, comments). Returns false on a syntax error, with one "line N: ..."
// entry per problem in *errors; entries around a bad one are still read.
bool parseStringsText(const std::string& text, std::map<std::string, std::string>& out,
                      std::vector<std::string>* errors = nullptr);

}  // namespace ql
