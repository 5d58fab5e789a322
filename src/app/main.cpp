// quenlo: the remote-desktop client. Without arguments it opens the window with the tab
// bar of saved and discovered computers. Given a launch URL of the application's own
// scheme it opens that session; given an exported server list (a path or a file: URL) it
// offers to import it:
//     quenlo 'quenlo://host:5900?forceConnection=1'
//     quenlo ~/Downloads/QuenloServers.qlz
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "account/manager/AccountRegistration.h"
#include "account/screens/JingleLoginView.h"
#include "catalogue/Device.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "shell/PalmdeckAppDelegate.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/SecretService.h"
#include "platform/SingleInstance.h"
#include "platform/SessionBus.h"
#include "platform/Strings.h"
#include "platform/TerminationSignals.h"
#include "platform/sdl/SdlDisplay.h"
#include "platform/ui/UI.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "session/LaunchURL.h"
#include "settings/SettingsRegistration.h"

namespace {

int usage(FILE* to) {
    std::fprintf(to, "%s\n", ql::L("USAGE").c_str());
    std::fprintf(to,
                 "  --size WIDTHxHEIGHT  the window's size, e.g. --size 1280x800 (without it 1024x768,\n"
                 "                       or less where the desktop has less room)\n"
                 "  query keys: vncPassword, name, port, computerType, forceConnection, temporary,\n"
                 "              savePassword, sshEnabled, sshHost, sshUsername, sshPassword, bonjourID\n"
                 "  The session uses only what the URL carries. It starts at once for a computer\n"
                 "  of the same name in the catalogue, or with forceConnection=1.\n"
                 "  FILE: a server list exported by Quenlo (QuenloServers.qlz) to import.\n");
    return to == stderr ? 2 : 0;
}

bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// The window needs a display server. SDL would otherwise fall back to drivers that show
// nothing (or take over the console) and keep running with no window at all. Setting
// SDL_VIDEODRIVER chooses a driver on purpose (the tests' dummy driver, a kiosk's kmsdrm).
bool driverChosenByUser() { return envSet("SDL_VIDEODRIVER"); }

// A plain path becomes a file URL the delegate understands; anything else stays.
std::string argumentAsURL(const std::string& a) {
    if (a.find("://") != std::string::npos || a.rfind("file:", 0) == 0) return a;
    if (a.empty()) return a;
    if (a[0] == '/') return a;
    char* abs = ::realpath(a.c_str(), nullptr);
    if (!abs) return a;  // not a file: left for the launch-URL reader to refuse
    std::string out = abs;
    std::free(abs);
    return out;
}

// A launch URL may carry passwords, and /proc/PID/cmdline shows the arguments to every
// user of the machine: they are copied and wiped before anything else happens. Options
// (which carry no secret) stay visible in the process list.
std::vector<std::string> takeArguments(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool optionValue = false;
    for (int i = 1; i < argc; ++i) {
        const bool option = !optionValue && argv[i][0] == '-';
        if (!option && !optionValue) std::memset(argv[i], 0, std::strlen(argv[i]));
        optionValue = option && std::strcmp(argv[i], "--size") == 0;
    }
    return args;
}

// How long a second quenlo waits for the running one to take what it hands over, and the
// longest the running one lets a sender wait: SingleInstance::kHandOverTimeout, unless
// QUENLO_HANDOVER_SECONDS gives a number of seconds (more than 0, at most a day). The tests
// that drive the application from outside set it beyond their own time, so that a running
// one slowed down by a loaded machine still takes what a second one hands it.
double handOverSeconds() {
    const char* v = std::getenv("QUENLO_HANDOVER_SECONDS");
    if (!v || !*v) return ql::SingleInstance::kHandOverTimeout;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    if (*end != '\0' || !std::isfinite(s) || s <= 0 || s > 86400) return ql::SingleInstance::kHandOverTimeout;
    return s;
}

// Decrypted passwords live in this process's memory: no core file may carry them off, and
// no other process of the user may read that memory (ptrace, /proc/PID/mem).
void protectMemory() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none {};
    if (::getrlimit(RLIMIT_CORE, &none) == 0) {
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &none);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = takeArguments(argc, argv);
    protectMemory();
    // No session bus: no library may start one of its own (with a keyring daemon on it)
    // that would outlive the application.
    ql::secretservice::preventBusAutolaunch();
    std::signal(SIGPIPE, SIG_IGN);
    ql::RunLoop::current().makeMain();
    // The log keeps everything for the help screens; the console gets only what this
    // function prints for the user.
    ql::Logger::sharedLogger().setConsoleEnabled(false);
    ql::Logger::sharedLogger().installAsSysLogSink();
    ql::loadStringTables();

    std::string url;
    ql::SdlDisplayOptions options;
    options.onDesktop = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") return usage(stdout);
        if (a == "--size" && i + 1 < args.size()) {
            int w = 0, h = 0;
            if (std::sscanf(args[++i].c_str(), "%dx%d", &w, &h) == 2 && w >= 200 && h >= 150 && w <= 16384 &&
                h <= 16384) {
                options.windowSize = ql::Size(w, h);
                options.sizeAsked = true;
                continue;
            }
            std::fprintf(stderr, "quenlo: --size wants WIDTHxHEIGHT, for example 1280x800\n");
            return 2;
        }
        if (url.empty() && a.rfind("-", 0) != 0) {
            url = argumentAsURL(a);
            continue;
        }
        return usage(stderr);
    }
    bool isFile = !ql::filePathFromURL(url).empty();
    if (!url.empty() && !isFile) {
        std::string why;
        if (!ql::parseLaunchURL(url, &why)) {
            std::fprintf(stderr, "quenlo: %s\n", why.c_str());
            return usage(stderr);
        }
    }

    // One Quenlo per catalogue: a second one hands its link or file (or, without one, only
    // the wish to see the window) to the one running, and ends.
    const std::string store = ql::configDir() + "/defaults.plist";
    ql::SingleInstance instance(store);
    ql::SdlDisplay* shownOn = nullptr;
    {
        const double handOver = handOverSeconds();
        instance.setHandOverTimeout(handOver);
        std::string why;
        switch (instance.claimOrHandOver(url, &why, handOver)) {
            case ql::SingleInstance::Role::HandedOver: return 0;
            case ql::SingleInstance::Role::Failed:
                std::fprintf(stderr, "quenlo: %s.\n", why.c_str());
                return 1;
            case ql::SingleInstance::Role::Alone:
                std::fprintf(stderr, "quenlo: %s; links and files opened meanwhile start another Quenlo.\n",
                             why.c_str());
                break;
            case ql::SingleInstance::Role::Primary: {
                // What arrives is checked as this process checks its own arguments; it is
                // taken by the main loop once the window is up, and the sender hears
                // whether it was.
                auto check = [](const std::string& m) {
                    return m.empty() || !ql::filePathFromURL(m).empty() || ql::parseLaunchURL(m).has_value();
                };
                auto open = [&shownOn](const std::string& m) {
                    auto* delegate = ql::PalmdeckAppDelegate::shared();
                    if (!delegate) return false;
                    if (shownOn) shownOn->raiseWindow();
                    return m.empty() || delegate->openHandedOverURL(m);
                };
                if (!instance.listen(ql::RunLoop::main(), check, open, &why))
                    std::fprintf(stderr, "quenlo: %s; links and files opened meanwhile start another Quenlo.\n",
                                 why.c_str());
                break;
            }
        }
    }

    if (!driverChosenByUser() && !envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "quenlo: no display to open a window on: neither DISPLAY nor WAYLAND_DISPLAY is set.\n"
                     "Start Quenlo from a desktop session (or set DISPLAY).\n");
        return 1;
    }

    // SIGINT, SIGTERM and SIGHUP end the main loop (through a thread that sleeps until one
    // comes), and the application ends as when its window closes.
    ql::watchTerminationSignals([](int) { ql::RunLoop::main().stop(); });

    // SDL and the keyring use the desktop's session bus; where there is none, they start none.
    ql::useOnlyTheDesktopsSessionBus();

    // The catalogue's defaults are a tablet's (a desktop's screen holds a whole remote
    // screen, so a session starts with all of it in view); the window is laid out as a
    // phone's while it is narrow and as a tablet's while it is wide.
    ql::setDeviceIdiom(1);
    ql::SdlDisplay display;
    std::string error;
    if (!display.start(options, &error)) {
        std::fprintf(stderr, "quenlo: cannot open a window: %s\n", error.c_str());
        return 1;
    }
    std::string driver = ql::SdlDisplay::videoDriver();
    if (!driverChosenByUser() && driver != "x11" && driver != "wayland") {
        std::fprintf(stderr, "quenlo: cannot open a window: no X11 or Wayland display could be reached.\n");
        display.stop();
        return 1;
    }
    ql::Application::shared().setIdiomFollowsScreenWidth(true);
    shownOn = &display;
    display.attachToRunLoop(ql::RunLoop::main());
    display.setQuitHandler([] { ql::RunLoop::main().stop(); });
    ql::VNCView::registerFactory();
    ql::registerSettingsServices();
    // The account's managers are registered before the catalogue is made: it takes the
    // account manager and the wake component at its creation.
    ql::account::registerAccountServices();
    // The account tab lays the sign-in form over its list while the account is signed out.
    ql::registerAccountScreens();

    std::optional<ql::PalmdeckApplication> application(std::in_place);
    std::optional<ql::PalmdeckAppDelegate> delegate(std::in_place);
    // The end of the application, the same whatever ends it: the window closed, a signal,
    // the display server gone. What is being typed is kept as leaving its field keeps it,
    // sessions end, what waits is kept for the next start, and the catalogue is on disk
    // before the process ends. Nothing here draws or asks anything of the window.
    bool ended = false;
    auto end = [&] {
        if (ended) return;
        ended = true;
        // What is handed over from now on goes to the next Quenlo to start.
        instance.stopListening();

        ql::Application::shared().willTerminate();
        ql::ConnectionManager::sharedManager().shutdown();
        if (auto cc = ql::ConnectionManager::sharedManager().connectionController()) cc->stopLookingForBonjourServers();
        ql::AlertView::dismissAll();
        // A keyring prompt still open is given up: what was to go to the keyring goes to
        // the file, and the last save is not held up by a window nobody answers.
        ql::secretservice::cancelPending();
        // Passwords that could not be sealed yet are, now that the key cannot wait on a prompt.
        ql::ServerManager::sharedManager().sealWaitingPasswords();
        ql::ServerManager::sharedManager().waitUntilSaved();
        // (The delegate waits until the links it keeps are kept.)
        delegate.reset();
        application.reset();
        ql::Application::shared().reset();
        shownOn = nullptr;
    };
    // The X server gone (a logout, a restart of the display server): the application ends
    // there and then, without its window, as when the window closes; it has lost nothing.
    display.setDisplayLostHandler([&] {
        end();
        std::exit(0);
    });

    // What was handed over and not yet opened when the window closes waits there for the
    // next start (this one takes what the last one left).
    delegate->setKeptURLsFile(ql::stateDir() + "/waiting-" + ql::SingleInstance::nameFor(store) + ".plist");
    // Mails whose outcome was not told when the window closed are told at the next start.
    delegate->setMailNoticesFile(ql::stateDir() + "/untold-mail-" + ql::SingleInstance::nameFor(store) + ".plist");
    // So are names typed for a computer and refused as the window closed.
    delegate->setRefusedNamesFile(ql::stateDir() + "/refused-names-" + ql::SingleInstance::nameFor(store) + ".plist");
    delegate->applicationDidFinishLaunching();
    if (!url.empty()) delegate->openURL(url);
    ql::Application::shared().setApplicationState(ql::ApplicationState::Active);
    ql::RunLoop::main().run();
    end();
    display.detachFromRunLoop(ql::RunLoop::main());
    display.stop();
    return 0;
}
