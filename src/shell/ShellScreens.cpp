/*
 * Makes the screens that the settings subsystem may supply through settingsServices(). For the
 * settings tab, the help tab and the empty-list help, a missing factory or a null result leads to
 * a simple built-in view, so callers always get an object. A computer's page has no such
 * substitute, and its callers must handle null.
 */
#include "shell/ShellScreens.h"

#include "platform/Strings.h"

namespace ql {

namespace {

// A tab whose screens are not part of this build yet: its title, its icon and one line
// saying so.
class PlaceholderTab : public ViewController {
public:
    PlaceholderTab(const std::string& titleKey, const std::string& image, const std::string& textKey)
        : textKey_(textKey) {
        setTitle(L(titleKey));
        setTabBarItem(std::make_shared<TabBarItem>(L(titleKey), Image::named(image)));
        setEdgesForExtendedLayout(0);
    }
    void loadView() override {
        Rect frame = Screen::mainScreen() ? Screen::mainScreen()->bounds() : Rect{0, 0, 320, 480};
        auto root = std::make_shared<View>(frame);
        root->setBackgroundColor(Color::groupBackground());
        root->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        // On a screen 320 wide the label is 280 wide, with 20 free on each side; the flexible
        // width keeps those margins when the screen turns.
        auto label = std::make_shared<Label>(Rect{20, 40, frame.width() - 40, 120});
        label->setAutoresizingMask(kAutoresizingFlexibleWidth);
        // Zero means no limit, so a long translation wraps instead of being cut.
        label->setNumberOfLines(0);
        label->setTextAlignment(TextAlignment::Center);
        label->setTextColor(Color::darkGray());
        label->setText(L(textKey_));
        root->addSubview(label);
        setView(root);
    }

private:
    std::string textKey_;
};

// A centred text on white that says why the list is empty.
class NoServerHelpStandIn : public NoServerHelpView {
public:
    NoServerHelpStandIn(const Rect& frame, int type) : NoServerHelpView(frame), type_(type) {
        setBackgroundColor(Color::whiteColor());
        label_ = std::make_shared<Label>();
        label_->setNumberOfLines(0);
        label_->setTextAlignment(TextAlignment::Center);
        label_->setTextColor(Color::darkGray());
        addSubview(label_);
        update();
    }
    // True means there are computers but the filter hides them, so the text says that none is
    // online rather than that none exists.
    void hasHadServers(bool hidden) override {
        hidden_ = hidden;
        update();
    }
    void layoutSubviews() override {
        Rect b = bounds();
        // Bounds of 320 by 480 give a label of 280 by 160; a height of 100 leaves 40. The lower
        // limit of 0 keeps small bounds, such as a height of 50, from giving a negative size.
        label_->setFrame({20, 30, std::max(0.0, b.width() - 40), std::max(0.0, std::min(160.0, b.height() - 60))});
    }

private:
    void update() {
        // Type 1 is the account list and type 2 the Bonjour list; other values get the manual
        // list's text. The key is not used while hidden_ is set.
        const char* key = type_ == 1 ? "NO_ACCOUNT_SERVERS_HELP" : type_ == 2 ? "NO_BONJOUR_SERVERS_HELP" : "NO_MANUAL_SERVERS_HELP";
        label_->setText(hidden_ ? L("NO_ONLINE_SERVERS_HELP") : L(key));
    }
    int type_;
    bool hidden_ = false;
    std::shared_ptr<Label> label_;
};

}  // namespace

// Null comes back for a null record, a missing factory or a factory that makes nothing; ServerTab
// then stays on its list.
std::shared_ptr<ViewController> makeServerPage(ServerSettingsPage page, const ServerInfoRef& server) {
    if (!server) return nullptr;
    const auto& f = settingsServices().serverPage;
    return f ? f(page, server) : nullptr;
}

std::shared_ptr<ViewController> makeSettingsTab() {
    if (const auto& f = settingsServices().settingsTab)
        if (auto vc = f()) return vc;
    return std::make_shared<PlaceholderTab>("SETTINGS", "settings_icon.png", "SETTINGS_NOT_AVAILABLE");
}

std::shared_ptr<ViewController> makeHelpTab() {
    if (const auto& f = settingsServices().helpTab)
        if (auto vc = f()) return vc;
    return std::make_shared<PlaceholderTab>("HELP", "help_icon.png", "HELP_NOT_AVAILABLE");
}

// The type is passed on unchanged, so a supplied view and the built-in one choose their text from
// the same number.
std::shared_ptr<NoServerHelpView> makeNoServerHelpView(const Rect& frame, int noServerHelpType) {
    if (const auto& f = settingsServices().noServerHelpView)
        if (auto v = f(frame, noServerHelpType)) return v;
    return std::make_shared<NoServerHelpStandIn>(frame, noServerHelpType);
}

}  // namespace ql
