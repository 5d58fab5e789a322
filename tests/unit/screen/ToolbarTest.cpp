// The session toolbar and the modifier bar: the tap logic of the four modifiers (one-shot,
// locked by a double tap within 0.4 s, released), what each computer type shows, the items
// and their state, the display chooser's item, and closing the session.
#include <gtest/gtest.h>

#include "catalogue/ServerManager.h"
#include "platform/Strings.h"
#include "unit/screen/ScreenTestSupport.h"

namespace ql {
namespace {

class Toolbar : public test::ScreenFixture {
protected:
    void makeType(int computerType, bool controls = true) {
        auto s = ServerInfo::create();
        s->setComputerType(computerType);
        s->setControlsEnabled(controls);
        make(1024, 768, 800, 600, s);
    }
    HighlightButton& button(int i) { return *toolbar().modifierButtons()[size_t(i)]; }
    // Taps the modifier's button on the screen (a touch on it, lifted inside).
    void tapButton(int i) {
        Point c = button(i).convertPointTo(Point(25, 17), nullptr);
        toolbar().modButton();  // (the bar need not be shown for the logic; it is here)
        touch(9, TouchPhase::Began, c.x, c.y);
        touch(9, TouchPhase::Ended, c.x, c.y);
    }
};

TEST_F(Toolbar, ModifierTapsHoldLockAndRelease) {
    makeType(1);
    toolbar().toggleModbarView();
    advance(0.3);
    ASSERT_EQ(button(1).alpha(), 1);

    // One tap on Ctrl: down at once, one-shot (highlighted); the next key lets it go.
    tapButton(1);
    EXPECT_EQ(cc->takeKeys(), "+Ctrl");
    EXPECT_EQ(toolbar().getModifierForIndex(1), ToolbarHandler::kOneShot);
    EXPECT_TRUE(button(1).isHighlighted());
    advance(0.5);
    view->keyboardHandler()->sendKey("a", kKeyPressTap);
    advance(0.02);
    EXPECT_EQ(cc->takeKeys(), "+61 -61 -Ctrl");
    EXPECT_EQ(toolbar().getModifierForIndex(1), ToolbarHandler::kOff);
    EXPECT_FALSE(button(1).isHighlighted());

    // Two taps on Shift within 0.4 s: locked (blue, not highlighted); keys leave it down;
    // a further tap lets it go.
    tapButton(0);
    advance(0.1);
    tapButton(0);
    EXPECT_EQ(cc->takeKeys(), "+Shift");
    EXPECT_EQ(toolbar().getModifierForIndex(0), ToolbarHandler::kLocked);
    EXPECT_FALSE(button(0).isHighlighted());
    view->keyboardHandler()->sendKey("a", kKeyPressTap);
    advance(0.5);
    EXPECT_EQ(cc->takeKeys(), "+61 -61");
    tapButton(0);
    EXPECT_EQ(cc->takeKeys(), "-Shift");
    EXPECT_EQ(toolbar().getModifierForIndex(0), ToolbarHandler::kOff);
    advance(0.5);

    // A locked modifier tapped twice quickly: up, then down and locked again.
    tapButton(2);
    advance(0.1);
    tapButton(2);
    advance(0.5);
    cc->takeKeys();
    tapButton(2);
    advance(0.1);
    tapButton(2);
    EXPECT_EQ(cc->takeKeys(), "-Alt +Alt");
    EXPECT_EQ(toolbar().getModifierForIndex(2), ToolbarHandler::kLocked);
    advance(0.5);
    tapButton(2);
    advance(0.5);
    cc->takeKeys();

    // Taps at 0, 0.1, 0.2 and 0.5 s: one-shot, locked, off (window open until 0.6 s), and
    // the fourth is the second tap of that window: locked. (Each tap ends the previous
    // tap's timer, so a timer left from the first tap cannot close the third tap's window.)
    tapButton(3);
    advance(0.1);
    tapButton(3);
    advance(0.1);
    tapButton(3);
    advance(0.3);
    tapButton(3);
    EXPECT_EQ(cc->takeKeys(), "+Win -Win +Win");
    EXPECT_EQ(toolbar().getModifierForIndex(3), ToolbarHandler::kLocked);

    // Hiding the bar keeps the modifiers as they are.
    toolbar().toggleModbarView();
    advance(0.3);
    EXPECT_EQ(button(3).alpha(), 0);
    EXPECT_EQ(toolbar().getModifierForIndex(3), ToolbarHandler::kLocked);
}

TEST_F(Toolbar, AClickLetsOneShotModifiersGo) {
    makeType(1);
    toolbar().toggleModifier(1);
    EXPECT_EQ(cc->takeEvents(), "k+Ctrl");
    tap(500, 400);
    advance(0.5);
    EXPECT_EQ(cc->takeEvents(), "p400,300/1 p400,300/0 k-Ctrl");
}

TEST_F(Toolbar, TitlesByComputerType) {
    struct Case {
        int type;
        const char* alt;
        const char* opt;
        bool winImage;
    };
    for (const Case& c : {Case{0, "Cmd", "Opt", false}, Case{1, "Alt", "Win", true}, Case{2, "Alt", "Win", false},
                          Case{-1, "Alt", "Win", false}, Case{5, "Alt", "Win", false}}) {
        SCOPED_TRACE(c.type);
        makeType(c.type);
        EXPECT_EQ(button(0).currentTitle(), "Shift");
        EXPECT_EQ(button(1).currentTitle(), "Ctrl");
        EXPECT_EQ(button(2).currentTitle(), c.alt);
        EXPECT_EQ(button(3).currentTitle(), c.winImage ? "" : c.opt);
        EXPECT_EQ(toolbar().getModifierTitleForIndex(3), c.opt);
        EXPECT_EQ(button(2).titleLabel().font().size, 16);
        EXPECT_EQ(button(0).frame().size, Size(50, 35));
        EXPECT_EQ(button(0).frame().y(), toolbar().toolbar()->frame().maxY() + 10);
        EXPECT_DOUBLE_EQ(button(1).center().x, 3 * 1024 / 8.0);
        TearDown();
        SetUp();
    }
    // A session view under 400 points high: the small fonts.
    make(480, 320, 800, 600);
    EXPECT_TRUE(button(0).isSmall());
    EXPECT_EQ(button(0).titleLabel().font().size, 14);
    EXPECT_EQ(button(3).titleLabel().font().size, 18);
}

TEST_F(Toolbar, ItemsAndTheirState) {
    makeType(1, false);
    auto& tb = toolbar();
    // View only: the modifier bar's item stays off; close is always on.
    EXPECT_TRUE(tb.closeItem()->isEnabled());
    EXPECT_FALSE(tb.modbarItem()->isEnabled());
    EXPECT_EQ(tb.toolbar()->items().size(), 9u);
    EXPECT_EQ(tb.toolbar()->frame(), Rect(0, 0, 1024, tb.toolbar()->frame().height()));
    EXPECT_EQ(view->getMainBounds(), Rect(0, tb.toolbar()->frame().maxY(), 1024, 768 - tb.toolbar()->frame().maxY()));
    TearDown();
    SetUp();
    makeType(1, true);
    auto& t2 = toolbar();
    EXPECT_TRUE(t2.modbarItem()->isEnabled());
    // The session view hooks the keyboard and keypad items to its panels; an action set
    // here takes the keyboard item's place.
    EXPECT_TRUE(t2.keyboardItem()->isEnabled());
    int shown = 0;
    t2.setToggleKeyboardAction([&] { ++shown; });
    t2.enableToolbarItems();
    EXPECT_TRUE(t2.keyboardItem()->isEnabled());
    Point k = t2.keyboardButton()->convertPointTo(Point(20, 20), nullptr);
    touch(5, TouchPhase::Began, k.x, k.y);
    EXPECT_EQ(shown, 1) << "fires on touch down";
    touch(5, TouchPhase::Ended, k.x, k.y);

    // The display chooser's item comes once however many reports say so, and goes with
    // exactly its space.
    t2.addMultiMonitorIcon();
    t2.addMultiMonitorIcon();
    EXPECT_EQ(t2.toolbar()->items().size(), 11u);
    EXPECT_EQ(t2.toolbar()->items()[4], t2.multiMonitorItem());
    t2.removeMultiMonitorIcon();
    EXPECT_EQ(t2.toolbar()->items().size(), 9u);
    EXPECT_EQ(t2.toolbar()->items()[4], t2.modbarItem());
}

TEST_F(Toolbar, CloseAsksFirstWhenTheOptionSaysSo) {
    makeType(1);
    int ended = 0;
    SessionAppHooks hooks;
    hooks.sessionDidEnd = [&] { ++ended; };
    setSessionAppHooks(hooks);
    ServerManager::sharedManager().setDoConfirmDisconnection(true);
    toolbar().promptCloseConfirmation();
    auto alerts = AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    alerts[0]->tapButton(alerts[0]->cancelButtonIndex());
    advance(0.5);
    EXPECT_EQ(ended, 0) << "cancel leaves the session running";
    toolbar().promptCloseConfirmation();
    alerts = AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->buttonTitleAtIndex(alerts[0]->destructiveButtonIndex()), L("CLOSE_CONNECTION"));
    // Its text, not its key.
    EXPECT_EQ(alerts[0]->buttonTitleAtIndex(alerts[0]->destructiveButtonIndex()), "Close Connection");
    alerts[0]->tapButton(alerts[0]->destructiveButtonIndex());
    advance(0.5);
    EXPECT_EQ(ended, 1);
    ServerManager::sharedManager().setDoConfirmDisconnection(false);
    setSessionAppHooks({});
    view.reset();
}

// While an alert is up over a session, what the keyboard does under it reaches neither the
// server nor the modifier bar: Control and Shift pressed and let go, a key let go with
// Control held. Only a modifier held from before the alert is let go as it comes up.
TEST_F(Toolbar, KeysUnderAnAlertLeaveTheServerAndTheModifiersAlone) {
    makeType(1);
    auto& app = Application::shared();
    auto key = [&](KeyEvent::Type type, uint16_t usage, uint32_t flags, char32_t character = 0) {
        KeyEvent k;
        k.type = type;
        k.usage = usage;
        k.modifierFlags = flags;
        k.character = character;
        app.sendKey(k);
        advance(0.02);
    };
    const uint32_t shift = kKeyModifierShift, ctrl = kKeyModifierControl;
    // Shift held down as the alert comes.
    key(KeyEvent::FlagsChanged, kHidLeftShift, shift);
    EXPECT_EQ(cc->takeKeys(), "+Shift");
    EXPECT_EQ(toolbar().getModifierForIndex(0), ToolbarHandler::kLocked);
    auto alert = AlertView::make("Passwords Kept in a File", "", nullptr, "OK");
    alert->show();
    advance(1);

    key(KeyEvent::FlagsChanged, kHidLeftControl, shift | ctrl);
    key(KeyEvent::KeyDown, 6, shift | ctrl, 'c');
    key(KeyEvent::KeyUp, 6, shift | ctrl, 'c');
    EXPECT_EQ(cc->takeKeys(), "") << "a key let go with Control held";
    EXPECT_EQ(toolbar().getModifierForIndex(1), ToolbarHandler::kOff);
    key(KeyEvent::FlagsChanged, kHidLeftControl, shift);
    key(KeyEvent::FlagsChanged, kHidRightShift, shift);
    key(KeyEvent::KeyUp, 4, shift, 'a');
    key(KeyEvent::FlagsChanged, kHidRightShift, shift);  // (the other Shift is still down)
    key(KeyEvent::FlagsChanged, kHidRightControl, shift | ctrl);
    key(KeyEvent::FlagsChanged, kHidRightControl, shift);
    EXPECT_EQ(cc->takeKeys(), "") << "modifiers pressed and let go under the alert";
    EXPECT_EQ(toolbar().getModifierForIndex(1), ToolbarHandler::kOff);
    EXPECT_EQ(toolbar().getModifierForIndex(0), ToolbarHandler::kLocked);

    // The Shift held from before goes up.
    key(KeyEvent::FlagsChanged, kHidLeftShift, 0);
    EXPECT_EQ(cc->takeKeys(), "-Shift");
    EXPECT_EQ(toolbar().getModifierForIndex(0), ToolbarHandler::kOff);
    AlertView::dismissAll();
    advance(1);
}

}  // namespace
}  // namespace ql
