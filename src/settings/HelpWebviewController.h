// Help that lives on the maker's web site: one section of the web help, opened in the
// desktop's browser (this platform has no web view to embed). The address is the help
// host (the "helpURL" setting, by default the maker's web site; HTTPS only) with the path
// "/help/index" and the query "sec" set to the section.
#pragma once

#include <string>

namespace ql {

class HelpWebviewController {
public:
    static constexpr const char* kHelpURLKey = "helpURL";

    // The address of a section; an empty section is "main".
    static std::string urlForSection(const std::string& section);
    // Opens the section in the browser. False (with the address in an alert, so that the
    // user can open it by hand) when no browser could be started.
    static bool openSection(const std::string& section);
};

// Opens a web address of the maker in the browser; on failure an alert shows the address.
bool openWebPage(const std::string& url);

}  // namespace ql
