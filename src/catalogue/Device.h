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

// The name reports and web addresses carry for this device: the machine's pretty host
// name (PRETTY_HOSTNAME of /etc/machine-info), else its host name, else "Linux".
std::string friendlyName();
// The same choice from given sources (empty text = not available); for tests.
std::string friendlyNameFrom(const std::string& machineInfoText, const std::string& hostName);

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
