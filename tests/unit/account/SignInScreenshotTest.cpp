// The account tab with its sign-in form drawn headless (SDL's dummy driver and the software
// renderer) on a desktop window, a phone-sized one and a small one: signed out, signing in
// under the status overlay, refused with the account manager's alert, signed in with the
// account's computers, and the privacy page. The PNGs are kept in
// <build>/test-artefacts/account; no text may be cut and no two parts of the form overlap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "account/screens/JingleLoginView.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "shell/PalmdeckAppDelegate.h"
#include "shell/ServerListController.h"
#include "shell/ServerTabs.h"
#include "platform/Strings.h"
#include "platform/sdl/SdlDisplay.h"
#include "unit/account/FakeAccount.h"
#include "unit/shell/ShellTestSupport.h"
#include "unit/ui/UiTestSupport.h"

using namespace ql;
using namespace ql::test;

namespace {

// Every visible label whose text does not fit its bounds or runs past the window's sides,
// as "text (in WxH)".
void collectCutTexts(View& v, std::vector<std::string>& out) {
    // Returning here skips the whole subtree, so nothing inside a faded-out form is measured.
    if (v.isHidden() || v.alpha() <= 0.01) return;
    if (auto* label = dynamic_cast<Label*>(&v); label && !label->text().empty() && label->window()) {
        Rect inWindow = label->convertRectTo(label->bounds(), nullptr);
        double windowWidth = label->window()->bounds().width();
        // Half a unit of slack absorbs rounding. Only the sides are checked: a label below the
        // window's bottom edge, as in a table that scrolls, is not reported here.
        if (inWindow.x() < -0.5 || inWindow.maxX() > windowWidth + 0.5)
            out.push_back(label->text().substr(0, 40) + " (from x " + std::to_string(int(inWindow.x())) + " to " +
                          std::to_string(int(inWindow.maxX())) + ")");
        Rect b = label->bounds();
        Font f = label->fittedFont();
        bool fits;
        if (label->numberOfLines() == 1) {
            fits = textSize(label->text(), f).width <= b.width() + 0.5;
        } else {
            // The text is wrapped without a line limit to learn how many lines it really needs.
            // Three lines in a label limited to two fail even if the bounds are tall enough; with
            // a limit of 0 only the height counts.
            auto lines = layoutTextLines(label->text(), f, b.width(), 0, LineBreakMode::WordWrap);
            fits = (label->numberOfLines() == 0 || int(lines.size()) <= label->numberOfLines()) &&
                   lines.size() * textMeasurer().lineHeight(f) <= b.height() + 0.5;
        }
        if (!fits) out.push_back(label->text() + " (in " + std::to_string(int(b.width())) + "x" + std::to_string(int(b.height())) + ")");
    }
    if (auto* field = dynamic_cast<TextField*>(&v)) {
        // An empty field is measured by its placeholder, a filled one by its display text and not
        // by the stored text.
        std::string shown = field->text().empty() ? field->placeholder() : field->displayText();
        Rect b = field->bounds();
        // Text starts right of the left view: in a field 200 wide whose left view ends at 80, 120
        // remain.
        double room = b.width() - (field->leftView() ? field->leftView()->frame().maxX() : 0);
        if (textSize(shown, field->fittedFont()).width > room + 0.5)
            out.push_back(shown + " (field " + std::to_string(int(room)) + " wide)");
    }
    for (const auto& s : v.subviews()) collectCutTexts(*s, out);
}

// Runs the whole application, from launch to the account tab, once for each window size, with the
// fake account manager standing behind the form.
class SignInScreenshot : public UiFixture, public ::testing::WithParamInterface<Size> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kFakeAccountRegistered);
        UiFixture::SetUp();
        Logger::sharedLogger().setConsoleEnabled(false);
        loadStringTables();
        // The fake is one object shared by all tests in the process. Without the reset, requests
        // from the previous size would still be in its list and the count of one below would fail.
        fakeAccount().reset();
        // SDL reads this variable when its video part starts, so it has to be set before the
        // display is started.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        SdlDisplayOptions o;
        o.windowSize = GetParam();
        o.hidden = true;
        o.resizable = false;
        std::string err;
        // A failed assertion here skips the test body, but TearDown still runs, so it has to cope
        // with a delegate that was never made.
        ASSERT_TRUE(display.start(o, &err)) << err;
        ASSERT_FALSE(display.fontPath().empty()) << "no TrueType font (fonts-dejavu-core)";
        artefacts = std::filesystem::path(QUENLO_BINARY_DIR) / "test-artefacts" / "account";
        std::filesystem::create_directories(artefacts);
        clearCatalogue();
        delegate = std::make_unique<PalmdeckAppDelegate>();
        delegate->applicationDidFinishLaunching();
        advance(1);
        delegate->slc()->tapTab(0);
        advance(1);
    }
    void TearDown() override {
        // Alerts and keyboard focus are cleared while the views still exist; then the delegate
        // goes, and the display stops last.
        AlertView::dismissAll();
        if (auto r = Application::shared().firstResponder()) r->resignFirstResponder();
        delegate.reset();
        waitForCatalogueWrites();
        display.stop();
        UiFixture::TearDown();
    }
    account::JingleLoginView* form() {
        return dynamic_cast<account::JingleLoginView*>(delegate->slc()->jingleTab()->loginView());
    }
    // State and error are both set before the post, because whoever is notified reads them from
    // the manager. One second outlasts the overlay's fades (0.2 s in, 0.35 s out), so the pictures
    // show its final state.
    void announce(int state, int error = 0) {
        fakeAccount().state = state;
        fakeAccount().error = error;
        NotificationCenter::defaultCenter().post(kJingleLoginStateChangeNotification);
        advance(1);
    }
    // Lays out the windows first so that picture and text check see current frames. The size in
    // the name is that of the rendered pixels, for example signin-empty-360x640. The checks are
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    std::string shoot(const std::string& state) {
        Application::shared().layoutWindows();
        std::vector<uint32_t> px;
        int w = 0, h = 0;
        EXPECT_TRUE(display.renderScreen(nullptr, px, w, h));
        std::string name = "signin-" + state + "-" + std::to_string(w) + "x" + std::to_string(h);
        EXPECT_TRUE(SdlDisplay::savePng(px, w, h, (artefacts / (name + ".png")).string()));
        std::vector<std::string> cut;
        collectCutTexts(*delegate->window(), cut);
        EXPECT_TRUE(cut.empty()) << name << ": " << ::testing::PrintToString(cut);
        return name;
    }
    // The form's parts in window coordinates: none overlaps another, each inside the
    // window's width.
    void checkFormLayout(const std::string& name) {
        SCOPED_TRACE(name);
        auto* f = form();
        ASSERT_TRUE(f);
        TableView& t = *f->tableView();
        std::vector<std::pair<std::string, Rect>> parts;
        // Parts that are null or not in a window are passed over silently; the count further down
        // notices when too many are missing.
        auto add = [&](const std::string& what, View* v) {
            if (v && v->window()) parts.push_back({what, v->convertRectTo(v->bounds(), nullptr)});
        };
        // Header views are found by comparing frames with the rectangle the table gives for the
        // section. A header of no height is left out, as its rectangle says nothing about a
        // visible view.
        for (int s = 0; s < 3; ++s) {
            Rect header = t.rectForHeader(s);
            for (auto& sub : t.subviews())
                if (sub->frame() == header && header.height() > 0)
                    for (auto& part : sub->subviews()) add("header " + std::to_string(s), part.get());
        }
        Rect footer = t.rectForFooter(1);
        for (auto& sub : t.subviews())
            if (sub->frame() == footer)
                for (auto& part : sub->subviews()) add("footer", part.get());
        add("user name", f->userNameField());
        add("password", f->passwordField());
        add("switch", f->saveSwitch());
        if (auto* row = t.cellForRow({1, 2}))
            for (auto& part : row->contentView().subviews())
                if (auto* l = dynamic_cast<Label*>(part.get()); l && !l->text().empty()) add("save label", part.get());
        // Guards against a check that passes because it found nothing. The two fields, the switch
        // and its one label make four, so headers and footer must supply at least four more.
        EXPECT_GE(parts.size(), 8u);
        double width = delegate->window()->bounds().width();
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_GE(parts[i].second.x(), 0) << parts[i].first;
            EXPECT_LE(parts[i].second.maxX(), width) << parts[i].first;
            EXPECT_GT(parts[i].second.width(), 0) << parts[i].first;
            // Starting at i + 1 compares each pair once: eight parts give 28 pairs.
            for (size_t j = i + 1; j < parts.size(); ++j) {
                Rect a = parts[i].second, b = parts[j].second;
                // Being clear of each other along one axis is enough, and touching edges count as
                // apart: a part ending at x 100 does not overlap one starting at x 100.
                bool apart = a.maxX() <= b.x() || b.maxX() <= a.x() || a.maxY() <= b.y() || b.maxY() <= a.y();
                EXPECT_TRUE(apart) << parts[i].first << " and " << parts[j].first;
            }
        }
    }

    // Declared before the delegate, so it is also destroyed after it.
    SdlDisplay display;
    std::unique_ptr<PalmdeckAppDelegate> delegate;
    std::filesystem::path artefacts;
};

// One continuous run: each state starts from what the previous one left behind, so the steps
// cannot be reordered freely.
TEST_P(SignInScreenshot, TheFormInEachStateAndThePrivacyPage) {
    auto* f = form();
    ASSERT_TRUE(f);
    JingleServerTab& tab = *delegate->slc()->jingleTab();

    // Signed out, with what the user saved; then the fields empty, showing their hints.
    EXPECT_EQ(f->alpha(), 1.0);
    checkFormLayout(shoot("signed-out"));
    f->userNameField()->setText("");
    f->passwordField()->setText("");
    shoot("empty");
    // Both values go back in because the sign-in that follows needs a filled form.
    f->userNameField()->setText("ann@example.com");
    f->passwordField()->setText("secret-1");

    // Signing in: the overlay over the whole form, the tab's button cancels.
    tab.rightButtonTapped();
    // The fake only records the request and leaves its state alone, so the move to signing in has
    // to be announced by hand.
    ASSERT_EQ(fakeAccount().requests.size(), 1u);
    announce(2);
    EXPECT_TRUE(f->isStatusViewShown());
    EXPECT_EQ(tab.navigationItem().rightBarButtonItem()->title(), L("CANCEL"));
    std::string name = shoot("signing-in");
    Rect label = f->statusLabel()->convertRectTo(f->statusLabel()->bounds(), nullptr);
    Rect spin = f->activityIndicator()->convertRectTo(f->activityIndicator()->bounds(), nullptr);
    EXPECT_LE(spin.maxX(), label.x()) << name;
    EXPECT_GE(spin.x(), 0) << name;
    EXPECT_LE(label.maxX(), delegate->window()->bounds().width()) << name;

    // Refused: the manager's alert over the form, the focus on the user name.
    announce(0, 13);
    // The fake manager shows no alert of its own, so the test puts it up, after the announcement
    // has moved the focus.
    AlertView::make(L("COULD_NOT_SIGN_IN"), L("CHECK_YOUR_USERNAME_&_PASSWORD_VERIFY"), nullptr, L("OK"))->show();
    advance(1);
    EXPECT_FALSE(f->isStatusViewShown());
    EXPECT_EQ(Application::shared().firstResponder(), f->userNameField());
    checkFormLayout(shoot("refused"));
    // Alert and keyboard are put away so that neither carries over into the next pictures.
    AlertView::dismissAll();
    f->hideKeyboard();

    // Signed in: the form gives way to the account's computers.
    auto studio = ServerInfo::create();
    studio->setName("Studio iMac");
    studio->setSoulname("Studio iMac");
    studio->setServerType(2);
    studio->setIsOnline(true);
    studio->setComputerType(0);
    // The list is set before the signed-in state is announced, so the computers are there when the
    // tab switches over to them.
    ServerManager::sharedManager().setJingleServerList({studio});
    announce(1);
    // At alpha 0 the form is also left out of the text check, so this picture measures only what
    // replaced it.
    EXPECT_EQ(f->alpha(), 0.0);
    EXPECT_EQ(tab.navigationItem().rightBarButtonItem()->title(), L("SIGN_OUT"));
    shoot("signed-in");

    // The privacy page, from a signed-out form.
    announce(0);
    f->whyButton()->sendActionsForControlEvents(kControlEventTouchUpInside);
    advance(1);
    auto* info = dynamic_cast<JingleInfoView*>(tab.navigationController()->topViewController());
    ASSERT_TRUE(info);
    shoot("privacy");
}

// The suffix, such as 360x640, becomes part of the test's name. gtest needs these to be unique,
// and the casts drop fractions, so sizes must differ in their whole numbers.
INSTANTIATE_TEST_SUITE_P(Sizes, SignInScreenshot, ::testing::Values(Size{1024, 768}, Size{360, 640}, Size{320, 480}),
                         [](const auto& info) { return std::to_string(int(info.param.width)) + "x" +
                                                       std::to_string(int(info.param.height)); });

}  // namespace
