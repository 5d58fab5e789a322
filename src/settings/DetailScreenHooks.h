// What the detail screens use of their neighbours, each filled in at start-up by the part
// that provides it: the screens of other settings pages, the VNC probe, what the RDP layer
// enforces, and the session manager's connect. Anything left empty is skipped: its row is
// not shown, a discovered computer is not probed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "catalogue/ServerInfo.h"

namespace ql {

class ServerViewGenericDetailController;
class ScreenshotApi;
class ScreenshotApiProtocol;
using DetailScreenRef = std::shared_ptr<ServerViewGenericDetailController>;

// A running probe of a computer's VNC greeting (its results, valid once it has reported).
class ServerProbe {
public:
    virtual ~ServerProbe() = default;
    virtual bool didSucceed() const = 0;
    // The computer type the greeting suggests; -1 when it says nothing.
    virtual int osType() const = 0;
    // The Apple login (security type 30) was offered.
    virtual bool supportsDHAuthentication() const = 0;
    virtual bool isLion() const = 0;
};

struct DetailScreenHooks {
    // Starts a probe of host:port on the main thread; `didComplete` runs there, with the
    // probe, each time the probe reports. Destroying the probe stops it.
    std::function<std::unique_ptr<ServerProbe>(const std::string& host, int port,
                                               std::function<void(ServerProbe&)> didComplete)>
        makeProbe;
    // New screens of the other settings pages (the server page gives them its record).
    std::function<DetailScreenRef()> makeAdvancedController;  // session options
    std::function<DetailScreenRef()> makeRdpPreferences;      // RDP settings
    std::function<DetailScreenRef()> makeRdpGateway;          // RD gateway
    // A screenshot upload that reports to `delegate` (not owned); destroying it silences it.
    std::function<std::unique_ptr<ScreenshotApi>(ScreenshotApiProtocol* delegate)> makeScreenshotApi;
    // Whether the RDP layer insists on an encrypted connection to this computer.
    std::function<bool(const ServerInfo&)> rdpEnforcesEncryption;
    // Starts a session with the record; empty: the shared session manager's connect.
    std::function<void(const ServerInfoRef&)> connectToServer;
};

void setDetailScreenHooks(DetailScreenHooks hooks);
const DetailScreenHooks& detailScreenHooks();

// How long the server page waits for a probe's answer before it gives up.
inline constexpr double kServerProbeTimeout = 5.0;

}  // namespace ql
