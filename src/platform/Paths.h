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
// $XDG_STATE_HOME/quenlo (default ~/.local/state/quenlo): what one run leaves for the next.
std::string stateDir();
// The user's documents folder, as the desktop names it (XDG_DOCUMENTS_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs), else ~/Documents; followed by "/Quenlo". Files the user
// is meant to find (a server list or log that could not be mailed) go here.
std::string userFilesDir();
// The resources folder: $QUENLO_RESOURCE_DIR, else the one installed beside the binary,
// else the source tree's resources/ (compiled in).
std::string resourceDir();
// `text` with the user's home folder written as "~" wherever it begins a path ("/home/ann"
// or "/home/ann/.config" but not "/home/anna"), so that lines meant for other people's
// eyes (the mailed log) do not carry the user's name. A home of "/" is left alone. Safe on
// any thread (the account's home folder, used when HOME names none, is looked up once).
std::string withHomeAsTilde(const std::string& text);
// Creates a folder and its parents with mode 0700. Returns false on failure.
bool makeDirs(const std::string& path);
// True when `path` names a regular file (links followed).
bool isRegularFile(const std::string& path);

}  // namespace ql
