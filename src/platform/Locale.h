// The user's language, as the desktop's locale settings give it.
#pragma once

#include <string>
#include <vector>

namespace ql {

// The preferred languages, the most preferred first, each as a language code with an
// optional region ("en", "en-GB", "pt-BR"): the entries of LANGUAGE, else the first of
// LC_ALL, LC_MESSAGES and LANG that is set. The "C" and "POSIX" locales, and no setting,
// give "en".
std::vector<std::string> preferredLanguages();

// One locale name as a language code: "de_CH.UTF-8@euro" -> "de-CH"; "" for "C",
// "POSIX" or an empty name.
std::string languageCodeFromLocaleName(const std::string& name);

}  // namespace ql
