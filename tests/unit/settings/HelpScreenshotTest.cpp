// The settings tab, the options list and the help screens drawn through the SDL layer's
// software renderer at a phone's size and at a desktop window's, kept as PNGs in
// <build>/test-artefacts/help. With the real font measurer, each table row is checked for
// what a user would notice: a row text cut short, a switch outside its row.
#include <SDL.h>

#include <filesystem>
#include <functional>

#include "platform/sdl/SdlDisplay.h"
#include "settings/HelpContent.h"
#include "settings/HelpControls.h"
#include "settings/HelpSetupMenu.h"
#include "settings/HelpTab.h"
#include "settings/HelpViewContainer.h"
#include "settings/MailRequests.h"
#include "settings/NoServerHelp.h"
#include "settings/OptionsGoogleConnectController.h"
#include "settings/OptionsList.h"
#include "settings/SettingsRegistration.h"
#include "settings/SettingsTab.h"
#include "unit/settings/SettingsTestSupport.h"

namespace ql::test {
namespace {

// One screen size to run the whole test at. The suffix goes into the file names, so that the
// pictures of one size do not replace those of the other.
struct Size2 {
    int w, h;
    InterfaceIdiom idiom;
    const char* suffix;
};

// Adds a hidden SDL display to the settings fixture, so that layout uses real text sizes and the
// screens can be drawn. A test pushes a screen, checks its rows or labels, then saves the picture;
// all of this needs the display started in SetUp.
class HelpScreenshots : public SettingsFixture, public testing::WithParamInterface<Size2> {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        const Size2& size = GetParam();
        // Set before any screen is made, so that code asking for the idiom while building its
        // views gets the right answer.
        Application::shared().setUserInterfaceIdiom(size.idiom);
        std::string err;
        for (const char* driver : {"dummy", "offscreen"}) {
            // SDL reads this variable when its video part starts, so it has to be set before each
            // attempt. Neither driver needs a real display; the second is tried only if the first
            // does not start.
            setenv("SDL_VIDEODRIVER", driver, 1);
            SdlDisplayOptions o;
            o.windowSize = {double(size.w), double(size.h)};
            o.hidden = true;
            o.resizable = false;
            if (display.start(o, &err)) break;
        }
        ASSERT_TRUE(display.isStarted()) << err;
        // The window takes its size from the main screen once the display is running; checkInside
        // later measures against this width.
        window->setFrame(Screen::mainScreen()->bounds());
        artefacts = std::filesystem::path(QUENLO_BINARY_DIR) / "test-artefacts" / "help";
        std::filesystem::create_directories(artefacts);
        registerSettingsServices();
    }
    void TearDown() override {
        // The display goes first, while the window and the screens of the base fixture still
        // exist.
        display.stop();
        SettingsFixture::TearDown();
    }
    void save(const std::string& name) {
        std::string path = (artefacts / (name + GetParam().suffix + ".png")).string();
        EXPECT_TRUE(display.saveScreenshot(path)) << path;
    }
    // Going back to the root first keeps the stack at the root and one screen, however many
    // screens a test shows. The layout is settled before returning, so callers can measure at
    // once.
    void push(const ViewControllerRef& vc) {
        nav->popToRootViewController(false);
        nav->pushViewController(vc, false);
        settle();
    }
    // Every row's text fits, and accessories stay inside their rows.
    void checkRows(TableView& table, const std::string& name) {
        SCOPED_TRACE(name);
        for (int s = 0; s < table.numberOfSections(); ++s)
            for (int r = 0; r < table.numberOfRows(s); ++r) {
                TableViewCell* cell = table.cellForRow({s, r});
                if (!cell) continue;  // below the screen: the table scrolls
                cell->layoutIfNeeded();
                Label* label = cell->textLabel();
                // The text is measured in the font the label has actually fitted, so text made
                // smaller to fit its row passes. One unit of slack allows for rounding.
                double w = textSize(label->text(), label->fittedFont()).width;
                EXPECT_LE(w, label->frame().width() + 1) << "\"" << label->text() << "\" is cut short";
                if (auto accessory = cell->accessoryView()) {
                    EXPECT_TRUE(cell->bounds().contains(accessory->frame())) << "the switch sticks out";
                }
            }
    }

    // No text on screen runs past the window's sides.
    void checkInside(const std::string& name) {
        SCOPED_TRACE(name);
        std::vector<std::string> out;
        double width = window->bounds().width();
        std::function<void(View&)> walk = [&](View& v) {
            // Returning here skips the subviews too, since nothing inside a hidden or transparent
            // view can be seen.
            if (v.isHidden() || v.alpha() <= 0.01) return;
            if (auto* l = dynamic_cast<Label*>(&v); l && !l->text().empty() && l->window()) {
                // With no target view the rectangle is in window coordinates, so labels at any
                // depth can be compared with the window's width.
                Rect r = l->convertRectTo(l->bounds(), nullptr);
                // Pages of a strip that lie wholly outside are not on screen.
                bool shown = r.maxX() > 0 && r.x() < width;
                // At a width of 320, a label from 300 to 330 is reported, while one starting at
                // 320 belongs to the next page and is passed over. Half a unit is allowed for
                // rounding.
                if (shown && (r.x() < -0.5 || r.maxX() > width + 0.5))
                    out.push_back(l->text().substr(0, 40) + " from x " + std::to_string(int(r.x())) + " to " +
                                  std::to_string(int(r.maxX())));
            }
            for (auto& sub : v.subviews()) walk(*sub);
        };
        walk(*window);
        EXPECT_TRUE(out.empty()) << testing::PrintToString(out);
    }

    SdlDisplay display;
    std::filesystem::path artefacts;
};

TEST_P(HelpScreenshots, EveryScreen) {
    savedRecord("Studio", "studio.example.org");

    auto settings = std::make_shared<SettingsTab>();
    push(settings);
    checkRows(*settings->tableView(), "settings");
    save("settings-tab");
    auto options = std::make_shared<OptionsList>();
    push(options);
    checkRows(*options->tableView(), "options");
    save("options-list");
    auto method = std::make_shared<OptionsGoogleConnectController>();
    push(method);
    checkRows(*method->tableView(), "method");
    save("connection-method");
    // This preview is presented over the root instead of pushed, so it has to be dismissed and the
    // layout settled before the next push.
    root->presentViewController(
        NavigationController::make(std::make_shared<LogPreviewController>(
            "12/14/2026 10:00:00 INFO: Connecting to studio.example.org\n12/14/2026 10:00:01 INFO: Connected", [] {})),
        false);
    settle();
    save("log-preview");
    root->dismissViewController(false);
    settle();

    auto help = std::make_shared<HelpTab>();
    push(help);
    checkRows(*help->tableView(), "help");
    save("help-tab");
    push(help->helpSetupMenu());
    checkInside("setup guides");
    save("setup-guides");
    auto hints = std::make_shared<HelpControls>();
    push(hints);
    checkInside("gesture hints");
    save("gesture-hints");

    auto manager = HelpManager::sharedHelpManager();
    ASSERT_TRUE(manager);
    auto guide = std::dynamic_pointer_cast<HelpViewContainer>(manager->helpViewContainerForKey("mac", nullptr));
    // The page loop needs the concrete type, so a missing guide or one of another kind stops the
    // test here.
    ASSERT_TRUE(guide);
    push(guide);
    for (int p = 0; p < guide->pageCount(); ++p) {
        guide->scrollToPage(p, false);
        // The new page has to be laid out before its labels are measured and drawn.
        settle();
        checkInside("guide page " + std::to_string(p));
        save("guide-mac-" + std::to_string(p));
    }
    // The placeholders below are added to the root's own view, so the guide is taken off the stack
    // first.
    nav->popToRootViewController(false);
    settle();

    for (int type = 1; type <= 3; ++type) {
        auto placeholder = std::make_shared<NoServerHelpPlaceholder>(root->view()->bounds(), type);
        root->view()->addSubview(placeholder);
        // Only type 2 is drawn as for a user who has had computers before.
        placeholder->hasHadServers(type == 2);
        placeholder->layoutSubviews();
        settle();
        // Picture, text and table must follow one another downwards; touching edges are allowed,
        // overlaps are not.
        EXPECT_LE(placeholder->imageView()->frame().maxY(), placeholder->infoLabel()->frame().y());
        EXPECT_LE(placeholder->infoLabel()->frame().maxY(), placeholder->helpTable()->frame().y());
        save("placeholder-" + std::to_string(type));
        // Taken out again, or the next type would be drawn over this one.
        placeholder->removeFromSuperview();
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HelpScreenshots,
                         testing::Values(Size2{320, 568, InterfaceIdiom::Phone, ""},
                                         Size2{1024, 768, InterfaceIdiom::Pad, "-wide"}),
                         [](const testing::TestParamInfo<Size2>& i) {
                             // Test names may hold only letters, digits and underscores and may
                             // not be empty, so the file suffixes "" and "-wide" cannot serve
                             // here.
                             return std::string(i.param.idiom == InterfaceIdiom::Phone ? "Phone" : "Wide");
                         });

}  // namespace
}  // namespace ql::test
