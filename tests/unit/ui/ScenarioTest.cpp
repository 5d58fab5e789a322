// The headless scenario: a tab bar with a navigation controller over a table screen with a
// switch row, a text-field row and a button row, driven by taps, typing and the clock.
#include <gtest/gtest.h>

#include "DemoTree.h"
#include "UiTestSupport.h"

namespace ql::test {
namespace {

class Scenario : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        tree = buildDemoTree({320, 568});
    }
    DemoTree tree;
    SettingsScreen& s() { return *tree.settings; }
    TableViewCell* cell(int section, int row) { return s().table->cellForRow({section, row}); }
    // The settings screen's last appearance call (its field may begin editing after it: a
    // form that appears gives the keyboard focus to its first field).
    std::string lastAppearance() {
        for (auto it = s().log.rbegin(); it != s().log.rend(); ++it)
            if (it->rfind("settings ", 0) == 0) return *it;
        return "";
    }
};

TEST_F(Scenario, BuildsTheTreeAndCallsAppearanceOnce) {
    EXPECT_EQ(s().log, (std::vector<std::string>{"settings willAppear", "settings didAppear"}));
    ASSERT_TRUE(s().isViewLoaded());
    // The table sits under the navigation bar and above the tab bar.
    Rect inWindow = s().view()->convertRectTo(s().view()->bounds(), tree.window.get());
    EXPECT_EQ(inWindow, (Rect{0, 44, 320, 568 - 44 - 49}));
    EXPECT_EQ(tree.nav->navigationBar().titleLabel()->text(), "Settings");
    EXPECT_EQ(tree.tabs->selectedIndex(), 0);
    ASSERT_NE(cell(0, 0), nullptr);
    EXPECT_EQ(cell(0, 0)->textLabel()->text(), "Sound");
    EXPECT_EQ(cell(0, 0)->accessoryView(), s().toggle);
    EXPECT_EQ(s().field->superview(), &cell(0, 1)->contentView());
}

TEST_F(Scenario, TapTogglesTheSwitchButCodeDoesNotFireIt) {
    tapView(*s().toggle, now());
    EXPECT_TRUE(s().toggle->isOn());
    EXPECT_EQ(s().switchActions, 1);
    s().toggle->setOn(false, true);
    EXPECT_FALSE(s().toggle->isOn());
    EXPECT_EQ(s().switchActions, 1);
    // A touch that leaves the switch far behind does not flip it.
    Point c = s().toggle->convertPointTo({25, 15}, tree.window.get());
    auto& app = Application::shared();
    app.sendTouch(*tree.window, 5, TouchPhase::Began, c, now());
    app.sendTouch(*tree.window, 5, TouchPhase::Moved, {c.x - 200, c.y + 1}, now() + 0.1);
    app.sendTouch(*tree.window, 5, TouchPhase::Ended, {c.x - 200, c.y + 1}, now() + 0.2);
    EXPECT_FALSE(s().toggle->isOn());
    EXPECT_EQ(s().switchActions, 1);
    // Tapping the switch row does not select it: the switch takes the tap.
    EXPECT_EQ(s().log.size(), 2u);
}

TEST_F(Scenario, TapTypeDeleteAndReturnInTheTextField) {
    auto& app = Application::shared();
    tapView(*s().field, now());
    EXPECT_TRUE(s().field->isFirstResponder());
    EXPECT_TRUE(app.wantsTextInput());
    app.sendText("hello");
    app.sendText(" w\xC3\xB6rld");
    EXPECT_EQ(s().field->text(), "hello w\xC3\xB6rld");
    for (int i = 0; i < 3; ++i) app.sendKey({KeyEvent::KeyDown, kHidBackspace, 0});
    EXPECT_EQ(s().field->text(), "hello w\xC3\xB6");
    // A composed (input-method) text stays marked until committed.
    app.sendComposition("ka", 2);
    EXPECT_EQ(s().field->text(), "hello w\xC3\xB6ka");
    app.sendText("\xE3\x81\x8B");
    EXPECT_EQ(s().field->text(), "hello w\xC3\xB6\xE3\x81\x8B");
    app.sendKey({KeyEvent::KeyDown, kHidReturn, 0});
    EXPECT_FALSE(s().field->isFirstResponder());
    EXPECT_FALSE(app.wantsTextInput());
    std::vector<std::string> want{"field began", "return:hello w\xC3\xB6\xE3\x81\x8B", "field ended"};
    EXPECT_EQ(std::vector<std::string>(s().log.end() - 3, s().log.end()), want);
}

TEST_F(Scenario, PushAndPopWithAppearanceOnTheClock) {
    s().log.clear();
    tapView(*cell(0, SettingsScreen::kButtonRow), now());
    ASSERT_TRUE(s().pushed);
    auto& d = *s().pushed;
    EXPECT_EQ(tree.nav->topViewController(), &d);
    EXPECT_TRUE(tree.nav->isInTransition());
    // "Will" at once, "did" once the slide has had its time.
    EXPECT_EQ(d.log, (std::vector<std::string>{"detail willAppear"}));
    EXPECT_EQ(s().log, (std::vector<std::string>{"select 0.2", "settings willDisappear"}));
    advance(ViewController::kTransitionDuration / 2);
    EXPECT_EQ(d.log.size(), 1u);
    advance(ViewController::kTransitionDuration);
    EXPECT_EQ(d.log, (std::vector<std::string>{"detail willAppear", "detail didAppear"}));
    EXPECT_EQ(s().log.back(), "settings didDisappear");
    EXPECT_FALSE(tree.nav->isInTransition());
    EXPECT_EQ(s().view()->superview(), nullptr);
    // The pushed screen's view is in the window and the row is no longer selected.
    EXPECT_EQ(d.view()->window(), tree.window.get());
    EXPECT_FALSE(s().table->indexPathForSelectedRow().has_value());
    EXPECT_EQ(tree.nav->navigationBar().backButtonTitle(), "Settings");
    EXPECT_EQ(tree.nav->navigationBar().titleLabel()->text(), "Detail");

    // The back button pops.
    tapView(*tree.nav->navigationBar().backButton(), now());
    EXPECT_EQ(tree.nav->topViewController(), tree.settings.get());
    advance(1);
    EXPECT_EQ(d.log.back(), "detail didDisappear");
    EXPECT_EQ(lastAppearance(), "settings didAppear");
    EXPECT_EQ(d.view()->superview(), nullptr);
    EXPECT_EQ(tree.nav->navigationBar().titleLabel()->text(), "Settings");
}

TEST_F(Scenario, SecondPushDuringASlideFinishesTheFirst) {
    auto a = std::make_shared<DetailScreen>();
    auto b = std::make_shared<DetailScreen>();
    tree.nav->pushViewController(a, true);
    tree.nav->pushViewController(b, true);
    EXPECT_EQ(a->log, (std::vector<std::string>{"detail willAppear", "detail didAppear", "detail willDisappear"}));
    advance(1);
    EXPECT_EQ(a->log.back(), "detail didDisappear");
    EXPECT_EQ(b->log.back(), "detail didAppear");
    EXPECT_EQ(tree.nav->viewControllers().size(), 3u);
    auto popped = tree.nav->popToRootViewController(false);
    EXPECT_EQ(popped.size(), 2u);
    EXPECT_EQ(b->log.back(), "detail didDisappear");
    EXPECT_EQ(lastAppearance(), "settings didAppear");
}

struct TabDelegate : TabBarControllerDelegate {
    bool allow = true;
    std::vector<int> selected;
    bool shouldSelectViewController(TabBarController&, ViewController*) override { return allow; }
    void didSelectViewController(TabBarController& t, ViewController*) override { selected.push_back(t.selectedIndex()); }
};

TEST_F(Scenario, TabTapsAskTheDelegateAndSecondTapPopsToRoot) {
    TabDelegate del;
    tree.tabs->setDelegate(&del);
    TabBar& bar = tree.tabs->tabBar();
    auto tabCenter = [&](int i) { return bar.convertPointTo(bar.itemRect(i).center(), tree.window.get()); };
    tapAt(*tree.window, tabCenter(1), now());
    EXPECT_EQ(tree.tabs->selectedIndex(), 1);
    EXPECT_EQ(del.selected, (std::vector<int>{1}));
    EXPECT_EQ(s().log.back(), "settings didDisappear");
    EXPECT_EQ(s().view()->window(), nullptr);
    del.allow = false;
    tapAt(*tree.window, tabCenter(0), now() + 1);
    EXPECT_EQ(tree.tabs->selectedIndex(), 1);
    del.allow = true;
    tapAt(*tree.window, tabCenter(0), now() + 2);
    EXPECT_EQ(tree.tabs->selectedIndex(), 0);
    EXPECT_EQ(lastAppearance(), "settings didAppear");
    // A pushed screen hides the tab bar when it asks to; a second tap on the tab pops it.
    auto d = std::make_shared<DetailScreen>();
    d->setHidesBottomBarWhenPushed(true);
    tree.nav->pushViewController(d, false);
    EXPECT_TRUE(bar.isHidden());
    tree.nav->popViewController(false);
    EXPECT_FALSE(bar.isHidden());
    tree.nav->pushViewController(std::make_shared<DetailScreen>(), false);
    tree.tabs->tapTab(0);
    advance(1);
    EXPECT_EQ(tree.nav->viewControllers().size(), 1u);
}

TEST_F(Scenario, AlertRowRaisesAnAlertAndItsButtonsAnswer) {
    tapView(*cell(1, 0), now());
    auto alerts = AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    auto a = alerts[0];
    EXPECT_EQ(a->title(), "Connection failed");
    EXPECT_EQ(a->numberOfButtons(), 2);
    EXPECT_EQ(a->cancelButtonIndex(), 0);
    // The alert's window is the key window; a tap outside the panel does nothing.
    EXPECT_EQ(Application::shared().keyWindow()->windowLevel(), WindowLevel::Alert);
    tapAt(*Application::shared().keyWindow(), {5, 5}, now());
    EXPECT_EQ(AlertView::visibleAlerts().size(), 1u);
    // Tapping "Retry" (index 1), once the double-click time of its coming has passed.
    advance(Application::shared().doubleClickInterval());
    Rect r = a->buttonRect(1);
    tapAt(*a->window(), a->convertPointTo(r.center(), a->window()), now() + 1);
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(s().log.back(), "alert 400 button 1");
    EXPECT_EQ(Application::shared().keyWindow(), tree.window.get());
    // Escape on a new alert picks the cancel button.
    tapView(*cell(1, 0), now() + 2);
    ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
    Application::shared().sendKey({KeyEvent::KeyDown, kHidEscape, 0});
    EXPECT_EQ(s().log.back(), "alert 400 button 0");
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
}

TEST_F(Scenario, AnimationTakesFinalValuesAtOnceAndStopsOnTheClock) {
    View& v = *s().view();
    std::vector<std::string> stops;
    int ctx = 42;
    double start = now();
    View::beginAnimations("fade", &ctx);
    View::setAnimationDuration(0.75);
    View::setAnimationCurve(AnimationCurve::Linear);
    View::setAnimationDidStopCallback([&](const std::string& id, bool finished, void* c) {
        stops.push_back(id + (finished ? " finished" : " cut") + (c == &ctx ? " ctx" : ""));
    });
    v.setAlpha(0.2);
    v.setTransform(AffineTransform::makeScale(8, 8));
    View::commitAnimations();
    EXPECT_DOUBLE_EQ(v.alpha(), 0.2);
    EXPECT_EQ(v.transform(), AffineTransform::makeScale(8, 8));
    // The renderer's view of it moves over the duration.
    EXPECT_NEAR(v.presentationAlpha(start), 1.0, 1e-9);
    EXPECT_NEAR(v.presentationAlpha(start + 0.375), 0.6, 1e-9);
    EXPECT_NEAR(v.presentationTransform(start + 0.375).a, 4.5, 1e-9);
    advance(0.5);
    EXPECT_TRUE(stops.empty());
    EXPECT_TRUE(v.hasAnimations(now()));
    advance(0.3);
    EXPECT_EQ(stops, (std::vector<std::string>{"fade finished ctx"}));
    EXPECT_FALSE(v.hasAnimations(now()));

    // A later animation of the same property from the current state cuts the first one.
    stops.clear();
    View::animate(1.0, [&] { v.setAlpha(1); }, [&](bool f) { stops.push_back(f ? "a finished" : "a cut"); });
    advance(0.5);
    View::beginAnimations("b");
    View::setAnimationBeginsFromCurrentState(true);
    View::setAnimationDuration(1.0);
    View::setAnimationDidStopCallback([&](const std::string& id, bool f, void*) { stops.push_back(id + (f ? " finished" : " cut")); });
    double mid = v.presentationAlpha(now());
    v.setAlpha(0);
    View::commitAnimations();
    EXPECT_NEAR(v.presentationAlpha(now()), mid, 1e-9);
    advance(2);
    EXPECT_EQ(stops, (std::vector<std::string>{"a cut", "b finished"}));
    // With animations off the callback still comes, on the next turn.
    stops.clear();
    View::setAnimationsEnabled(false);
    View::animate(5, [&] { v.setAlpha(0.5); }, [&](bool f) { stops.push_back(f ? "off finished" : "off cut"); });
    View::setAnimationsEnabled(true);
    EXPECT_FALSE(v.hasAnimations(now()));
    advance(0);
    EXPECT_EQ(stops, (std::vector<std::string>{"off finished"}));
}

TEST_F(Scenario, ModalPresentationCoversTheWindowAndDismissCompletes) {
    auto modal = std::make_shared<DetailScreen>();
    bool presented = false, dismissed = false;
    tree.tabs->presentViewController(modal, true, [&] { presented = true; });
    EXPECT_EQ(tree.settings->presentedViewController(), modal.get());
    EXPECT_EQ(modal->presentingViewController(), tree.tabs.get());
    EXPECT_FALSE(presented);
    advance(ViewController::kTransitionDuration);
    EXPECT_TRUE(presented);
    EXPECT_EQ(modal->view()->frame(), tree.window->bounds());
    EXPECT_EQ(s().log.back(), "settings didDisappear");
    // Touches now reach the presented screen, not the table under it.
    EXPECT_EQ(tree.window->hitTest({160, 200})->viewController(), modal.get());
    // A second presentation while one is up is refused.
    tree.tabs->presentViewController(std::make_shared<DetailScreen>(), false);
    EXPECT_EQ(tree.tabs->presentedViewController(), modal.get());
    modal->dismissViewController(true, [&] { dismissed = true; });
    EXPECT_EQ(tree.tabs->presentedViewController(), nullptr);
    advance(1);
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(modal->view()->superview(), nullptr);
    EXPECT_EQ(lastAppearance(), "settings didAppear");
}

TEST_F(Scenario, AlertControllerSheetRunsItsActionAfterDismissal) {
    auto sheet = AlertController::make("Connecting", "", AlertControllerStyle::ActionSheet);
    std::vector<std::string> log;
    sheet->addAction(std::make_shared<AlertAction>("Cancel", AlertActionStyle::Default, [&](AlertAction&) { log.push_back("cancel"); }));
    tree.tabs->presentViewController(sheet, true);
    advance(1);
    // Presenting a sheet leaves the screen under it on.
    EXPECT_EQ(lastAppearance(), "settings didAppear");
    sheet->setTitle("Authenticating");
    EXPECT_EQ(sheet->panel()->title(), "Authenticating");
    ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
    AlertView* p = sheet->panel();
    tapAt(*tree.window, p->convertPointTo(p->buttonRect(0).center(), tree.window.get()), now());
    EXPECT_TRUE(log.empty());
    advance(1);
    EXPECT_EQ(log, (std::vector<std::string>{"cancel"}));
    EXPECT_EQ(tree.tabs->presentedViewController(), nullptr);
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
}

}  // namespace
}  // namespace ql::test

namespace ql::test {
namespace {

// Screens closed from inside the calls of their own transitions: dismissing while the
// presentation still slides in, from the presentation's completion, and popping from a
// did-appear call. Each screen ends up gone with matching appearance calls.
TEST_F(Scenario, TransitionsStartedFromTransitionCallbacksSettle) {
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<DetailScreen>)> run;
    };
    Case cases[] = {
        {"dismiss during the slide in",
         [&](std::shared_ptr<DetailScreen> m) {
             tree.tabs->presentViewController(m, true);
             advance(0.1);
             m->dismissViewController(true);
         }},
        {"dismiss from the completion",
         [&](std::shared_ptr<DetailScreen> m) {
             std::weak_ptr<DetailScreen> weak = m;
             tree.tabs->presentViewController(m, true, [weak] {
                 if (auto s = weak.lock()) s->dismissViewController(true);
             });
         }},
        {"present again during the slide out",
         [&](std::shared_ptr<DetailScreen> m) {
             tree.tabs->presentViewController(m, false);
             m->dismissViewController(true);
             advance(0.1);
             tree.tabs->presentViewController(m, true);
             advance(1);
             m->dismissViewController(false);
         }},
    };
    for (auto& c : cases) {
        auto m = std::make_shared<DetailScreen>();
        std::weak_ptr<DetailScreen> weak = m;
        c.run(m);
        // Transitions started from a callback start on the clock when that callback runs.
        advance(2);
        advance(2);
        ASSERT_FALSE(weak.expired()) << c.name;
        EXPECT_EQ(tree.tabs->presentedViewController(), nullptr) << c.name;
        EXPECT_EQ(m->view()->superview(), nullptr) << c.name;
        EXPECT_EQ(m->log.back(), "detail didDisappear") << c.name;
        EXPECT_EQ(lastAppearance(), "settings didAppear") << c.name;
        m.reset();
        EXPECT_TRUE(weak.expired()) << c.name;
    }
    // A screen that pops itself when it has appeared.
    struct SelfPopping : DetailScreen {
        void viewDidAppear(bool a) override {
            DetailScreen::viewDidAppear(a);
            navigationController()->popViewController(true);
        }
    };
    auto p = std::make_shared<SelfPopping>();
    std::weak_ptr<ViewController> weakP = p;
    tree.nav->pushViewController(p, true);
    std::weak_ptr<View> weakView = p->view();
    p.reset();
    advance(2);
    advance(2);
    EXPECT_EQ(tree.nav->topViewController(), tree.settings.get());
    EXPECT_TRUE(weakP.expired());
    EXPECT_TRUE(weakView.expired());
    EXPECT_EQ(lastAppearance(), "settings didAppear");
    EXPECT_EQ(s().view()->frame().minX(), 0);
}

}  // namespace
}  // namespace ql::test
