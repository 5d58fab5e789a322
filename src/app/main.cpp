// quenlo: starts the application: a window with the saved computers; given a launch URL of
// the application's own scheme it opens that session at once:
//     quenlo 'quenlo://host:5900?forceConnection=1'
// When a session ends the list comes back; closing the window quits.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "catalogue/Device.h"
#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/sdl/SdlDisplay.h"
#include "platform/ui/UI.h"
#include "screen/ExternalScreenManager.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "session/LaunchURL.h"
#include "settings/SettingsRegistration.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// Stands in for the server tabs until the tab-bar shell exists: the saved computers in one
// list (a tap connects) under a line of text saying what happened last.
class ServerListStandIn : public ql::ViewController, public ql::TableViewDataSource, public ql::TableViewDelegate {
public:
    void loadView() override {
        auto v = std::make_shared<ql::View>(ql::Screen::mainScreen()->bounds());
        v->setBackgroundColor(ql::Color::white(0.15));
        label_ = std::make_shared<ql::Label>(ql::Rect(20, 10, v->bounds().width() - 40, 60));
        label_->setTextColor(ql::Color::whiteColor());
        label_->setNumberOfLines(2);
        label_->setAutoresizingMask(ql::kAutoresizingFlexibleWidth);
        label_->setText(text_);
        v->addSubview(label_);
        table_ = std::make_shared<ql::TableView>(ql::Rect(0, 80, v->bounds().width(), v->bounds().height() - 80));
        table_->setAutoresizingMask(ql::kAutoresizingFlexibleWidth | ql::kAutoresizingFlexibleHeight);
        table_->setDataSource(this);
        table_->setDelegate(this);
        v->addSubview(table_);
        setView(v);
    }
    void viewWillAppear(bool) override {
        if (table_) table_->reloadData();
    }
    void setText(const std::string& t) {
        text_ = t;
        if (label_) label_->setText(t);
    }

    int numberOfRows(ql::TableView&, int) override {
        return int(ql::ServerManager::sharedManager().manualServerList().size());
    }
    ql::TableViewCellRef cellForRow(ql::TableView&, const ql::IndexPath& ip) override {
        auto cell = std::make_shared<ql::TableViewCell>(ql::TableViewCellStyle::Subtitle, "server");
        const auto& list = ql::ServerManager::sharedManager().manualServerList();
        if (ip.row >= 0 && size_t(ip.row) < list.size()) {
            const auto& s = list[size_t(ip.row)];
            cell->textLabel()->setText(s->name());
            if (auto d = cell->detailTextLabel()) d->setText(s->address() + ":" + std::to_string(s->port()));
        }
        return cell;
    }
    void didSelectRow(ql::TableView& t, const ql::IndexPath& ip) override {
        t.deselectRow(ip, false);
        const auto& list = ql::ServerManager::sharedManager().manualServerList();
        if (ip.row < 0 || size_t(ip.row) >= list.size()) return;
        auto s = list[size_t(ip.row)];
        // On the next turn, as the server tabs do.
        ql::RunLoop::main().perform([s] { ql::ConnectionManager::sharedManager().connectToServer(s); });
    }

private:
    std::shared_ptr<ql::Label> label_;
    std::shared_ptr<ql::TableView> table_;
    std::string text_ = "Saved computers (open another one with a quenlo:// launch URL):";
};

int usage(FILE* to) {
    std::fprintf(to, "%s\n", ql::L("USAGE").c_str());
    std::fprintf(to,
                 "  --size WIDTHxHEIGHT  the window's size, e.g. --size 1280x800\n"
                 "  query keys: vncPassword, name, port, computerType, forceConnection, temporary,\n"
                 "              savePassword, sshEnabled, sshHost, sshUsername, sshPassword, bonjourID\n"
                 "  The session uses only what the URL carries. It starts at once for a computer\n"
                 "  of the same name in the catalogue, or with forceConnection=1.\n");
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
            // A launch URL may carry passwords: keep them out of the process list.
            std::memset(argv[i], 0, std::strlen(argv[i]));
            continue;
        }
        return usage(stderr);
    }
    if (!url.empty()) {
        std::string why;
        if (!ql::parseLaunchURL(url, &why)) {
            std::fprintf(stderr, "quenlo: %s\n", why.c_str());
            return usage(stderr);
        }
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // The window is laid out as a tablet's (the UI model's idiom): the catalogue's defaults
    // follow, so a session starts with the whole remote screen in view.
    ql::setDeviceIdiom(ql::Application::shared().userInterfaceIdiom() == ql::InterfaceIdiom::Pad ? 1 : 0);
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
    ql::registerSettingsServices();

    auto window = std::make_shared<ql::Window>(ql::Screen::mainScreen()->bounds());
    window->setAutoresizingMask(ql::kAutoresizingFlexibleWidth | ql::kAutoresizingFlexibleHeight);
    auto list = std::make_shared<ServerListStandIn>();
    // Settings pages are pushed on it.
    auto nav = ql::NavigationController::make(list);
    window->setRootViewController(nav);
    window->makeKeyAndVisible();

    std::string pending = url;
    ql::SessionAppHooks hooks;
    hooks.window = [&window] { return window.get(); };
    hooks.serverListController = [&nav] { return nav; };
    hooks.launchURL = [&pending] { return pending; };
    hooks.clearLaunchURL = [&pending] { pending.clear(); };
    hooks.showServerSettingsView = [&nav](ql::ServerSettingsPage page, const ql::ServerInfoRef& s) {
        if (!ql::settingsServices().serverPage || !s) return;
        auto vc = ql::settingsServices().serverPage(page, s);
        if (!vc) return;
        if (ql::ViewController* top = nav->topViewController(); top && typeid(*top) == typeid(*vc)) return;
        nav->pushViewController(vc, true);
    };
    hooks.sessionDidEnd = [&list] { list->setText("The session has ended. Pick a computer, or close the window to quit."); };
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
