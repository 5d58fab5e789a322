// quenlo: starts the application. Given a launch URL of the application's own scheme it
// opens that session in a window:
//     quenlo 'quenlo://host:5900?forceConnection=1'
// The server list shell is not part of this build yet: without a URL the program prints how
// to use it; when a session ends the window shows a short notice and closing it quits.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/sdl/SdlDisplay.h"
#include "platform/ui/UI.h"
#include "screen/ExternalScreenManager.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "session/LaunchURL.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// Stands in for the server list until the tab-bar shell exists: a line of text saying what
// happened last.
class ServerListStandIn : public ql::ViewController {
public:
    void loadView() override {
        auto v = std::make_shared<ql::View>(ql::Screen::mainScreen()->bounds());
        v->setBackgroundColor(ql::Color::white(0.15));
        label_ = std::make_shared<ql::Label>(ql::Rect(20, 20, v->bounds().width() - 40, 80));
        label_->setTextColor(ql::Color::whiteColor());
        label_->setNumberOfLines(3);
        label_->setAutoresizingMask(ql::kAutoresizingFlexibleWidth);
        label_->setText(text_);
        v->addSubview(label_);
        setView(v);
    }
    void setText(const std::string& t) {
        text_ = t;
        if (label_) label_->setText(t);
    }

private:
    std::shared_ptr<ql::Label> label_;
    std::string text_;
};

int usage(FILE* to) {
    std::fprintf(to, "%s\n", ql::L("USAGE").c_str());
    std::fprintf(to,
                 "  query keys: vncPassword, name, port, computerType, forceConnection, temporary,\n"
                 "              savePassword, sshEnabled, sshHost, sshUsername, sshPassword, bonjourID\n"
                 "  A saved computer is used when the address and port match it; any other address\n"
                 "  needs forceConnection=1.\n");
    return to == stderr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ql::RunLoop::current().makeMain();
    ql::loadStringTables();

    std::string url;
    ql::SdlDisplayOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") return usage(stdout);
        if (a == "--size" && i + 1 < argc) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) == 2 && w >= 200 && h >= 150 && w <= 16384 && h <= 16384)
                options.windowSize = ql::Size(w, h);
            continue;
        }
        if (url.empty() && a.rfind("-", 0) != 0) {
            url = a;
            continue;
        }
        return usage(stderr);
    }
    if (url.empty() || !ql::parseLaunchURL(url)) return usage(stderr);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    ql::ServerManager::sharedManager();
    ql::SdlDisplay display;
    std::string error;
    if (!display.start(options, &error)) {
        std::fprintf(stderr, "quenlo: cannot open a window: %s\n", error.c_str());
        return 1;
    }
    display.attachToRunLoop(ql::RunLoop::main());
    display.setQuitHandler([] { ql::RunLoop::main().stop(); });
    ql::ExternalScreenManager::sharedExternalScreenManager().initAndDetectScreens();
    ql::VNCView::registerFactory();

    auto window = std::make_shared<ql::Window>(ql::Screen::mainScreen()->bounds());
    window->setAutoresizingMask(ql::kAutoresizingFlexibleWidth | ql::kAutoresizingFlexibleHeight);
    auto list = std::make_shared<ServerListStandIn>();
    window->setRootViewController(list);
    window->makeKeyAndVisible();

    std::string pending = url;
    ql::SessionAppHooks hooks;
    hooks.window = [&window] { return window.get(); };
    hooks.serverListController = [&list] { return list; };
    hooks.launchURL = [&pending] { return pending; };
    hooks.clearLaunchURL = [&pending] { pending.clear(); };
    hooks.showServerSettingsView = [&list](ql::ServerSettingsPage page, const ql::ServerInfoRef& s) {
        // The settings screens come later; say what the record lacks.
        const char* what = page == ql::ServerSettingsPage::Password     ? "a password"
                           : page == ql::ServerSettingsPage::Encryption ? "its SSH settings"
                           : page == ql::ServerSettingsPage::Address    ? "an address"
                           : page == ql::ServerSettingsPage::RdpGateway ? "its gateway settings"
                                                                        : "to be saved first (or forceConnection=1)";
        std::string text = "“" + (s ? s->name() : std::string()) + "” needs " + what + ".";
        std::fprintf(stderr, "quenlo: %s\n", text.c_str());
        list->setText(text);
    };
    hooks.sessionDidEnd = [&list] { list->setText("The session has ended. Close the window to quit."); };
    ql::setSessionAppHooks(hooks);

    auto stopTimer = ql::RunLoop::main().addTimer(0.1, true, [](ql::Timer&) {
        if (gStop) ql::RunLoop::main().stop();
    });
    ql::ConnectionManager::sharedManager().connectionController()->applicationDidBecomeActive();
    ql::RunLoop::main().run();

    stopTimer->invalidate();
    ql::ConnectionManager::sharedManager().shutdown();
    ql::AlertView::dismissAll();
    ql::ServerManager::sharedManager().waitUntilSaved();
    ql::setSessionAppHooks({});
    window.reset();
    display.detachFromRunLoop(ql::RunLoop::main());
    display.stop();
    return 0;
}
