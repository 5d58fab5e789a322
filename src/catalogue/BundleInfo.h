// What the application says about itself: its name and version, as the about boxes and
// the support mails show them.
#pragma once

#include <string>

namespace ql {

struct BundleInfo {
    // "Quenlo".
    static std::string displayName();
    // The release, e.g. "0.1" (the project's version).
    static std::string shortVersion();
    // The build: the catalogue's data version.
    static std::string version();
};

}  // namespace ql
