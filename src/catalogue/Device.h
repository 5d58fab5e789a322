// Facts about the device the application runs on: its kind (phone-like or tablet-like
// layout), its friendly name, and the device-lock status service.
#pragma once

#include <string>

namespace ql {

// User-interface idiom: 0 phone, 1 tablet; -1 when nobody has said (counts as a phone).
// The window layer sets it once it knows the screen.
int deviceIdiom();
void setDeviceIdiom(int idiom);
inline bool deviceIsTablet() { return deviceIdiom() == 1; }

// The device family word that reports, web addresses and bundle file names carry:
// "iPhone" for the phone-like layout (also before the window layer has said which),
// "iPad" for the tablet-like layout, "Unknown" for any other. It never names the machine.
std::string friendlyName();
std::string friendlyNameForIdiom(int idiom);

// The machine's user-visible name, for peers that show who is connecting: its pretty
// host name (PRETTY_HOSTNAME of /etc/machine-info), else its host name, else "Linux".
std::string deviceUserVisibleName();
// The same choice from given sources (empty text = not available); for tests.
std::string deviceUserVisibleNameFrom(const std::string& machineInfoText, const std::string& hostName);

// What kind of device this is, in words the help texts use ("Linux computer"), from the
// string table.
std::string genericModelName();
// The machine's model as its firmware names it (vendor and product, e.g. "LENOVO 20XW"),
// else "PC".
std::string deviceModelName();
// The operating system and its version (PRETTY_NAME of /etc/os-release, else the kernel's
// name and release).
std::string operatingSystemVersion();

class TouchIDAuthenticationManager {
public:
    static TouchIDAuthenticationManager& sharedTouchIDAuthenticationManager();
    bool userHasAccess() const { return true; }
    // Nothing switches the lock on, so the settings screen keeps its lock switch disabled.
    bool isDeviceLocked() const { return deviceLocked_; }

    TouchIDAuthenticationManager(const TouchIDAuthenticationManager&) = delete;
    TouchIDAuthenticationManager& operator=(const TouchIDAuthenticationManager&) = delete;

private:
    TouchIDAuthenticationManager() = default;
    bool deviceLocked_ = false;
};

}  // namespace ql
