// Names typed for saved computers that the catalogue refused (another saved computer has
// the name) while the application was ending, when no alert could be seen. The computer
// kept its name; the next start tells the user which name was not kept, for which
// computer and why, one alert for each, and forgets one only once its alert is answered:
// an alert the application ended over comes again at the start after.
//
// They live in one small property-list file of mode 0600 in the user's state folder, read
// and written on the main thread.
#pragma once

#include <string>
#include <vector>

#include "catalogue/SettingsServices.h"

namespace ql {

class RefusedNames {
public:
    // What the file may hold at most: the oldest go first, and a longer text is cut.
    static constexpr size_t kMaxEntries = 64;
    static constexpr size_t kMaxFileSize = 256 * 1024;
    static constexpr size_t kMaxTextSize = 1024;

    explicit RefusedNames(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Adds one after what the file holds. False (and logged) when the file could not be
    // written.
    bool remember(const RefusedRename& refused) const;
    // What the file holds, oldest first: only whole, well-formed entries.
    std::vector<RefusedRename> remembered() const;
    // Takes one (the first like it) out of the file; the file goes with the last.
    void forget(const RefusedRename& refused) const;
    // Shows an alert for each remembered one; each is forgotten when its alert is answered.
    void show() const;
    // The alert's message for one.
    static std::string message(const RefusedRename& refused);

private:
    std::string path_;
};

}  // namespace ql
