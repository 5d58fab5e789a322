// Where the application keeps its files.
#pragma once

#include <string>

namespace ql {

// $XDG_CONFIG_HOME/quenlo (default ~/.config/quenlo): the defaults store.
std::string configDir();
// $XDG_DATA_HOME/quenlo (default ~/.local/share/quenlo): the keychain file and other data.
std::string dataDir();
// $XDG_CACHE_HOME/quenlo (default ~/.cache/quenlo): files that may be deleted at any time.
std::string cacheDir();
// The resources folder: $QUENLO_RESOURCE_DIR, else the one installed beside the binary,
// else the source tree's resources/ (compiled in).
std::string resourceDir();
// Creates a folder and its parents with mode 0700. Returns false on failure.
bool makeDirs(const std::string& path);
// True when `path` names a regular file (links followed).
bool isRegularFile(const std::string& path);

}  // namespace ql
