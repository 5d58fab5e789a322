// Alerts take turns: one is up at a time, a security question comes in front of any other,
// and an alert answers only a press that began after it came to the front and a
// double-click time later (on the loop's clock, driven here by hand), so that the second
// click of a double click meant for one alert never answers the one that comes up after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UiTestSupport.h"

namespace ql::test {
namespace {

class AlertTurns : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        window = std::make_shared<Window>(Rect{0, 0, 320, 568});
        window->setRootViewController(std::make_shared<ViewController>());
        window->makeKeyAndVisible();
        window->layoutIfNeeded();
    }
    void TearDown() override {
        AlertView::dismissAll();
        window = nullptr;
        UiFixture::TearDown();
    }

    // An alert whose answers go to `answers` as "<title> <button>".
    std::shared_ptr<AlertView> alert(const std::string& title, const std::string& cancel,
                                     const std::vector<std::string>& others = {}, bool question = false) {
        auto a = AlertView::make(title, "", nullptr, cancel, others);
        a->setSecurityQuestion(question);
        a->setCallback([this](AlertView& v, int i) { answers.push_back(v.title() + " " + v.buttonTitleAtIndex(i)); });
        return a;
    }
    std::shared_ptr<AlertView> notice(const std::string& title) { return alert(title, "OK"); }
    // As a host key's or a certificate's: Reject, the cancel button, is the default.
    std::shared_ptr<AlertView> question(const std::string& title) {
        auto q = alert(title, "Reject", {"Accept"}, true);
        q->setPreferredButtonIndex(q->cancelButtonIndex());
        return q;
    }

    // Where button `i` of `a` shows, in window coordinates (every window fills the screen).
    static Point buttonPoint(const AlertView& a, int i) { return a.buttonRect(i).center(); }

    // The mouse as the event source sends it: a press goes to the window on top, its
    // release to the window that had the press while there is one.
    Window* topWindow() {
        auto ws = Application::shared().windows();
        return ws.empty() ? nullptr : ws.back().get();
    }
    void mouse(MouseEvent::Type type, const Point& p) {
        if (type == MouseEvent::ButtonDown) pressWindow = topWindow() ? topWindow()->weak_from_this() : std::weak_ptr<Responder>();
        auto w = std::static_pointer_cast<Window>(pressWindow.lock());
        if (!w && topWindow()) w = std::static_pointer_cast<Window>(topWindow()->shared_from_this());
        ASSERT_NE(w, nullptr);
        MouseEvent e;
        e.type = type;
        e.button = 1;
        e.location = p;
        e.timestamp = now();
        Application::shared().sendMouse(*w, e);
    }
    void press(const Point& p) { mouse(MouseEvent::ButtonDown, p); }
    void release(const Point& p) { mouse(MouseEvent::ButtonUp, p); }
    void click(const Point& p) {
        press(p);
        release(p);
    }
    void key(uint16_t usage, bool repeat = false) {
        KeyEvent e{KeyEvent::KeyDown, usage, 0};
        e.isRepeat = repeat;
        Application::shared().sendKey(e);
    }
    void keyUp(uint16_t usage) { Application::shared().sendKey({KeyEvent::KeyUp, usage, 0}); }

    static bool onScreen(const AlertView& a) { return a.isVisible() && !a.isWaiting() && a.window() && !a.window()->isHidden(); }

    std::shared_ptr<Window> window;
    std::weak_ptr<Responder> pressWindow;
    std::vector<std::string> answers;
};

// A second and a third alert wait, in their order, each until the one up is answered; only
// the one up has a window, and it has the keys.
TEST_F(AlertTurns, AnAlertShownWhileAnotherIsUpWaitsForItsTurn) {
    auto first = notice("First"), second = notice("Second"), third = alert("Third", "Cancel", {"Go"});
    first->show();
    second->show();
    third->show();
    EXPECT_TRUE(onScreen(*first));
    for (const auto& waiting : {second, third}) {
        EXPECT_TRUE(waiting->isVisible());
        EXPECT_TRUE(waiting->isWaiting());
        EXPECT_EQ(waiting->window(), nullptr) << waiting->title();
    }
    EXPECT_EQ(AlertView::visibleAlerts().size(), 3u);
    EXPECT_EQ(AlertView::topmostAlert(), first);
    EXPECT_EQ(Application::shared().keyWindow(), first->window());

    key(kHidReturn);
    keyUp(kHidReturn);
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(onScreen(*second));
    EXPECT_TRUE(third->isWaiting());
    EXPECT_EQ(Application::shared().keyWindow(), second->window());
    second->tapButton(0);
    EXPECT_TRUE(onScreen(*third));
    EXPECT_EQ(AlertView::topmostAlert(), third);
    key(kHidEscape);
    keyUp(kHidEscape);
    EXPECT_EQ(answers, (std::vector<std::string>{"First OK", "Second OK", "Third Cancel"}));
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(Application::shared().keyWindow(), window.get());

    // An alert answered by code before its turn never comes up.
    first = notice("First");
    second = notice("Second");
    first->show();
    second->show();
    second->dismissWithClickedButtonIndex(0, false);
    first->tapButton(0);
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(Application::shared().keyWindow(), window.get());
}

// A security question never waits behind an alert that is not one, nor comes up under it:
// the notice up steps back and comes again once the question is answered. Questions take
// turns among themselves, and those waiting come before the notices that wait.
TEST_F(AlertTurns, ASecurityQuestionComesInFrontAndTheNoticeWaits) {
    auto kept = notice("Passwords Kept in a File");
    kept->show();
    advance(1);
    auto identity = question("Server Identity");
    identity->show();
    EXPECT_TRUE(onScreen(*identity));
    EXPECT_TRUE(kept->isWaiting());
    EXPECT_EQ(kept->window(), nullptr);
    EXPECT_EQ(AlertView::topmostAlert(), identity);
    EXPECT_EQ(Application::shared().keyWindow(), identity->window());
    // Raised while the question is up: a notice waits, and so does a second question.
    auto later = notice("Later");
    auto hostKey = question("Host Key");
    later->show();
    hostKey->show();
    EXPECT_TRUE(later->isWaiting());
    EXPECT_TRUE(hostKey->isWaiting());
    key(kHidEscape);
    keyUp(kHidEscape);
    EXPECT_TRUE(onScreen(*hostKey));
    hostKey->tapButton(1);
    EXPECT_TRUE(onScreen(*kept));
    EXPECT_TRUE(later->isWaiting());
    kept->tapButton(0);
    later->tapButton(0);
    EXPECT_EQ(answers, (std::vector<std::string>{"Server Identity Reject", "Host Key Accept", "Passwords Kept in a File OK",
                                                 "Later OK"}));
}

// The reported double click and its kin. Each case puts alerts up, then clicks or presses
// where a button is; only the listed answers may come of it.
TEST_F(AlertTurns, APressActsOnlyIfItBeganAfterTheAlertCameToTheFrontAndItsDoubleClickTime) {
    const double dc = Application::shared().doubleClickInterval();
    ASSERT_DOUBLE_EQ(dc, 0.5);

    // A notice up for a while and a question raised with it: the question comes in front,
    // and neither the double click meant for the notice's OK nor a click within the
    // double-click time answers it; a click after that does.
    {
        SCOPED_TRACE("question raised with a notice up");
        auto kept = notice("Kept");
        kept->show();
        advance(2);
        auto identity = question("Identity");
        identity->show();
        Point accept = buttonPoint(*identity, 1);
        click(accept);
        advance(0.1);
        click(accept);
        advance(dc - 0.1 - 0.01);
        click(accept);
        EXPECT_TRUE(answers.empty());
        EXPECT_TRUE(onScreen(*identity));
        advance(0.02);
        click(accept);
        EXPECT_EQ(answers, (std::vector<std::string>{"Identity Accept"}));
        EXPECT_TRUE(onScreen(*kept));
        AlertView::dismissAll();
        answers.clear();
    }
    // The press began on the notice, up for a while, and the question came before its
    // release: the release answers neither.
    {
        SCOPED_TRACE("question raised during a press on the notice");
        auto kept = notice("Kept");
        kept->show();
        advance(2);
        Point ok = buttonPoint(*kept, 0);
        press(ok);
        auto identity = question("Identity");
        identity->show();
        advance(2);
        release(ok);
        EXPECT_TRUE(answers.empty());
        EXPECT_TRUE(onScreen(*identity));
        EXPECT_TRUE(kept->isWaiting());
        AlertView::dismissAll();
    }
    // A double click on a notice with another waiting: the first click answers it, the
    // second comes within the double-click time of the next one's coming up and does
    // nothing; nor does a press begun within that time and let go after it.
    {
        SCOPED_TRACE("double click with a notice waiting");
        auto first = notice("First"), second = notice("Second");
        first->show();
        second->show();
        advance(1);
        Point ok = buttonPoint(*first, 0);
        click(ok);
        ASSERT_TRUE(onScreen(*second));
        ASSERT_TRUE(second->buttonRect(0).contains(ok));
        advance(0.08);
        click(ok);
        advance(0.2);
        press(ok);
        advance(dc);
        release(ok);
        EXPECT_EQ(answers, (std::vector<std::string>{"First OK"}));
        EXPECT_TRUE(onScreen(*second));
        click(ok);
        EXPECT_EQ(answers, (std::vector<std::string>{"First OK", "Second OK"}));
        answers.clear();
    }
    // Touches are pressed and let go as the mouse is.
    {
        SCOPED_TRACE("touch");
        auto identity = question("Identity");
        identity->show();
        Point accept = buttonPoint(*identity, 1);
        auto& app = Application::shared();
        app.sendTouch(*identity->window(), 7, TouchPhase::Began, accept, now());
        advance(dc + 1);
        app.sendTouch(*identity->window(), 7, TouchPhase::Ended, accept, now());
        EXPECT_TRUE(answers.empty());
        app.sendTouch(*identity->window(), 8, TouchPhase::Began, accept, now());
        app.sendTouch(*identity->window(), 8, TouchPhase::Ended, accept, now());
        EXPECT_EQ(answers, (std::vector<std::string>{"Identity Accept"}));
        answers.clear();
    }
}

// A connection's sheet, presented as a screen, comes up at once, under an alert that is up;
// it takes presses only once it is in front again and its double-click time has passed.
TEST_F(AlertTurns, ASheetLeftInFrontByAnAnsweredAlertWaitsItsDoubleClickTime) {
    auto kept = notice("Kept");
    kept->show();
    advance(1);
    auto sheet = AlertController::make("Connecting", "", AlertControllerStyle::ActionSheet);
    sheet->addAction(std::make_shared<AlertAction>("Cancel", AlertActionStyle::Default,
                                                   [this](AlertAction&) { answers.push_back("Connecting Cancel"); }));
    window->rootViewController()->presentViewController(sheet, false);
    advance(1);
    AlertView* panel = sheet->panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->isWaiting());
    EXPECT_EQ(AlertView::topmostAlert(), kept);
    EXPECT_FALSE(panel->takesPresses());
    Point cancel = panel->convertPointTo(panel->buttonRect(0).center(), window.get());
    Point ok = buttonPoint(*kept, 0);
    click(ok);
    EXPECT_EQ(answers, (std::vector<std::string>{"Kept OK"}));
    EXPECT_EQ(AlertView::topmostAlert().get(), panel);
    click(cancel);
    advance(1);
    EXPECT_EQ(answers, (std::vector<std::string>{"Kept OK"}));
    EXPECT_TRUE(panel->takesPresses());
    click(cancel);
    advance(1);
    EXPECT_EQ(answers, (std::vector<std::string>{"Kept OK", "Connecting Cancel"}));
}

// Keys: Return held down from before an alert came to the front answers nothing there by
// its repeats; pressed anew it does.
TEST_F(AlertTurns, AKeyHeldFromBeforeTheAlertCameAnswersNothingByItsRepeats) {
    auto first = notice("First"), second = notice("Second");
    first->show();
    second->show();
    advance(1);
    key(kHidReturn);
    EXPECT_EQ(answers, (std::vector<std::string>{"First OK"}));
    ASSERT_TRUE(onScreen(*second));
    for (int i = 0; i < 3; ++i) key(kHidReturn, true);
    EXPECT_EQ(answers, (std::vector<std::string>{"First OK"}));
    EXPECT_TRUE(onScreen(*second));
    keyUp(kHidReturn);
    // Held from before the question came over the notice: the same.
    key(kHidSpace);
    auto identity = question("Identity");
    identity->show();
    key(kHidTab);
    key(kHidSpace, true);
    EXPECT_TRUE(onScreen(*identity));
    keyUp(kHidSpace);
    key(kHidSpace);
    keyUp(kHidSpace);
    EXPECT_EQ(answers, (std::vector<std::string>{"First OK", "Identity Reject"}));
    key(kHidReturn);
    keyUp(kHidReturn);
    EXPECT_EQ(answers, (std::vector<std::string>{"First OK", "Identity Reject", "Second OK"}));
}

}  // namespace
}  // namespace ql::test
