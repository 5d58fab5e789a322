// What the catalogue uses of the settings and help screens. The settings subsystem
// registers its help manager at start-up; without one no help page is shown.
#pragma once

#include <memory>
#include <string>

namespace ql {

class HelpManager {
public:
    virtual ~HelpManager() = default;
    // Pushes the help page registered under `key`, animated, onto the navigation
    // controller of the selected tab. False when no page has that key.
    virtual bool showHelpPageForKey(const std::string& key) = 0;

    // The registered help manager, or nullptr.
    static std::shared_ptr<HelpManager> sharedHelpManager();
    static void registerShared(std::shared_ptr<HelpManager> manager);
};

}  // namespace ql
