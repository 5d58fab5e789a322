// The UI model's pieces on their own: geometry and autoresizing, hit-testing and touch
// dispatch, controls, text editing, scroll views, table updates, overlays and screens.
#include <gtest/gtest.h>

#include <cmath>

#include "DemoTree.h"
#include "UiTestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/Strings.h"
#include "platform/ui/TextUtil.h"

#include <atomic>
#include <limits>
#include <thread>

namespace ql::test {
namespace {

using Model = UiFixture;

// The default size gives the numbers later tests count on: a 44-point bar at the bottom of a
// 568-point screen starts at 524. The caller holds the returned pointer for as long as it uses the
// window.
std::shared_ptr<Window> shownWindow(Size s = {320, 568}) {
    auto w = std::make_shared<Window>(Rect{0, 0, s.width, s.height});
    w->makeKeyAndVisible();
    return w;
}

// The parent grows by 100 both ways. Across, the child has left margin 10, width 100 and right
// margin 90; down, top margin 20, height 50 and bottom margin 30. Along each axis the flexible
// parts split the 100 in proportion to those sizes, and with none flexible the child stays where
// it is.
TEST_F(Model, AutoresizingMasksShareTheChangeAmongFlexibleParts) {
    struct Case {
        // A plain number rather than named flags, so that a raw mask such as 26 can stand in the
        // table.
        unsigned mask;
        Rect expect;
    } cases[] = {
        {kAutoresizingNone, {10, 20, 100, 50}},
        {kAutoresizingFlexibleWidth, {10, 20, 200, 50}},
        {kAutoresizingFlexibleLeftMargin, {110, 20, 100, 50}},
        {kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight, {10, 20, 200, 150}},
        // Width and right margin share 100 points in proportion 100 : 90.
        {kAutoresizingFlexibleWidth | kAutoresizingFlexibleRightMargin, {10, 20, 100 + 100.0 * 100 / 190, 50}},
        {kAutoresizingFlexibleTopMargin | kAutoresizingFlexibleBottomMargin, {10, 20 + 100.0 * 20 / 50, 100, 50}},
        // Width, top margin and height: the session view's touch layer (mask 26).
        {26, {10, 20 + 100.0 * 20 / 70, 200, 50 + 100.0 * 50 / 70}},
    };
    // Each case needs a new parent and child, because the resize changes both frames for good.
    for (auto& c : cases) {
        auto parent = std::make_shared<View>(Rect{0, 0, 200, 100});
        auto child = std::make_shared<View>(Rect{10, 20, 100, 50});
        child->setAutoresizingMask(c.mask);
        parent->addSubview(child);
        // This is the step that triggers autoresizing. The child must already have its mask and
        // its parent by now, since the shares come from its frame before the change.
        parent->setFrame({0, 0, 300, 200});
        Rect f = child->frame();
        EXPECT_NEAR(f.x(), c.expect.x(), 1e-9) << c.mask;
        EXPECT_NEAR(f.y(), c.expect.y(), 1e-9) << c.mask;
        // A tolerance is needed because the shares are fractions. With width and right margin
        // flexible the width becomes 100 + 10000 / 190, about 152.63; with mask 26 the height
        // becomes 50 + 5000 / 70, about 121.43.
        EXPECT_NEAR(f.width(), c.expect.width(), 1e-9) << c.mask;
        EXPECT_NEAR(f.height(), c.expect.height(), 1e-9) << c.mask;
    }
}

TEST_F(Model, ConversionHitTestAndTreeOrder) {
    auto w = shownWindow();
    auto holder = std::make_shared<View>(Rect{50, 100, 200, 200});
    // A bounds origin of (20, 30) moves the children up and left by that much. A child at (40, 50)
    // then shows in the window at 50 + 40 - 20 = 70 across and 100 + 50 - 30 = 120 down.
    holder->setBounds({20, 30, 200, 200});  // scrolled content
    auto a = std::make_shared<View>(Rect{40, 50, 40, 40});
    a->setTag(1);
    // The same frame as the first child, so only the sibling order and the flags decide which of
    // the two is hit.
    auto b = std::make_shared<View>(Rect{40, 50, 40, 40});
    b->setTag(2);
    w->addSubview(holder);
    holder->addSubview(a);
    // Subviews are listed from the back to the front, so the view inserted below comes first in
    // the list although it was added last.
    holder->insertSubviewBelow(b, a.get());
    EXPECT_EQ(holder->subviews().front(), b);
    EXPECT_EQ(w->viewWithTag(2), b.get());
    EXPECT_EQ(a->convertPointTo({0, 0}, w.get()), (Point{70, 120}));
    // The way back must undo both the holder's frame and its scrolled bounds, so the pair of
    // checks would catch a conversion that handles only one direction.
    EXPECT_EQ(w->convertPointTo({70, 120}, a.get()), (Point{0, 0}));
    // The topmost sibling takes the hit; a hidden or non-interactive one is passed over.
    EXPECT_EQ(w->hitTest({75, 125}), a.get());
    a->setHidden(true);
    EXPECT_EQ(w->hitTest({75, 125}), b.get());
    // Now neither sibling can take the point, and the hit falls to their parent: (75, 125) lies
    // inside the holder, which covers 50 to 250 across and 100 to 300 down.
    b->setUserInteractionEnabled(false);
    EXPECT_EQ(w->hitTest({75, 125}), holder.get());
    // Only the order changes here; the view stays non-interactive.
    holder->bringSubviewToFront(b.get());
    EXPECT_EQ(holder->subviews().back(), b);
    // A transform scales about the centre.
    auto t = std::make_shared<View>(Rect{0, 0, 100, 100});
    w->addSubview(t);
    // The centre (50, 50) stays fixed while the half size grows from 50 to 100, so the frame runs
    // from -50 to 150 on both axes.
    t->setTransform(AffineTransform::makeScale(2, 2));
    EXPECT_EQ(t->frame(), (Rect{-50, -50, 200, 200}));
    // The corner (100, 100) is 50 from the centre and ends up 100 from it, at 150. Conversion
    // therefore has to go through the transform and not just add frame origins.
    EXPECT_EQ(t->convertPointTo({100, 100}, w.get()), (Point{150, 150}));
    // Removing keeps nothing behind.
    b->removeFromSuperview();
    // The test's own pointer keeps the view alive, so its links to the old tree can still be read
    // after the removal.
    EXPECT_EQ(b->superview(), nullptr);
    EXPECT_EQ(b->window(), nullptr);
    EXPECT_EQ(w->viewWithTag(2), nullptr);
}

// Logs every touch call as the phase name and the number of touches handed over, so "began1" means
// one touch in that call. Tests compare the log to check both order and grouping.
struct Recorder : View {
    std::vector<std::string> log;
    // Counts the touches in the whole event, which can be more than the call was given: a second
    // finger arrives alone in its set while the event lists both.
    size_t lastAll = 0;
    int lastTapCount = 0;
    // Without multiple touch the view would be given only its first finger, as the end of the
    // touch test shows.
    explicit Recorder(const Rect& f) : View(f) { setMultipleTouchEnabled(true); }
    // Reads the first touch of the set, so it relies on never being called with an empty one.
    void note(const char* what, const TouchSet& t, Event* e) {
        log.push_back(std::string(what) + std::to_string(t.size()));
        lastAll = e->allTouches().size();
        lastTapCount = t.front()->tapCount();
    }
    void touchesBegan(const TouchSet& t, Event* e) override { note("began", t, e); }
    void touchesMoved(const TouchSet& t, Event* e) override { note("moved", t, e); }
    void touchesEnded(const TouchSet& t, Event* e) override { note("ended", t, e); }
    void touchesCancelled(const TouchSet& t, Event* e) override { note("cancelled", t, e); }
};

// Touches are fed in by hand with a finger number, a window point and a time in seconds. The same
// number must be used from Began to Ended, since it is what ties the phases of one finger
// together.
TEST_F(Model, TouchesReachTheViewUnderTheFingerWithPhasesAndTapCounts) {
    auto w = shownWindow();
    auto r = std::make_shared<Recorder>(Rect{0, 0, 320, 568});
    w->addSubview(r);
    auto& app = Application::shared();
    app.sendTouch(*w, 1, TouchPhase::Began, {10, 10}, 1.0);
    app.sendTouch(*w, 2, TouchPhase::Began, {100, 100}, 1.01);
    // The second call brought one new touch, but the event also lists the first finger, which is
    // still down.
    EXPECT_EQ(r->lastAll, 2u);
    app.sendTouch(*w, 2, TouchPhase::Moved, {110, 100}, 1.02);
    app.sendTouch(*w, 1, TouchPhase::Ended, {10, 10}, 1.03);
    app.sendTouch(*w, 2, TouchPhase::Cancelled, {110, 100}, 1.04);
    // Each call carries just the finger that changed. The resting finger is not reported again
    // when the other one moves or ends.
    EXPECT_EQ(r->log, (std::vector<std::string>{"began1", "began1", "moved1", "ended1", "cancelled1"}));
    // Quick taps at one place count up; a far or late one starts again.
    struct Tap {
        double t;
        Point p;
        int count;
    } taps[] = {{2.0, {50, 50}, 1}, {2.2, {52, 51}, 2}, {2.4, {50, 50}, 3}, {2.6, {200, 200}, 1}, {3.5, {200, 200}, 1}};
    // The second tap is 0.2 s after the first and about 2 points away, so it counts 2. The fourth
    // is soon enough but 150 points off on each axis, and the fifth is in place but 0.9 s later,
    // so both go back to 1.
    for (auto& tp : taps) {
        app.sendTouch(*w, 7, TouchPhase::Began, tp.p, tp.t);
        // Checked while the finger is still down: the tap count is already settled when the touch
        // begins.
        EXPECT_EQ(r->lastTapCount, tp.count) << tp.t;
        app.sendTouch(*w, 7, TouchPhase::Ended, tp.p, tp.t + 0.05);
    }
    // A single-touch view gets only the first finger.
    r->setMultipleTouchEnabled(false);
    // Drops the entries of the taps above, so the comparison below sees the two overlapping
    // fingers alone.
    r->log.clear();
    app.sendTouch(*w, 1, TouchPhase::Began, {10, 10}, 5.0);
    app.sendTouch(*w, 2, TouchPhase::Began, {20, 20}, 5.0);
    app.sendTouch(*w, 2, TouchPhase::Ended, {20, 20}, 5.1);
    app.sendTouch(*w, 1, TouchPhase::Ended, {10, 10}, 5.1);
    // Finger 2 leaves no trace at all, neither its beginning nor its end, so the view never gets
    // an Ended without a matching Began.
    EXPECT_EQ(r->log, (std::vector<std::string>{"began1", "ended1"}));
}

// The target listens to all events, which makes the recorded list the exact order in which the
// button sends them. The highlight and the title are checked at both ends of each touch because
// they must follow the same path.
TEST_F(Model, ButtonSendsTouchEventsAndHighlights) {
    auto w = shownWindow();
    auto b = Button::make(ButtonType::System);
    b->setFrame({100, 100, 80, 40});
    b->setTitle("Go");
    b->setTitle("Gone", ControlState::Highlighted);
    w->addSubview(b);
    std::vector<unsigned> events;
    b->addTarget(kControlEventAllEvents, [&](Control&, unsigned e) { events.push_back(e); });
    auto& app = Application::shared();
    // The button covers 100 to 180 by 100 to 140. The touch begins at its centre (140, 120), and
    // the second case drags it to (400, 400), well outside.
    struct Case {
        Point end;
        bool cancel;
        std::vector<unsigned> expect;
    } cases[] = {
        {{140, 120}, false, {kControlEventTouchDown, kControlEventTouchDragInside, kControlEventTouchUpInside}},
        {{400, 400}, false, {kControlEventTouchDown, kControlEventTouchDragOutside, kControlEventTouchDragExit, kControlEventTouchUpOutside}},
        {{140, 120}, true, {kControlEventTouchDown, kControlEventTouchDragInside, kControlEventTouchCancel}},
    };
    // Cases start five seconds apart, so one press is not taken for a repeated tap of the one
    // before.
    double t = 10;
    for (auto& c : cases) {
        events.clear();
        app.sendTouch(*w, 1, TouchPhase::Began, {140, 120}, t);
        EXPECT_TRUE(b->isHighlighted());
        EXPECT_EQ(b->currentTitle(), "Gone");
        // Leaving the button gives two events from this one move: first the drag outside, then the
        // exit.
        app.sendTouch(*w, 1, TouchPhase::Moved, c.end, t + 0.1);
        // A cancelled touch ends in the cancel event even though the finger is still inside, and
        // no touch-up is sent. Code that acts on touch-up inside therefore does nothing on a
        // cancel.
        app.sendTouch(*w, 1, c.cancel ? TouchPhase::Cancelled : TouchPhase::Ended, c.end, t + 0.2);
        EXPECT_EQ(events, c.expect);
        // The highlight has to go after all three endings, or the button would keep showing its
        // highlighted title.
        EXPECT_FALSE(b->isHighlighted());
        EXPECT_EQ(b->currentTitle(), "Go");
        t += 5;
    }
    // A disabled button takes the touch but sends nothing.
    b->setEnabled(false);
    events.clear();
    tapView(*b, t);
    EXPECT_TRUE(events.empty());
}

// The three controls share one rule: values set by code are silent, and a touch reports only when
// it changes the value. A counter for each control shows both halves of the rule.
TEST_F(Model, SegmentedSliderAndPageControlsChangeOnlyByTouch) {
    auto w = shownWindow();
    auto seg = std::make_shared<SegmentedControl>(std::vector<std::string>{"ALL", "ONLINE"});
    seg->setFrame({10, 10, 200, 30});
    auto slider = std::make_shared<Slider>();
    slider->setFrame({10, 60, 228, 31});
    auto pages = std::make_shared<PageControl>();
    pages->setFrame({10, 100, 200, 36});
    pages->setNumberOfPages(3);
    // The list of base pointers lets controls of three different types go through one loop.
    for (auto v : std::vector<ViewRef>{seg, slider, pages}) w->addSubview(v);
    int segChanges = 0, sliderChanges = 0, pageChanges = 0;
    seg->addTarget(kControlEventValueChanged, [&](Control&, unsigned) { ++segChanges; });
    slider->addTarget(kControlEventValueChanged, [&](Control&, unsigned) { ++sliderChanges; });
    pages->addTarget(kControlEventValueChanged, [&](Control&, unsigned) { ++pageChanges; });
    seg->setSelectedSegmentIndex(0);
    slider->setValue(0.5);
    pages->setCurrentPage(1);
    // All three values were just set from code, so a count here would mean that a program's own
    // update comes back to it as if the user had made it.
    EXPECT_EQ(segChanges + sliderChanges + pageChanges, 0);
    // The control spans 10 to 210 across and has two segments of 100 points each, so 160 falls in
    // the second one.
    tapAt(*w, {160, 25}, 1);
    EXPECT_EQ(seg->selectedSegmentIndex(), 1);
    tapAt(*w, {160, 25}, 3);  // the selected segment again: no change
    EXPECT_EQ(segChanges, 1);
    // Disables the first segment only. The tap at 50 falls on it, and the selection stays on the
    // second.
    seg->setEnabled(false, 0);
    tapAt(*w, {50, 25}, 5);
    EXPECT_EQ(seg->selectedSegmentIndex(), 1);
    // The slider follows the finger along its track and clamps at the ends.
    auto& app = Application::shared();
    // The track is 14 points short of the frame at each end: it runs from 24 to 224, 200 points
    // long. So 24 gives 0 and 124 gives 100 / 200 = 0.5.
    app.sendTouch(*w, 1, TouchPhase::Began, {24, 75}, 7);
    EXPECT_DOUBLE_EQ(slider->value(), 0.0);
    app.sendTouch(*w, 1, TouchPhase::Moved, {124, 75}, 7.1);
    EXPECT_NEAR(slider->value(), 0.5, 1e-9);
    // Far past the right end, where the value stops at 1 and the slider still follows the finger
    // outside its frame.
    app.sendTouch(*w, 1, TouchPhase::Moved, {900, 75}, 7.2);
    app.sendTouch(*w, 1, TouchPhase::Ended, {900, 75}, 7.3);
    EXPECT_DOUBLE_EQ(slider->value(), 1.0);
    // One change for the touch down (0.5 to 0), one for each move; lifting the finger at the same
    // place adds none.
    EXPECT_EQ(sliderChanges, 3);
    // A tap right of the middle moves one page on, from 1 to 2. The next tap finds the last of the
    // three pages already shown, so it neither wraps round nor reports a change.
    tapAt(*w, {180, 118}, 9);
    EXPECT_EQ(pages->currentPage(), 2);
    tapAt(*w, {180, 118}, 11);
    EXPECT_EQ(pages->currentPage(), 2);
    EXPECT_EQ(pageChanges, 1);
}

// A text view that is its own delegate and logs what it is told, so a test can hold the view and
// read the calls in one object.
struct HiddenText : TextView, TextViewDelegate {
    std::vector<std::string> log;
    bool canBecome = true;
    // The flag can only forbid the focus. When it is true the text view's own answer still counts.
    bool canBecomeFirstResponder() const override { return canBecome && TextView::canBecomeFirstResponder(); }
    // Sizes are in UTF-16 units, the unit in which the ranges count too.
    void textViewDidChange(TextView& t) override { log.push_back("change " + std::to_string(t.text16().size())); }
    void textViewDidChangeSelection(TextView& t) override {
        log.push_back("sel " + std::to_string(t.selectedRange().location) + "," + std::to_string(t.selectedRange().length));
    }
};

// The text has three lines of 9 characters and two line breaks, 29 units in all. Unit 14 is column
// 4 of the second line, which starts at 10; the other expected positions follow from that.
TEST_F(Model, TextViewCountsUtf16UnitsAroundTheCaret) {
    auto w = shownWindow();
    auto tv = std::make_shared<HiddenText>();
    // Off the screen on purpose: taking the focus and receiving keys must not depend on the view
    // being visible.
    tv->setFrame({-500, -500, 100, 100});
    tv->setTextViewDelegate(tv.get());
    w->addSubview(tv);
    const std::string sentinel = "w wiwww w\nw w  ww w\nw wiwww w";
    tv->setText(sentinel);
    tv->setSelectedRange({14, 0});
    EXPECT_TRUE(tv->log.empty());  // changes by code are not reported
    ASSERT_TRUE(tv->becomeFirstResponder());
    auto& app = Application::shared();
    app.sendText("x");
    EXPECT_EQ(tv->text16().size(), 30u);
    EXPECT_EQ(tv->text16()[14], u'x');
    // The caret call comes before the change call. A delegate that reads the selection while
    // handling the change thus already finds the new caret.
    EXPECT_EQ(tv->log, (std::vector<std::string>{"sel 15,0", "change 30"}));
    // An emoji is two units; deleting backwards takes both.
    tv->setText(sentinel);
    tv->setSelectedRange({14, 0});
    // Four bytes in UTF-8 but a surrogate pair in UTF-16, so the 29 units become 31. Deleting just
    // one unit of the pair would leave broken text behind.
    app.sendText("\xF0\x9F\x98\x80");
    EXPECT_EQ(tv->text16().size(), 31u);
    app.sendKey({KeyEvent::KeyDown, kHidBackspace, 0});
    EXPECT_EQ(tv->text(), sentinel);
    // An ordinary character this time, so one unit goes: 29 becomes 28.
    app.sendKey({KeyEvent::KeyDown, kHidBackspace, 0});
    EXPECT_EQ(tv->text16().size(), 28u);
    // Return and Tab type their characters; arrows move the caret by lines.
    tv->setText(sentinel);
    tv->setSelectedRange({14, 0});
    app.sendKey({KeyEvent::KeyDown, kHidReturn, 0});
    app.sendKey({KeyEvent::KeyDown, kHidTab, 0});
    // The two keys insert in turn at the caret: the line break at unit 14, then the tab at 15.
    EXPECT_EQ(tv->text16().substr(14, 2), u"\n\t");
    tv->setText(sentinel);
    tv->setSelectedRange({14, 0});
    tv->log.clear();
    app.sendKey({KeyEvent::KeyDown, kHidUp, 0});
    // Up keeps column 4 and goes from the second line to the first, from 14 to 4. Two steps down
    // then pass 14 and stop at 24, the same column of the third line.
    EXPECT_EQ(tv->selectedRange(), (TextRange{4, 0}));
    app.sendKey({KeyEvent::KeyDown, kHidDown, 0});
    app.sendKey({KeyEvent::KeyDown, kHidDown, 0});
    EXPECT_EQ(tv->selectedRange(), (TextRange{24, 0}));
    app.sendKey({KeyEvent::KeyDown, kHidLeft, kKeyModifierShift});
    // Shift with Left extends instead of moving: the range covers the unit between the old caret
    // at 24 and the new one at 23.
    EXPECT_EQ(tv->selectedRange(), (TextRange{23, 1}));
    // A view that refuses the focus does not take it.
    auto other = std::make_shared<HiddenText>();
    other->canBecome = false;
    w->addSubview(other);
    EXPECT_FALSE(other->becomeFirstResponder());
    // The refusal must come before the present holder is asked to give up the focus, or nobody
    // would have it now.
    EXPECT_TRUE(tv->isFirstResponder());
}

// One delegate can serve several fields, because the log names each by its placeholder. The flags
// let a test refuse any step of the focus change.
struct FieldDelegate : TextFieldDelegate {
    bool allowBegin = true, allowEnd = true;
    std::string rejectChar;
    std::vector<std::string> log;
    bool textFieldShouldBeginEditing(TextField&) override { return allowBegin; }
    bool textFieldShouldEndEditing(TextField&) override { return allowEnd; }
    void textFieldDidBeginEditing(TextField& f) override { log.push_back("begin " + f.placeholder()); }
    void textFieldDidEndEditing(TextField& f) override { log.push_back("end " + f.placeholder()); }
    // Compares the whole inserted string, not each character in it: with "!" set, "!" alone is
    // refused but "a!" would pass.
    bool shouldChangeCharacters(TextField&, TextRange, const std::string& s) override { return s != rejectChar; }
};

// Moving the focus takes two agreements: the field that has it must be willing to end, and the one
// tapped must be willing to begin. A refusal on either side leaves everything as it was.
TEST_F(Model, TextFieldFocusMovesOnlyWhenTheDelegatesAgree) {
    auto w = shownWindow();
    FieldDelegate d;
    auto a = std::make_shared<TextField>(Rect{10, 10, 200, 30});
    auto b = std::make_shared<TextField>(Rect{10, 50, 200, 30});
    a->setPlaceholder("a");
    b->setPlaceholder("b");
    a->setDelegate(&d);
    b->setDelegate(&d);
    w->addSubview(a);
    w->addSubview(b);
    d.allowBegin = false;
    tapView(*a, 1);
    EXPECT_FALSE(a->isFirstResponder());
    d.allowBegin = true;
    tapView(*a, 2);
    EXPECT_TRUE(a->isEditing());
    // The first field now holds on to its editing, so a tap on the second must not start a second
    // editing session beside it.
    d.allowEnd = false;
    tapView(*b, 3);
    EXPECT_TRUE(a->isFirstResponder());
    d.allowEnd = true;
    tapView(*b, 4);
    EXPECT_TRUE(b->isFirstResponder());
    // The old field ends before the new one begins, and the two refused taps have left no entries.
    EXPECT_EQ(d.log, (std::vector<std::string>{"begin a", "end a", "begin b"}));
    d.rejectChar = "!";
    Application::shared().sendText("hi");
    // Refused text is dropped as a whole and leaves the earlier input alone.
    Application::shared().sendText("!");
    EXPECT_EQ(b->text(), "hi");
    b->setSecureTextEntry(true);
    // One bullet (U+2022, three bytes) for each character. Only the displayed text is masked; the
    // field's text is still the typed one.
    EXPECT_EQ(b->displayText(), "\xE2\x80\xA2\xE2\x80\xA2");
    // Leaving the window gives up the focus.
    b->removeFromSuperview();
    // A field outside a window could not show what is typed, so the application must not keep
    // sending it keys or go on asking for text input.
    EXPECT_EQ(Application::shared().firstResponder(), nullptr);
    EXPECT_FALSE(Application::shared().wantsTextInput());
}

// Key commands are matched on input and modifier flags together, on key down only. The observer
// sees the raw events beside that, whether a command took them or not.
TEST_F(Model, KeyCommandsOfTheResponderChainComeFirst) {
    auto w = shownWindow();
    struct Commander : ViewController {
        std::vector<std::string> fired;
        // Builds new command objects on each call, so nothing may rely on getting the same object
        // twice.
        std::vector<KeyCommandRef> keyCommands() override {
            auto add = [&](const char* in, uint32_t f, std::string name) {
                // The name is captured by value because the action runs long after the helper has
                // returned. The controller is captured as a bare pointer and has to outlive its
                // commands.
                return std::make_shared<KeyCommand>(in, f, [this, name](KeyCommand&) { fired.push_back(name); });
            };
            // The second command has no input, just a modifier: it stands for pressing Command by
            // itself.
            return {add(KeyCommand::inputUpArrow, 0, "up"), add("", kKeyModifierCommand, "cmd"),
                    add("c", kKeyModifierCommand, "cmd-c"), add(KeyCommand::inputEscape, 0, "esc")};
        }
    };
    auto vc = std::make_shared<Commander>();
    w->setRootViewController(vc);
    std::vector<KeyEvent> raw;
    Application::shared().setKeyEventObserver([&](const KeyEvent& e) { raw.push_back(e); });
    auto& app = Application::shared();
    app.sendKey({KeyEvent::KeyDown, kHidUp, 0});
    app.sendKey({KeyEvent::KeyDown, kHidUp, kKeyModifierShift});  // other flags: no match
    // A change of flags and no key, which is what fires the command made of a modifier alone.
    app.sendKey({KeyEvent::FlagsChanged, kHidLeftGui, kKeyModifierCommand});
    // Usages count letters from 4 for "a", so 6 is "c". Caps Lock is down as well and must be left
    // out of the comparison, or shortcuts would stop working while it is on.
    app.sendKey({KeyEvent::KeyDown, 6, kKeyModifierCommand | kKeyModifierAlphaShift});
    app.sendKey({KeyEvent::FlagsChanged, kHidLeftGui, 0});  // released: nothing
    app.sendKey({KeyEvent::KeyDown, kHidEscape, 0});
    app.sendKey({KeyEvent::KeyUp, kHidEscape, 0});
    EXPECT_EQ(vc->fired, (std::vector<std::string>{"up", "cmd", "cmd-c", "esc"}));
    // Seven events went in and seven were observed, including the ones that matched no command,
    // the flag changes and the key up.
    EXPECT_EQ(raw.size(), 7u);
    // The observer refers to a local list and the application outlives this test, so it has to be
    // taken off before the list goes.
    Application::shared().setKeyEventObserver(nullptr);
    // Text for the usages with and without shift.
    struct Case {
        uint16_t usage;
        bool shift;
        const char* text;
    } cases[] = {{4, false, "a"}, {4, true, "A"}, {30, true, "!"}, {39, false, "0"}, {56, true, "?"}, {kHidF1, false, ""}};
    // Usage 30 is the "1" key and gives "!" with shift; 39 is the "0" key at the end of that row.
    // A function key gives no text, so it must not type anything.
    for (auto& c : cases) EXPECT_EQ(Application::characterForUsage(c.usage, c.shift), c.text) << c.usage;
}

TEST_F(Model, ScrollViewClampsPagesAndTakesDragsFromButtons) {
    auto w = shownWindow();
    auto sv = std::make_shared<ScrollView>(Rect{0, 0, 320, 400});
    // Three times the view's width, so there are three pages and the offset runs from 0 to 960 -
    // 320 = 640.
    sv->setContentSize({960, 400});
    sv->setPagingEnabled(true);
    auto b = Button::make();
    b->setFrame({100, 100, 100, 100});
    int ups = 0, cancels = 0;
    b->addTarget(kControlEventTouchUpInside, [&](Control&, unsigned) { ++ups; });
    b->addTarget(kControlEventTouchCancel, [&](Control&, unsigned) { ++cancels; });
    sv->addSubview(b);
    w->addSubview(sv);
    auto& app = Application::shared();
    // The finger comes down on the button, which at first owns the touch. The move of 50 points
    // shows that it is a drag, and the scroll view takes it over.
    app.sendTouch(*w, 1, TouchPhase::Began, {150, 150}, 1);
    app.sendTouch(*w, 1, TouchPhase::Moved, {100, 152}, 1.1);
    app.sendTouch(*w, 1, TouchPhase::Moved, {-50, 152}, 1.2);
    app.sendTouch(*w, 1, TouchPhase::Ended, {-50, 152}, 1.3);
    EXPECT_EQ(ups, 0);
    // The button has seen a touch down, so it must be told about the takeover by a cancel. Without
    // that it would stay highlighted, or act when the finger lifts.
    EXPECT_EQ(cancels, 1);
    // 200 points dragged: the nearest page is the second.
    EXPECT_EQ(sv->contentOffset(), (Point{320, 0}));
    // The offset reads 320 as soon as the finger lifts, before any time has passed. This step lets
    // the movement to the page run out before the next part starts.
    advance(1);
    // Wheel steps scroll, clamped at the ends (to the right: on to what lies right);
    // insets widen the range.
    sv->setPagingEnabled(false);
    sv->scrollByWheel(0, 0);
    sv->setContentOffset({0, 0});
    MouseEvent m;
    m.type = MouseEvent::Wheel;
    m.location = {10, 10};
    // Far more than the content allows, so the result is the end of the range and not a sum of
    // steps.
    m.wheelX = 100;
    app.sendMouse(*w, m);
    EXPECT_EQ(sv->contentOffset(), (Point{640, 0}));
    // The second number is the left inset: it moves the smallest horizontal offset to -30 while
    // the content itself stays put.
    sv->setContentInset({0, 30, 0, 0});
    EXPECT_EQ(sv->minContentOffset(), (Point{-30, 0}));
    sv->scrollRectToVisible({0, 0, 10, 10}, false);
    // Scrolling to a rectangle goes no further than needed. From 640 it stops at 0, where the
    // rectangle is fully in view, and does not run on into the inset at -30.
    EXPECT_EQ(sv->contentOffset(), (Point{0, 0}));
    // The button still answers taps.
    tapAt(*w, {150, 150}, 5);
    // With the offset back at 0 the button lies under (150, 150) again, and a tap without movement
    // is left to it.
    EXPECT_EQ(ups, 1);
}

// Serves as data source and delegate for the table tests. The strings in the sections are the
// data; the other lists record what the table reported. Tests change the strings first and then
// tell the table.
struct Rows : TableViewDataSource, TableViewDelegate {
    std::vector<std::vector<std::string>> sections;
    std::vector<IndexPath> selected, accessories, deleted;
    // Counts the cells created, as against those taken from the reuse pool, which is how a test
    // sees whether scrolling really reuses them.
    int made = 0;
    int numberOfSections(TableView&) override { return int(sections.size()); }
    int numberOfRows(TableView&, int s) override { return int(sections[size_t(s)].size()); }
    std::string titleForHeader(TableView&, int s) override { return "S" + std::to_string(s); }
    TableViewCellRef cellForRow(TableView& t, const IndexPath& ip) override {
        // Asks the pool first and creates a cell only when it has none. The pool name must match
        // the one given to the constructor, or no cell would ever be found again.
        auto c = t.dequeueReusableCell("row");
        if (!c) {
            c = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "row");
            ++made;
        }
        c->textLabel()->setText(sections[size_t(ip.section)][size_t(ip.row)]);
        // Sets the accessory on every call, the None case too. A reused cell may come from a first
        // row, and its detail button would otherwise turn up in the wrong place.
        c->setAccessoryType(ip.row == 0 ? TableViewCellAccessory::DetailDisclosureButton : TableViewCellAccessory::None);
        return c;
    }
    void didSelectRow(TableView&, const IndexPath& ip) override { selected.push_back(ip); }
    void accessoryButtonTapped(TableView&, const IndexPath& ip) override { accessories.push_back(ip); }
    // Only the first section can be edited, which leaves the others to test a refused swipe.
    bool canEditRow(TableView&, const IndexPath& ip) override { return ip.section == 0; }
    bool implementsCommitEditing() const override { return true; }
    // The data goes first and the table is told second, because the table compares its own count
    // with the data source when it is told. The other way round would count as a mismatch.
    void commitEditingStyle(TableView& t, TableViewCellEditingStyle, const IndexPath& ip) override {
        deleted.push_back(ip);
        sections[size_t(ip.section)].erase(sections[size_t(ip.section)].begin() + ip.row);
        t.deleteRows({ip}, TableViewRowAnimation::Fade);
    }
};

// A table whose footer wraps its text: a new width (a resized window) measures it again, and
// what follows moves with it.
TEST_F(Model, ATableMeasuresAgainAtANewWidth) {
    // The footer has 600 points of text in lines of 20. At 1200 wide that is one line, so 20; at
    // 300 it is two, so 40. Only the first section's footer depends on the width.
    struct Wrapping : Rows {
        double heightForFooter(TableView& t, int s) override { return s == 0 ? 20.0 * std::ceil(600 / t.bounds().width()) : -1; }
    };
    auto w = shownWindow();
    Wrapping rows;
    rows.sections = {{"a"}, {"x"}};
    auto t = std::make_shared<TableView>(Rect{0, 0, 1200, 500});
    t->setDataSource(&rows);
    t->setDelegate(&rows);
    w->addSubview(t);
    t->reloadData();
    t->layoutIfNeeded();
    EXPECT_EQ(t->rectForFooter(0).height(), 20);
    // A row of the section after the footer, so its position includes the footer's height and
    // shows whether the change was carried on.
    double below = t->rectForRow({1, 0}).y();
    // Only the width changes. No reload is asked for, so the table has to notice by itself that
    // its measured heights are out of date.
    t->setFrame({0, 0, 300, 500});
    t->layoutIfNeeded();
    EXPECT_EQ(t->rectForFooter(0).height(), 40);
    EXPECT_EQ(t->rectForRow({1, 0}).y(), below + 20);
    // The cell on show must have moved as well, not just the table's calculated rectangles.
    EXPECT_EQ(t->cellForRow({1, 0})->frame().y(), below + 20);
}

// After each reported change the table's count must equal the data source's. If it does not, the
// table counts the mismatch and reloads, so in both cases it ends up showing the data.
TEST_F(Model, TableUpdatesMustMatchTheDataSource) {
    auto w = shownWindow();
    Rows rows;
    rows.sections = {{"a", "b", "c"}, {"x"}};
    auto t = std::make_shared<TableView>(Rect{0, 0, 320, 500});
    t->setDataSource(&rows);
    t->setDelegate(&rows);
    w->addSubview(t);
    // Nothing has asked for a reload or a layout yet: the table loads its rows when it is first
    // asked for one.
    ASSERT_EQ(t->cellForRow({0, 2})->textLabel()->text(), "c");
    t->selectRow(IndexPath{0, 2}, false);
    struct Step {
        const char* name;
        std::function<void()> change;  // changes the data and tells the table
        // The running total of mismatches after the step, not the number from that step alone; it
        // is never set back between steps.
        int inconsistent;
        std::vector<std::vector<std::string>> shown;
        std::optional<IndexPath> selection;
    };
    // The steps build on each other, so their order matters. The selected "c" goes from row 2 to
    // 3, back to 2, and into section 1, until its section is deleted. Of the last two, one reports
    // a single row where two were added (4 against 5), and the other inserts at row 5 of a section
    // with two rows.
    Step steps[] = {
        {"insert at top", [&] { rows.sections[0].insert(rows.sections[0].begin(), "new"); t->insertRows({{0, 0}}); }, 0,
         {{"new", "a", "b", "c"}, {"x"}}, IndexPath{0, 3}},
        {"delete and insert in one update",
         [&] {
             rows.sections[0].erase(rows.sections[0].begin() + 1);
             rows.sections[1].push_back("y");
             // Both sections' data has changed by now, so the counts agree only after both calls.
             // The bracket puts off the comparison until the end; checked after the deletion
             // alone, the second section would have two rows in the data and one in the table.
             t->beginUpdates();
             t->deleteRows({{0, 1}});
             t->insertRows({{1, 1}});
             t->endUpdates();
         },
         0, {{"new", "b", "c"}, {"x", "y"}}, IndexPath{0, 2}},
        {"insert a section before",
         [&] { rows.sections.insert(rows.sections.begin(), {"s"}); t->insertSections({0}); }, 0,
         {{"s"}, {"new", "b", "c"}, {"x", "y"}}, IndexPath{1, 2}},
        {"delete the selected row's section",
         [&] { rows.sections.erase(rows.sections.begin() + 1); t->deleteSections({1}); }, 0, {{"s"}, {"x", "y"}},
         std::nullopt},
        {"reload a row", [&] { rows.sections[1][0] = "x2"; t->reloadRows({{1, 0}}); }, 0, {{"s"}, {"x2", "y"}}, std::nullopt},
        {"reload a section whose count changed",
         [&] { rows.sections[1] = {"p", "q", "r"}; t->reloadSections({1}); }, 0, {{"s"}, {"p", "q", "r"}}, std::nullopt},
        {"a count that does not match reloads",
         [&] { rows.sections[1].push_back("z"); rows.sections[1].push_back("zz"); t->insertRows({{1, 3}}); }, 1,
         {{"s"}, {"p", "q", "r", "z", "zz"}}, std::nullopt},
        {"an insertion past the end reloads",
         [&] { rows.sections[0].push_back("t"); t->insertRows({{0, 5}}); }, 2, {{"s", "t"}, {"p", "q", "r", "z", "zz"}},
         std::nullopt},
    };
    for (auto& s : steps) {
        s.change();
        EXPECT_EQ(t->inconsistentUpdateCount(), s.inconsistent) << s.name;
        // Stops the test when the count is wrong, since the loops below would otherwise ask for
        // sections or rows that are not there.
        ASSERT_EQ(t->numberOfSections(), int(s.shown.size())) << s.name;
        for (int sec = 0; sec < int(s.shown.size()); ++sec) {
            ASSERT_EQ(t->numberOfRows(sec), int(s.shown[size_t(sec)].size())) << s.name;
            for (int r = 0; r < int(s.shown[size_t(sec)].size()); ++r) {
                // Gives null for a row that is not on show, so the sample data has to stay small
                // enough to fit into the table's 500 points.
                TableViewCell* c = t->cellForRow({sec, r});
                ASSERT_NE(c, nullptr) << s.name;
                EXPECT_EQ(c->textLabel()->text(), s.shown[size_t(sec)][size_t(r)]) << s.name;
                // The cell must also sit where the table says its row is; a text check alone would
                // miss a cell left at its old place.
                EXPECT_EQ(c->frame(), t->rectForRow({sec, r})) << s.name;
            }
        }
        // The selection follows the row's content and not its number, and goes when the row goes.
        EXPECT_EQ(t->indexPathForSelectedRow(), s.selection) << s.name;
    }
}

// One table goes through scrolling, taps and a swipe in turn, so later checks depend on what the
// earlier ones left. After the deletion the first section has 39 rows, not 40.
TEST_F(Model, TableTapsAccessoriesSwipeDeleteAndReuse) {
    auto w = shownWindow();
    Rows rows;
    rows.sections = {{}, {"x"}};
    for (int i = 0; i < 40; ++i) rows.sections[0].push_back("row " + std::to_string(i));
    auto t = std::make_shared<TableView>(Rect{0, 0, 320, 440});
    t->setDataSource(&rows);
    t->setDelegate(&rows);
    w->addSubview(t);
    // Only the visible rows have cells; scrolling reuses them.
    EXPECT_LE(t->visibleCells().size(), 12u);
    // The count for the first screenful, to compare with the count after the jump.
    int madeAtStart = rows.made;
    t->scrollToRow({0, 30}, TableViewScrollPosition::Top, false);
    // A row that has been scrolled away has no cell any more, so callers must allow for null here.
    EXPECT_EQ(t->cellForRow({0, 0}), nullptr);
    ASSERT_NE(t->cellForRow({0, 30}), nullptr);
    EXPECT_EQ(t->cellForRow({0, 30})->textLabel()->text(), "row 30");
    // A whole new screenful is showing, yet at most two more cells were made: the rest came from
    // the rows that left.
    EXPECT_LE(rows.made, madeAtStart + 2);
    EXPECT_DOUBLE_EQ(t->contentOffset().y, t->rectForRow({0, 30}).minY());
    t->scrollToRow({0, 0}, TableViewScrollPosition::Top, false);
    // Row tap, detail button tap.
    tapView(*t->cellForRow({0, 1}), 1);
    EXPECT_EQ(rows.selected, (std::vector<IndexPath>{{0, 1}}));
    EXPECT_TRUE(t->cellForRow({0, 1})->isSelected());
    // Deselecting with animation flashes the row: its selection background fades out.
    View& sel = t->cellForRow({0, 1})->selectedBackgroundView();
    EXPECT_DOUBLE_EQ(sel.alpha(), 1);
    // With animation the model and the screen part ways. The alpha is 0 at once, while the shown
    // value starts at 1 and is halfway down after 0.15 s.
    t->deselectRow({0, 1}, true);
    EXPECT_DOUBLE_EQ(sel.alpha(), 0);
    EXPECT_NEAR(sel.presentationAlpha(now()), 1, 1e-9);
    EXPECT_NEAR(sel.presentationAlpha(now() + 0.15), 0.5, 1e-9);
    // The row is already deselected in the table's eyes while its background is still fading.
    EXPECT_FALSE(t->indexPathForSelectedRow().has_value());
    // Only first rows carry the detail button. Its tap must reach the accessory call alone, so the
    // number of selections stays at one.
    tapView(*t->cellForRow({0, 0})->accessoryButton(), 3);
    EXPECT_EQ(rows.accessories, (std::vector<IndexPath>{{0, 0}}));
    EXPECT_EQ(rows.selected.size(), 1u);
    // A swipe to the left offers Delete; its tap commits the edit.
    auto& app = Application::shared();
    // Taken from the cell's own coordinates to the window's, so the touch hits the third row
    // wherever the table is scrolled.
    Point p = t->cellForRow({0, 2})->convertPointTo({200, 22}, w.get());
    app.sendTouch(*w, 1, TouchPhase::Began, p, 5);
    // Goes 60 points left and 2 down: clearly sideways, so it is a swipe on the row and not a
    // scroll of the table.
    app.sendTouch(*w, 1, TouchPhase::Moved, {p.x - 60, p.y + 2}, 5.1);
    app.sendTouch(*w, 1, TouchPhase::Ended, {p.x - 60, p.y + 2}, 5.2);
    Button* del = t->cellForRow({0, 2})->deleteConfirmationButton();
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(del->currentTitle(), "Delete");
    // Runs the whole path: the button's tap, the commit call, the change of the data and the
    // table's own deletion, without a mismatch at the end.
    tapView(*del, 6);
    EXPECT_EQ(rows.deleted, (std::vector<IndexPath>{{0, 2}}));
    EXPECT_EQ(t->numberOfRows(0), 39);
    EXPECT_EQ(t->inconsistentUpdateCount(), 0);
    // "row 2" is gone and the next row has moved up into its place, with its cell showing the
    // right text.
    EXPECT_EQ(t->cellForRow({0, 2})->textLabel()->text(), "row 3");
    // Rows the data source does not let edit offer nothing.
    EXPECT_FALSE(t->swipeToDelete({1, 0}));
    // Rows that do not exist are never handed to the data source or the delegate.
    rows.selected.clear();
    // A negative row, a negative section, one row past the end (39 remain, numbered 0 to 38) and
    // one section past the end. The data source indexes its lists directly, so such a path would
    // read outside them.
    for (IndexPath bad : {IndexPath{0, -1}, IndexPath{-1, 0}, IndexPath{0, 39}, IndexPath{2, 0}}) {
        t->tapRow(bad);
        EXPECT_FALSE(t->swipeToDelete(bad));
    }
    EXPECT_TRUE(rows.selected.empty());
}

// Hiding has three stages: the delay, the fade, and then the removal and the completion call. The
// clock is stepped to a point within each.
TEST_F(Model, OverlayHidesAfterItsDelayAndLeavesItsSuperview) {
    auto w = shownWindow();
    auto o = ProgressOverlay::showOn(*w, true);
    o->setMode(ProgressOverlay::Mode::Text);
    o->setLabelText("Copied");
    // Without this the overlay is not asked to leave its superview, and the check for a null
    // superview below would have no ground.
    o->setRemoveFromSuperviewOnHide(true);
    bool done = false;
    o->setCompletion([&] { done = true; });
    EXPECT_TRUE(o->isShowing());
    o->hide(true, 1.5);
    // 1.4 s of the 1.5 s delay have passed, so nothing has started yet. The next 0.2 s go past it
    // into the fade, and 0.4 s more finish it.
    advance(1.4);
    EXPECT_EQ(o->superview(), w.get());
    advance(0.2);
    EXPECT_FALSE(o->isShowing());
    EXPECT_EQ(o->superview(), w.get());  // fading out
    advance(0.4);
    EXPECT_EQ(o->superview(), nullptr);
    // The completion call belongs to the end of the fade, not to the request to hide.
    EXPECT_TRUE(done);
    // Showing again before a delayed hide cancels that hide.
    auto o2 = ProgressOverlay::showOn(*w, false);
    o2->hide(false, 1.0);
    o2->show(false);
    // Well past the one-second delay, so a hide that was still pending would have run by now.
    advance(2);
    EXPECT_TRUE(o2->isShowing());
}

TEST_F(Model, ExternalScreensComeAndGoWithNotifications) {
    std::vector<std::string> seen;
    // The notification carries the screen itself as its object, and the log keeps its width to
    // show that it is the right one.
    auto id1 = NotificationCenter::defaultCenter().addObserver(kScreenDidConnectNotification, [&](const Notification& n) {
        seen.push_back("connect " + std::to_string(int(n.objectAs<std::shared_ptr<Screen>>()->bounds().width())));
    });
    auto id2 = NotificationCenter::defaultCenter().addObserver(kScreenDidDisconnectNotification,
                                                               [&](const Notification&) { seen.push_back("disconnect"); });
    auto ext = std::make_shared<Screen>(Rect{0, 0, 1920, 1080});
    ext->setAvailableModes({{{1920, 1080}, 1}, {{1280, 720}, 1}});
    Screen::connectScreen(ext);
    // The second call must neither list the screen twice nor post again: the checks expect two
    // screens and a single "connect" entry.
    Screen::connectScreen(ext);  // once only
    ASSERT_EQ(Screen::screens().size(), 2u);
    auto w = std::make_shared<Window>(ext->bounds());
    w->setScreen(ext);
    // Shows the window without making it the key window, as a second display should not take the
    // keyboard input from the first.
    w->setHidden(false);
    EXPECT_EQ(w->screen(), ext);
    Screen::disconnectScreen(ext);
    // A window never stays on a screen that has gone: it falls back to the main one.
    EXPECT_EQ(w->screen(), Screen::mainScreen());
    EXPECT_EQ(seen, (std::vector<std::string>{"connect 1920", "disconnect"}));
    // The main screen cannot be disconnected; resizing it resizes its full-screen windows.
    Screen::disconnectScreen(Screen::mainScreen());
    EXPECT_EQ(Screen::screens().size(), 1u);
    auto main = shownWindow();
    Screen::mainScreen()->setBounds({0, 0, 568, 320});
    // The window had the old screen's full size, and so it follows the new one.
    EXPECT_EQ(main->frame(), (Rect{0, 0, 568, 320}));
    // The orientation comes from the shape: 568 by 320 is wider than high, which makes it
    // landscape.
    EXPECT_EQ(Application::shared().statusBarOrientation(), InterfaceOrientation::LandscapeRight);
    // Both observers write to a local list and must be removed before the test returns, since the
    // notification centre outlives it.
    NotificationCenter::defaultCenter().removeObserver(id1);
    NotificationCenter::defaultCenter().removeObserver(id2);
}

// A label holding a very long text (a 100 KB computer name) is laid out with a few dozen
// measurements, not one per prefix.
TEST(TextLayout, LongTextsCostAFewDozenMeasurements) {
    // Stands in for the real text measurer with a fixed width per character and counts the width
    // requests. Line heights are not counted, as only the widths could be asked for once per
    // prefix.
    struct Counting : TextMeasurer {
        int calls = 0;
        double width(const std::string& s, const Font& f) override {
            ++calls;
            // Rounds up the total and not each character: at size 10, 18 characters are 99 points
            // and fit into 100, while 19 are 104.5, rounded to 105, and do not.
            return std::ceil(double(utf8CodePointCount(s)) * f.size * 0.55);
        }
        double lineHeight(const Font& f) override { return std::ceil(f.size * 1.2); }
    };
    auto counting = std::make_shared<Counting>();
    // Sets the measurer for the whole program, so the null at the end of the test matters: later
    // tests expect the built-in estimate.
    setTextMeasurer(counting);
    Font f = Font::systemFont(10);  // 5.5 points per character
    const std::string name(100000, 'a');
    const std::string ell = "\xE2\x80\xA6";
    // With the ellipsis taking one of the 18 places, 17 are left for the text. Cut in the middle
    // they split into 9 before and 8 after, the odd one going to the front.
    struct Case {
        LineBreakMode mode;
        std::string expect;  // 17 characters and the ellipsis fit in 100 points
    } cases[] = {
        {LineBreakMode::TruncateTail, std::string(17, 'a') + ell},
        {LineBreakMode::TruncateHead, ell + std::string(17, 'a')},
        {LineBreakMode::TruncateMiddle, std::string(9, 'a') + ell + std::string(8, 'a')},
    };
    for (const auto& c : cases) {
        counting->calls = 0;
        EXPECT_EQ(truncateText(name, f, 100, c.mode), c.expect);
        // Halving 100000 candidates takes about 17 steps, so 40 leaves room for a few extra
        // requests but not for a search that grows with the text.
        EXPECT_LE(counting->calls, 40);
    }
    counting->calls = 0;
    auto lines = layoutTextLines(name, f, 100, 2, LineBreakMode::TruncateTail);
    // The text has no space to break at, so the first line takes the full 18 characters. The
    // ellipsis comes only in the last line allowed, which therefore holds 17.
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(18, 'a'), std::string(17, 'a') + ell}));
    EXPECT_LE(counting->calls, 200);
    counting->calls = 0;
    // Two huge words with a space between them: looking for a place to break must not walk through
    // the first word piece by piece.
    lines = layoutTextLines(name + " " + name, f, 100, 2, LineBreakMode::TruncateTail);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_LE(counting->calls, 200);
    setTextMeasurer(nullptr);
}

TEST(TextLayout, WrapsTruncatesAndConvertsUtf) {
    Font f = Font::systemFont(10);  // 5.5 points per character with the estimate
    // A line count of 0 sets no limit. At 5.5 points per character, 30 points hold 5 characters
    // (27.5), and 45 points hold "one two" (38.5) but not the whole sentence (71.5).
    struct Case {
        std::string text;
        double width;
        int lines;
        std::vector<std::string> expect;
    } cases[] = {
        {"one two three", 1000, 0, {"one two three"}},
        {"one two three", 45, 0, {"one two", "three"}},
        {"one\ntwo", 1000, 0, {"one", "two"}},
        {"abcdefghij", 30, 0, {"abcde", "fghij"}},
        {"is abcdefghijkl", 30, 0, {"is", "abcde", "fghij", "kl"}},  // a long word after a short one
        {"abcdefghij", 30, 1, {"abcd\xE2\x80\xA6"}},
    };
    for (auto& c : cases) EXPECT_EQ(layoutTextLines(c.text, f, c.width, c.lines, LineBreakMode::TruncateTail), c.expect) << c.text;
    // One unit each for "a" and the accented letter and two for the emoji, which lies beyond
    // U+FFFF: 4 units from 7 bytes.
    EXPECT_EQ(utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80").size(), 4u);
    EXPECT_EQ(utf16ToUtf8(u"a\xE9"), "a\xC3\xA9");
    // Broken input never reads past the end.
    EXPECT_EQ(utf8ToUtf16(std::string("\xF0\x9F", 2)), u"\xFFFD\xFFFD");
    // Half of a surrogate pair is no character by itself and has no valid UTF-8 form, so the
    // replacement character U+FFFD is written in its place.
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ql::test

namespace ql::test {
namespace {

// Records the four keyboard notifications for as long as it lives: the constructor registers and
// the destructor removes. Its callbacks hold a pointer to it, so it must stay where it was built
// and not be copied.
struct KeyboardLog {
    std::vector<std::string> seen;
    std::vector<uint64_t> ids;
    KeyboardLog() {
        for (const char* n : {kKeyboardWillShowNotification, kKeyboardDidShowNotification, kKeyboardWillHideNotification,
                              kKeyboardDidHideNotification}) {
            // A copy for the callback to keep, since the callback runs long after the loop has
            // moved on.
            std::string name = n;
            ids.push_back(NotificationCenter::defaultCenter().addObserver(name, [this, name](const Notification& note) {
                auto info = note.objectAs<KeyboardNotificationInfo>();
                // Cuts "Keyboard" (8 characters) off the front and "Notification" (12) off the
                // end, then adds the top edge of the final frame. What remains reads like
                // "WillShow 524".
                seen.push_back(name.substr(8, name.size() - 8 - 12) + " " + std::to_string(int(info.endFrame.y())));
            }));
        }
    }
    ~KeyboardLog() {
        for (auto id : ids) NotificationCenter::defaultCenter().removeObserver(id);
    }
};

// Whether a keyboard shows depends on what the focused view brings along. Each change is announced
// twice, at once with "will" and after the animation with "did", so the clock has to move between
// the checks.
TEST_F(Model, InputViewsShowAsTheKeyboardWithNotifications) {
    auto w = shownWindow();
    KeyboardLog log;
    auto shown = std::make_shared<HiddenText>();
    auto bar = std::make_shared<View>(Rect{0, 0, 320, 44});
    auto esc = Button::make(ButtonType::System);
    esc->setFrame({0, 0, 60, 44});
    int escTaps = 0;
    esc->addTarget(kControlEventTouchUpInside, [&](Control&, unsigned) { ++escTaps; });
    bar->addSubview(esc);
    shown->setInputAccessoryView(bar);
    auto hidden = std::make_shared<HiddenText>();
    // An input view of its own but without any size, so there is nothing to show and no
    // notification to send.
    hidden->setInputView(std::make_shared<View>(Rect{}));  // no keyboard at all
    w->addSubview(shown);
    w->addSubview(hidden);
    ASSERT_TRUE(hidden->becomeFirstResponder());
    EXPECT_TRUE(log.seen.empty());
    ASSERT_TRUE(shown->becomeFirstResponder());
    // The accessory bar alone counts as the keyboard here: it is 44 points high, so its top is at
    // 568 - 44 = 524.
    EXPECT_EQ(log.seen, (std::vector<std::string>{"WillShow 524"}));
    EXPECT_EQ(Application::shared().keyboardFrame(), (Rect{0, 524, 320, 44}));
    advance(Application::kKeyboardAnimationDuration);
    EXPECT_EQ(log.seen.back(), "DidShow 524");
    // The accessory bar takes taps at the bottom of the screen, above the app's window.
    ASSERT_NE(bar->window(), nullptr);
    EXPECT_EQ(bar->window()->windowLevel(), WindowLevel::StatusBar);
    tapAt(*bar->window(), {30, 22}, 1);
    EXPECT_EQ(escTaps, 1);
    // A button in the bar must not take the focus from the text view, or its first tap would close
    // the very bar it sits in.
    EXPECT_TRUE(shown->isFirstResponder());
    // A resized window: the bar keeps to the bottom edge at the new width (once, not the
    // window's growth on top of it).
    Screen::mainScreen()->setBounds({0, 0, 700, 500});
    advance(Application::kKeyboardAnimationDuration);
    EXPECT_EQ(Application::shared().keyboardFrame(), (Rect{0, 456, 700, 44}));
    EXPECT_EQ(bar->window()->frame(), (Rect{0, 456, 700, 44}));
    // The bar's own frame starts at 0 because it is relative to its window; only the window
    // carries the offset of 456.
    EXPECT_EQ(bar->frame(), (Rect{0, 0, 700, 44}));
    Screen::mainScreen()->setBounds({0, 0, 320, 568});
    advance(Application::kKeyboardAnimationDuration);
    EXPECT_EQ(bar->frame(), (Rect{0, 0, 320, 44}));
    ASSERT_TRUE(hidden->becomeFirstResponder());
    // The final frame of a hiding keyboard starts at the screen's bottom edge, 568, just out of
    // sight.
    EXPECT_EQ(log.seen.back(), "WillHide 568");
    // The state changes at the start of the animation, so this is false before the "did"
    // notification has come.
    EXPECT_FALSE(Application::shared().isKeyboardShown());
    advance(Application::kKeyboardAnimationDuration);
    EXPECT_EQ(log.seen.back(), "DidHide 568");
    // Checked after the animation: the bar has let go of the keyboard's window and can be used
    // again.
    EXPECT_EQ(bar->window(), nullptr);
}

// A responder that knows a single action and records what it is asked to run. It has to accept the
// focus, since the menu asks the responder which items apply.
struct MenuTarget : View {
    std::vector<std::string> ran;
    bool canBecomeFirstResponder() const override { return true; }
    bool canPerformAction(const std::string& a) const override { return a == "toggleSecureMode:"; }
    bool performAction(const std::string& a) override {
        ran.push_back(a);
        return true;
    }
};

// Items are set for the whole menu, but only those the focused responder can perform are offered.
// The menu is a shared object, so the items and their target are set here before it is shown.
TEST_F(Model, EditMenuOffersWhatTheResponderCanDo) {
    auto w = shownWindow();
    auto t = std::make_shared<MenuTarget>();
    t->setFrame({10, 300, 200, 30});
    w->addSubview(t);
    ASSERT_TRUE(t->becomeFirstResponder());
    auto& menu = MenuController::shared();
    menu.setMenuItems({{"Paste", "pasteRequested:"}, {"Enable Password Mode", "toggleSecureMode:"}});
    // The rectangle is given in the target's own coordinates, so the menu has to convert it to
    // find its place on the screen.
    menu.setTargetRect(t->bounds(), t.get());
    menu.setMenuVisible(true, true);
    ASSERT_TRUE(menu.isMenuVisible());
    // The responder does not know the paste action given here, which leaves the other item.
    ASSERT_EQ(menu.enabledItems().size(), 1u);
    View* mv = menu.menuView();
    ASSERT_NE(mv, nullptr);
    // The menu sits above its target, whose top edge is at 300. One point of slack is allowed.
    EXPECT_LT(mv->window()->frame().maxY(), 300 + 1);
    // With one item enabled, a tap on the menu view can only reach that item.
    tapView(*mv, 1);
    EXPECT_EQ(t->ran, (std::vector<std::string>{"toggleSecureMode:"}));
    EXPECT_FALSE(menu.isMenuVisible());
    // A touch elsewhere closes the menu without running anything.
    menu.setMenuVisible(true);
    tapAt(*w, {300, 50}, 2);
    EXPECT_FALSE(menu.isMenuVisible());
    EXPECT_EQ(t->ran.size(), 1u);
    // Text views paste from the clipboard.
    auto tv = std::make_shared<HiddenText>();
    w->addSubview(tv);
    ASSERT_TRUE(tv->becomeFirstResponder());
    Pasteboard::general().setString("");
    EXPECT_FALSE(tv->canPerformAction("paste:"));
    Pasteboard::general().setString("clip");
    // Inserts at the caret by the same action name that the menu would send.
    EXPECT_TRUE(tv->performAction("paste:"));
    EXPECT_EQ(tv->text(), "clip");
}

}  // namespace
}  // namespace ql::test

namespace ql::test {
namespace {

TEST_F(Model, LifeCycleChangesPostInPlatformOrder) {
    std::vector<std::string> seen;
    auto id = NotificationCenter::defaultCenter().addObserver("", [&](const Notification& n) {
        // Lets through only names starting with "Application" (11 characters) and cuts that and
        // the closing "Notification" (12) off, which leaves for example "DidBecomeActive".
        if (n.name.rfind("Application", 0) == 0) seen.push_back(n.name.substr(11, n.name.size() - 11 - 12));
    });
    auto& app = Application::shared();
    app.setApplicationState(ApplicationState::Active);
    // The same state again is no change, so the expected list has one "DidBecomeActive" for the
    // two calls.
    app.setApplicationState(ApplicationState::Active);
    // Going straight from active to background still passes through both steps: resigning first,
    // then entering the background. The way back has two steps as well.
    app.setApplicationState(ApplicationState::Background);
    app.setApplicationState(ApplicationState::Active);
    app.willTerminate();
    NotificationCenter::defaultCenter().removeObserver(id);
    EXPECT_EQ(seen, (std::vector<std::string>{"DidBecomeActive", "WillResignActive", "DidEnterBackground", "WillEnterForeground",
                                              "DidBecomeActive", "WillTerminate"}));
}

// The application about to end: the field being edited ends its editing as when the user
// leaves it (its delegate takes the text) before the end is announced; a field whose
// delegate keeps it editing holds nothing up.
TEST_F(Model, TheEndOfTheApplicationEndsTheEditingBeforeItIsAnnounced) {
    auto w = shownWindow();
    FieldDelegate d;
    auto f = std::make_shared<TextField>(Rect{10, 10, 200, 30});
    f->setPlaceholder("f");
    f->setDelegate(&d);
    w->addSubview(f);
    // Writes to the same log as the field's delegate, which is what makes the order of the two
    // visible.
    auto id = NotificationCenter::defaultCenter().addObserver(kApplicationWillTerminateNotification,
                                                              [&](const Notification&) { d.log.push_back("end of app"); });
    for (bool allowEnd : {true, false}) {
        d.log.clear();
        d.allowEnd = allowEnd;
        ASSERT_TRUE(f->becomeFirstResponder());
        Application::shared().willTerminate();
        // A refusal is respected even now: the field keeps the focus, and the end is announced all
        // the same.
        EXPECT_EQ(f->isFirstResponder(), !allowEnd);
        const std::vector<std::string> ended = {"begin f", "end f", "end of app"}, kept = {"begin f", "end of app"};
        EXPECT_EQ(d.log, allowEnd ? ended : kept);
        // Gives the permission back so that the field can really let go. Otherwise the focus would
        // be carried into the next round, and there would be no new "begin f".
        d.allowEnd = true;
        f->resignFirstResponder();
    }
    NotificationCenter::defaultCenter().removeObserver(id);
    // The window still holds the field and was created before the delegate, so it is destroyed
    // after it. Clearing the pointer keeps the field from reaching a delegate that has gone.
    f->setDelegate(nullptr);
}

// A desktop window: a phone's idiom while narrow, a tablet's while wide, changed before the
// views lay themselves out at the new width (they read it there), and announced once per
// change.
TEST_F(Model, TheIdiomFollowsTheWindowsWidth) {
    // Notes the width together with the idiom in force at the moment of layout, which shows
    // whether the idiom had changed in time.
    struct Reader : View {
        std::vector<std::string> seen;
        void layoutSubviews() override {
            seen.push_back(std::to_string(int(bounds().width())) +
                           (Application::shared().userInterfaceIdiom() == InterfaceIdiom::Phone ? " phone" : " pad"));
        }
    };
    auto& app = Application::shared();
    auto w = shownWindow();
    auto reader = std::make_shared<Reader>();
    reader->setFrame(w->bounds());
    // Without the flexible mask the view would keep its size when the window grows, and would have
    // no reason to lay itself out.
    reader->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    w->addSubview(reader);
    int announced = 0;
    auto id = NotificationCenter::defaultCenter().addObserver(kUserInterfaceIdiomDidChangeNotification,
                                                              [&](const Notification&) { ++announced; });
    app.setUserInterfaceIdiom(InterfaceIdiom::Pad);
    Screen::mainScreen()->setBounds({0, 0, 800, 600});
    EXPECT_EQ(app.userInterfaceIdiom(), InterfaceIdiom::Pad) << "off unless asked for";
    app.setIdiomFollowsScreenWidth(true);
    // The limit lies at 600 points: 599 is still a phone and 600 is a tablet. The last number is a
    // running total, so it stays the same where the idiom does, as from 360 to 599.
    const struct {
        double width;
        InterfaceIdiom idiom;
        int announced;
    } steps[] = {{360, InterfaceIdiom::Phone, 1}, {599, InterfaceIdiom::Phone, 1}, {600, InterfaceIdiom::Pad, 2},
                 {1400, InterfaceIdiom::Pad, 2},  {320, InterfaceIdiom::Phone, 3}};
    for (auto& st : steps) {
        reader->seen.clear();
        Screen::mainScreen()->setBounds({0, 0, st.width, 700});
        w->layoutIfNeeded();
        EXPECT_EQ(app.userInterfaceIdiom(), st.idiom) << st.width;
        EXPECT_EQ(announced, st.announced) << st.width;
        std::string expected = std::to_string(int(st.width)) + (st.idiom == InterfaceIdiom::Phone ? " phone" : " pad");
        // Exactly one entry: a single layout for each change of width, and already with the new
        // idiom. A second layout to correct the first would fail here.
        EXPECT_EQ(reader->seen, std::vector<std::string>{expected});
    }
    NotificationCenter::defaultCenter().removeObserver(id);
    // The application object is shared, so the setting is put back for the tests that follow.
    app.setIdiomFollowsScreenWidth(false);
    app.setUserInterfaceIdiom(InterfaceIdiom::Pad);
}

TEST_F(Model, TurningTheScreenTellsControllersThatMayRotate) {
    // Logs the rotation calls with the orientation number they carry, and notes whether the middle
    // one comes inside an animation block, where changes to views are animated.
    struct Turner : ViewController {
        std::vector<std::string> log;
        bool allow = true;
        bool shouldAutorotate() override { return allow; }
        void willRotateToInterfaceOrientation(int o, double) override { log.push_back("will " + std::to_string(o)); }
        void willAnimateRotationToInterfaceOrientation(int o, double) override {
            log.push_back(std::string("animate ") + std::to_string(o) + (View::isInsideAnimationBlock() ? " in block" : ""));
        }
        void didRotateFromInterfaceOrientation(int o) override { log.push_back("did from " + std::to_string(o)); }
    };
    auto w = shownWindow();
    auto inner = std::make_shared<Turner>();
    // The controller under test sits inside a navigation controller, so the calls also have to be
    // passed down from the root.
    auto nav = NavigationController::make(inner);
    w->setRootViewController(nav);
    Screen::mainScreen()->setBounds({0, 0, 568, 320});
    EXPECT_EQ(w->frame(), (Rect{0, 0, 568, 320}));
    // The layout has its final size right away; only the closing rotation call waits for the
    // animation.
    EXPECT_EQ(inner->view()->frame().width(), 568);
    advance(1);
    // The first two calls name the new orientation (3) and the last one the old (1). That last
    // call comes after the animation, hence the step of the clock before this.
    EXPECT_EQ(inner->log, (std::vector<std::string>{"will 3", "animate 3 in block", "did from 1"}));
    // A resize that keeps the aspect, or a controller that refuses, only lays out.
    inner->log.clear();
    // Landscape before and after, so there is no rotation to tell anybody about.
    Screen::mainScreen()->setBounds({0, 0, 600, 320});
    EXPECT_TRUE(inner->log.empty());
    // The root controller decides.
    auto root = std::make_shared<Turner>();
    root->allow = false;
    w->setRootViewController(root);
    // Back to portrait with a root that refuses to rotate: the calls are left out, but the view
    // still gets the new width of 320.
    Screen::mainScreen()->setBounds({0, 0, 320, 568});
    advance(1);
    EXPECT_TRUE(root->log.empty());
    EXPECT_EQ(root->view()->frame().width(), 320);
}

}  // namespace
}  // namespace ql::test

namespace ql::test {
namespace {

TEST(OpenUrl, OnlyWebAndMailAddressesGoOut) {
    // The scheme is compared without regard to case. Addresses that merely contain a web address,
    // or contain a line break, are refused as well as other schemes.
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {{"https://example.org/help/index?sec=3", true}, {"HTTP://example.org", true},
                 {"mailto:support@example.org", true},      {"file:///etc/passwd", false},
                 {"javascript:alert(1)", false},            {"-x https://example.org", false},
                 {"https://example.org/\nrm -rf", false},   {"", false}};
    std::vector<std::string> opened;
    // Takes the place of the system's own opener, so nothing leaves the test and each accepted
    // address can be counted.
    Application::shared().setURLOpener([&](const std::string& u) {
        opened.push_back(u);
        return true;
    });
    int expectOpened = 0;
    for (auto& c : cases) {
        EXPECT_EQ(Application::shared().openURL(c.url), c.ok) << c.url;
        expectOpened += c.ok;
    }
    // The return value alone would not show whether a refused address still reached the opener;
    // three are accepted, so three must have arrived.
    EXPECT_EQ(int(opened.size()), expectOpened);
    Application::shared().setURLOpener(nullptr);
}

TEST(PixelRects, ClippingHoldsForAnyNumbers) {
    // The extreme values are there for the sums: position plus size would overflow an int, so the
    // clipping has to calculate in a way that allows for it.
    constexpr int kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
    // Each rectangle is cut to an area of 100 by 50. At (95, 45) the far edges 105 and 55 come
    // back to 100 and 50, leaving 5 by 5. One that starts exactly at 100 has nothing inside, and
    // empty results are all zero.
    struct Case {
        PixelRect in, out;
    } cases[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}},
        {{-5, -5, 10, 10}, {0, 0, 5, 5}},
        {{95, 45, 10, 10}, {95, 45, 5, 5}},
        {{100, 0, 1, 1}, {}},
        {{0, 0, -3, 10}, {}},
        {{kMax, kMax, kMax, kMax}, {}},
        {{kMin, kMin, kMax, kMax}, {}},
        {{-10, -10, kMax, kMax}, {0, 0, 100, 50}},
    };
    for (auto& c : cases) EXPECT_EQ(c.in.clippedTo(100, 50), c.out) << c.in.x << "," << c.in.y << " " << c.in.w << "x" << c.in.h;
    // A view collects changed rectangles up to a limit, then merges them.
    auto v = std::make_shared<PixelView>();
    v->setSource(std::make_shared<PixelBuffer>(100, 50));
    // Set to true by the call when everything has to be drawn anew, as after a new source. Taking
    // it also clears it, so the next call reports single rectangles.
    bool all = false;
    v->takeDirtyRects(all);
    EXPECT_TRUE(all);
    // Five more than the limit, side by side in the top row. They must all lie within the 100
    // pixels of the source, or clipping would change the numbers below.
    for (int i = 0; i < int(PixelView::kMaxDirtyRects) + 5; ++i) v->invalidatePixels({i, 0, 1, 1});
    v->invalidatePixels({200, 200, 5, 5});  // outside: dropped
    auto rects = v->takeDirtyRects(all);
    EXPECT_FALSE(all);
    // The one that goes over the limit merges the list into a single rectangle covering the limit
    // plus one pixels. The four that follow are added singly, which makes 1 + 4 = 5.
    ASSERT_EQ(rects.size(), 5u);
    EXPECT_EQ(rects[0], (PixelRect{0, 0, int(PixelView::kMaxDirtyRects) + 1, 1}));
    // A source that is too small for the reads is never read past.
    auto b = std::make_shared<PixelBuffer>(-4, 3);
    // A negative width is taken as 0, so the buffer has no pixels at all.
    EXPECT_EQ(b->pixelWidth(), 0);
    uint32_t dst[4] = {1, 2, 3, 4};
    b->readPixels(0, 0, 2, 2, dst, 2);
    // Nothing could be copied, so the caller's memory keeps what it held before.
    EXPECT_EQ(dst[0], 1u);
}

}  // namespace
}  // namespace ql::test

namespace ql::test {
namespace {

TEST_F(Model, PinchZoomsTheScrollViewsContentWithinItsLimits) {
    // Names the view to be zoomed and records the calls. It holds a bare pointer to that view,
    // which the test keeps alive.
    struct Zoomer : ScrollViewDelegate {
        View* content = nullptr;
        int zooms = 0;
        double ended = 0;
        View* viewForZooming(ScrollView&) override { return content; }
        void scrollViewDidZoom(ScrollView&) override { ++zooms; }
        void scrollViewDidEndZooming(ScrollView&, View*, double s) override { ended = s; }
    };
    auto w = shownWindow();
    auto sv = std::make_shared<ScrollView>(Rect{0, 0, 320, 400});
    // A pinch needs two fingers, and a view without multiple touch is given only the first.
    sv->setMultipleTouchEnabled(true);
    auto content = std::make_shared<View>(Rect{0, 0, 320, 400});
    sv->addSubview(content);
    sv->setContentSize({320, 400});
    Zoomer z;
    z.content = content.get();
    sv->setDelegate(&z);
    sv->setMinimumZoomScale(0.5);
    sv->setMaximumZoomScale(3);
    w->addSubview(sv);
    sv->setZoomScale(2);
    // The content size grows with the scale, 320 x 2 by 400 x 2, which widens the range of offsets
    // to match.
    EXPECT_EQ(sv->contentSize(), (Size{640, 800}));
    EXPECT_EQ(content->frame(), (Rect{0, 0, 640, 800}));
    sv->setZoomScale(10);
    // A scale set from code is held to the limits too, so 10 becomes 3.
    EXPECT_DOUBLE_EQ(sv->zoomScale(), 3);
    sv->setZoomScale(1);
    // Two fingers moving apart to twice their distance double the scale.
    auto& app = Application::shared();
    app.sendTouch(*w, 1, TouchPhase::Began, {100, 200}, 1);
    app.sendTouch(*w, 2, TouchPhase::Began, {200, 200}, 1);
    // The fingers were 100 points apart and are now 200, so the scale goes from 1 to 2.
    app.sendTouch(*w, 2, TouchPhase::Moved, {300, 200}, 1.1);
    EXPECT_NEAR(sv->zoomScale(), 2, 1e-9);
    app.sendTouch(*w, 2, TouchPhase::Ended, {300, 200}, 1.2);
    app.sendTouch(*w, 1, TouchPhase::Ended, {100, 200}, 1.2);
    // The end of the zoom is reported with the final scale as soon as the pinch is over.
    EXPECT_NEAR(z.ended, 2, 1e-9);
    // Three calls come from the scales set in code and at least one from the pinch.
    EXPECT_GE(z.zooms, 4);
    // Offsets stay within the zoomed content.
    sv->scrollRectToVisible({600, 780, 10, 10}, false);
    // Just far enough to show the rectangle's far corner at (610, 790): 610 - 320 = 290 and 790 -
    // 400 = 390.
    EXPECT_EQ(sv->contentOffset(), (Point{290, 390}));
    sv->setContentOffset({5000, 5000}, false);
    sv->scrollRectToVisible({0, 0, 1, 1}, false);
    EXPECT_EQ(sv->contentOffset(), (Point{0, 0}));
}

}  // namespace
}  // namespace ql::test

namespace ql::test {
namespace {

// Items belong to a controller's navigation item, and the bar lays out whatever the top controller
// has. The layout is run before each look at a frame, because the changes only mark the bar as
// needing it.
TEST_F(Model, BarItemsAreLaidOutAndAnswerTaps) {
    auto w = shownWindow();
    auto root = std::make_shared<ViewController>();
    root->setTitle("Computers");
    auto nav = NavigationController::make(root);
    w->setRootViewController(nav);
    std::vector<std::string> taps;
    // The handler is given the item itself, so one handler could serve several items.
    auto right = std::make_shared<BarButtonItem>("Sign In", BarButtonItemStyle::Plain, [&](BarButtonItem& i) { taps.push_back(i.title()); });
    root->navigationItem().setRightBarButtonItem(right);
    auto seg = std::make_shared<SegmentedControl>(std::vector<std::string>{"All", "Online"});
    seg->setFrame({0, 0, 140, 29});
    root->navigationItem().setTitleView(seg);
    w->layoutIfNeeded();
    NavigationBar& bar = nav->navigationBar();
    // The title view takes the place of the title text, so both must not show at once.
    EXPECT_TRUE(bar.titleLabel()->isHidden());
    ASSERT_NE(right->view(), nullptr);
    // The item's rectangle in window coordinates, which the taps and the comparison below need.
    Rect rf = right->view()->convertRectTo(right->view()->bounds(), w.get());
    EXPECT_GT(rf.minX(), 200);
    // Centred as far as the right item lets it.
    EXPECT_NEAR(seg->frame().midX(), 160, 10);
    EXPECT_LE(seg->frame().maxX(), rf.minX());
    tapAt(*w, rf.center(), 1);
    EXPECT_EQ(taps, (std::vector<std::string>{"Sign In"}));
    right->setEnabled(false);
    tapAt(*w, rf.center(), 2);
    // The item keeps its place when disabled, so this tap does land on it and is simply not
    // answered.
    EXPECT_EQ(taps.size(), 1u);
    // The back button shows the previous screen's back item, else its title.
    auto next = std::make_shared<ViewController>();
    next->setTitle("Mac mini");
    // Set on the controller underneath: the back button describes where it leads, not the screen
    // it is on.
    root->navigationItem().setBackBarButtonItem(std::make_shared<BarButtonItem>("Cancel", BarButtonItemStyle::Plain, nullptr));
    nav->pushViewController(next, false);
    EXPECT_EQ(bar.backButtonTitle(), "Cancel");
    w->layoutIfNeeded();
    // The button's own text has the arrow U+2039 and a space in front, while the bar's back title
    // is the bare text.
    EXPECT_EQ(bar.backButton()->currentTitle(), "\xE2\x80\xB9 Cancel");
    // A back title that would crowd out the screen's title gives way to "Back".
    root->navigationItem().setBackBarButtonItem(
        std::make_shared<BarButtonItem>("All My Computers", BarButtonItemStyle::Plain, nullptr));
    // A longer title and an item on the right leave too little room for the long back title as
    // well.
    next->setTitle("Preferences");
    next->navigationItem().setRightBarButtonItem(std::make_shared<BarButtonItem>("Connect", BarButtonItemStyle::Plain, nullptr));
    bar.setNeedsLayout();
    w->layoutIfNeeded();
    EXPECT_EQ(bar.backButton()->currentTitle(), "\xE2\x80\xB9 " + L("UI_BACK"));
    // The title label must be at least as wide as its measured text, which shows that the room
    // gained went to the title.
    EXPECT_GE(bar.titleLabel()->frame().width(), textSize("Preferences", bar.titleLabel()->font()).width);
    // So does one too long for its third of the bar, however short the screen's title: it
    // is never shown cut short.
    root->navigationItem().setBackBarButtonItem(
        std::make_shared<BarButtonItem>("New Computer", BarButtonItemStyle::Plain, nullptr));
    next->setTitle("Port");
    // With the right item gone and a short title there is room enough, so what decides now is the
    // back button's own limit alone.
    next->navigationItem().setRightBarButtonItem(nullptr);
    bar.setNeedsLayout();
    w->layoutIfNeeded();
    EXPECT_EQ(bar.backButton()->currentTitle(), "\xE2\x80\xB9 " + L("UI_BACK"));
    EXPECT_GE(bar.backButton()->frame().width(), textSize(bar.backButton()->currentTitle(), bar.backButton()->titleLabel().font()).width);
    next->navigationItem().setHidesBackButton(true);
    w->layoutIfNeeded();
    EXPECT_TRUE(bar.backButton()->isHidden());
    // A toolbar shares the spare width among flexible spaces.
    auto tb = std::make_shared<Toolbar>(Rect{0, 0, 320, 44});
    auto a = std::make_shared<BarButtonItem>(std::make_shared<View>(Rect{0, 0, 49, 44}));
    auto b = std::make_shared<BarButtonItem>(std::make_shared<View>(Rect{0, 0, 49, 44}));
    auto c = std::make_shared<BarButtonItem>(std::make_shared<View>(Rect{0, 0, 29, 44}));
    // Toolbar items are placed from left to right with a margin of 6 at each end. The views take
    // 29 + 49 + 49 = 127 of the 308 points left, so each flexible space gets 181 / 2 = 90.5.
    tb->setItems({c, BarButtonItem::flexibleSpace(), a, BarButtonItem::flexibleSpace(), b});
    EXPECT_NEAR(c->customView()->frame().minX(), 6, 1e-9);
    EXPECT_NEAR(b->customView()->frame().maxX(), 314, 1e-9);
    // Equal spaces put the middle view midway between its neighbours' inner edges, 35 and 265, so
    // its centre is at 150.
    EXPECT_NEAR(a->customView()->frame().midX(), (c->customView()->frame().maxX() + b->customView()->frame().minX()) / 2, 1e-9);
}

}  // namespace
}  // namespace ql::test

namespace ql::test {
namespace {

// A handler may remove the view that is still dealing with the touch. Whoever sends the touch has
// to keep the view alive until the handlers return, and let go of it afterwards.
TEST_F(Model, HandlersMayTearDownWhatTheTouchIsOn) {
    auto w = shownWindow();
    auto vc = std::make_shared<ViewController>();
    w->setRootViewController(vc);
    auto b = Button::make();
    b->setFrame({10, 10, 100, 40});
    vc->view()->addSubview(b);
    int closed = 0;
    b->addTarget(kControlEventTouchUpInside, [&](Control& c, unsigned) {
        ++closed;
        // From here on the view tree no longer holds the button, although its own event is still
        // being sent. The next line drops the controller and its view as well.
        c.removeFromSuperview();
        w->setRootViewController(nullptr);
    });
    std::weak_ptr<View> weakB = b;
    std::weak_ptr<Responder> weakVc = vc;
    // Gives up the test's own pointers, so that the window's tree is the only thing left here
    // keeping the button and controller alive.
    b.reset();
    vc.reset();
    tapAt(*w, {60, 30}, 1);
    EXPECT_EQ(closed, 1);
    // Shows that the application does not hold on to the target of a finished touch.
    EXPECT_TRUE(weakB.expired());
    EXPECT_TRUE(weakVc.expired());
    // A view that ends every touch from inside its own handler.
    struct Canceller : View {
        int cancelled = 0;
        // Ends the touch while its beginning is still being delivered, so the list of touches
        // changes under the code that is working through it.
        void touchesBegan(const TouchSet&, Event*) override { Application::shared().cancelAllTouches(); }
        void touchesCancelled(const TouchSet&, Event*) override { ++cancelled; }
    };
    auto c = std::make_shared<Canceller>();
    c->setFrame({0, 0, 320, 568});
    w->addSubview(c);
    auto& app = Application::shared();
    app.sendTouch(*w, 1, TouchPhase::Began, {5, 5}, 2);
    app.sendTouch(*w, 1, TouchPhase::Moved, {50, 5}, 2.1);
    app.sendTouch(*w, 1, TouchPhase::Ended, {50, 5}, 2.2);
    // One cancel and no more: the later move and end of the same finger find no touch to belong
    // to.
    EXPECT_EQ(c->cancelled, 1);
}

}  // namespace
}  // namespace ql::test

namespace ql::test {
namespace {

// Taps go through the keyboard's own window and its keys, so the test covers the path from a touch
// to the field's text.
TEST_F(Model, OnScreenKeyboardTypesIntoTheFocusedField) {
    auto w = shownWindow();
    auto f = std::make_shared<TextField>(Rect{10, 100, 300, 30});
    int returns = 0;
    f->addTarget(kControlEventEditingDidEndOnExit, [&](Control&, unsigned) { ++returns; });
    w->addSubview(f);
    auto& app = Application::shared();
    app.setSoftKeyboardEnabled(true);
    ASSERT_TRUE(f->becomeFirstResponder());
    EXPECT_EQ(app.keyboardFrame(), (Rect{0, 568 - SoftKeyboard::kHeight, 320, SoftKeyboard::kHeight}));
    auto kb = std::static_pointer_cast<SoftKeyboard>(app.softKeyboard());
    ASSERT_NE(kb->window(), nullptr);
    // Lets the keyboard finish sliding in before its keys are tapped.
    advance(1);
    auto tapKey = [&](const std::string& label) {
        // Looks the key up at the moment of the tap, because the set of keys changes with shift
        // and with the number page. The labels therefore have to be given in an order in which
        // each one is on show.
        const SoftKeyboard::Key* k = kb->keyNamed(label);
        ASSERT_NE(k, nullptr) << label;
        tapAt(*kb->window(), kb->convertPointTo(k->rect.center(), kb->window()), now());
        // Time between taps, so that two of them are not read as one quick double tap.
        clock->advance(1);
    };
    // Shift lasts for one letter: after "H" the next key is named "i" in lower case. "123" opens
    // the page with digits and signs, "ABC" leads back, and the "x" is taken away again by
    // "delete".
    for (const char* k : {"shift", "H", "i", "space", "123", "4", "!", "ABC", "x", "delete"}) tapKey(k);
    EXPECT_EQ(f->text(), "Hi 4!");
    EXPECT_FALSE(kb->isShifted());
    // Return does not insert anything here: it sends the exit event once, ends the editing and so
    // hides the keyboard.
    tapKey("return");
    EXPECT_EQ(returns, 1);
    EXPECT_FALSE(f->isFirstResponder());
    EXPECT_FALSE(app.isKeyboardShown());
    // A responder with its own input view keeps it; turning the keyboard off hides it.
    ASSERT_TRUE(f->becomeFirstResponder());
    EXPECT_TRUE(app.isKeyboardShown());
    // Switched off in the middle of editing, which must take away the keyboard that is already
    // showing.
    app.setSoftKeyboardEnabled(false);
    EXPECT_FALSE(app.isKeyboardShown());
}

}  // namespace
}  // namespace ql::test

namespace ql::test {
namespace {

// A table reloaded (or scrolled) while a finger is down on one of its rows: the row's cell
// may leave the table before the finger lifts. The table must still answer later taps.
TEST_F(Model, TableAnswersTapsAfterARowLeftUnderTheFinger) {
    struct Change {
        const char* name;
        std::function<void(TableView&, Rows&)> run;
    };
    // Three ways for the pressed row to lose its cell: replaced by a reload, deleted, or scrolled
    // out of sight.
    Change changes[] = {
        {"reload", [](TableView& t, Rows& r) { r.sections[0][0] = "changed"; t.reloadData(); }},
        {"delete the pressed row", [](TableView& t, Rows& r) { r.sections[0].erase(r.sections[0].begin()); t.deleteRows({{0, 0}}); }},
        {"scroll the row away", [](TableView& t, Rows&) { t.scrollToRow({0, 39}, TableViewScrollPosition::Bottom, false); }},
    };
    for (auto& ch : changes) {
        auto w = shownWindow();
        Rows rows;
        rows.sections = {{}};
        for (int i = 0; i < 40; ++i) rows.sections[0].push_back("row " + std::to_string(i));
        auto t = std::make_shared<TableView>(Rect{0, 0, 320, 440});
        t->setDataSource(&rows);
        t->setDelegate(&rows);
        w->addSubview(t);
        auto& app = Application::shared();
        Point p = t->cellForRow({0, 0})->convertPointTo({100, 22}, w.get());
        app.sendTouch(*w, 1, TouchPhase::Began, p, 1);
        // Between the finger's beginning and its end, so the touch is still bound to a cell that
        // the table may have taken away or given to another row.
        ch.run(*t, rows);
        app.sendTouch(*w, 1, TouchPhase::Ended, p, 1.1);
        // Back to the top, as after the scrolling case the third row would have no cell to tap.
        t->scrollToRow({0, 0}, TableViewScrollPosition::Top, false);
        // Forgets whatever the lifted finger may have selected; only the later tap is being
        // judged.
        rows.selected.clear();
        ASSERT_NE(t->cellForRow({0, 2}), nullptr) << ch.name;
        tapView(*t->cellForRow({0, 2}), 5);
        EXPECT_EQ(rows.selected, (std::vector<IndexPath>{{0, 2}})) << ch.name;
        w->removeFromSuperview();
        // The application is shared between the rounds, so it is set back before the next window
        // comes.
        Application::shared().reset();
    }
}

// The renderer draws frames without pause while a spinner turns: only spinners that can be
// seen count, and one that goes away while turning stops counting.
TEST_F(Model, OnlyVisibleSpinnersKeepFramesComing) {
    // A spinner counts when it is turning, is in a window, and no view above it is hidden or fully
    // transparent. Each case breaks one of these and then repairs it.
    auto w = shownWindow();
    auto holder = std::make_shared<View>(Rect{0, 0, 100, 100});
    w->addSubview(holder);
    auto spinner = std::make_shared<ActivityIndicatorView>();
    spinner->startAnimating();
    EXPECT_FALSE(ActivityIndicatorView::anyAnimating()) << "in no window";
    holder->addSubview(spinner);
    EXPECT_TRUE(ActivityIndicatorView::anyAnimating());
    struct Case {
        const char* name;
        // The second function must undo the first completely, since all the cases use the same
        // spinner.
        std::function<void()> hide, show;
    };
    Case cases[] = {
        {"hidden superview", [&] { holder->setHidden(true); }, [&] { holder->setHidden(false); }},
        {"transparent superview", [&] { holder->setAlpha(0); }, [&] { holder->setAlpha(1); }},
        {"removed from the window", [&] { holder->removeFromSuperview(); }, [&] { w->addSubview(holder); }},
        {"stopped", [&] { spinner->stopAnimating(); }, [&] { spinner->startAnimating(); }},
    };
    for (auto& c : cases) {
        // Without animation, so that the change is complete when the question is asked.
        View::performWithoutAnimation(c.hide);
        EXPECT_FALSE(ActivityIndicatorView::anyAnimating()) << c.name;
        View::performWithoutAnimation(c.show);
        EXPECT_TRUE(ActivityIndicatorView::anyAnimating()) << c.name;
    }
    // A busy overlay dropped while it shows takes its spinner with it.
    auto overlay = std::make_shared<ProgressOverlay>(Rect{0, 0, 320, 568});
    w->addSubview(overlay);
    // Takes the test's own spinner out of the count, so that the next answer depends on the
    // overlay's alone.
    spinner->removeFromSuperview();
    spinner = nullptr;
    overlay->show(false);
    EXPECT_TRUE(ActivityIndicatorView::anyAnimating());
    overlay->removeFromSuperview();
    // Destroyed while still showing, without a call to hide it; the count must not rely on the
    // spinner being stopped first.
    overlay = nullptr;
    EXPECT_FALSE(ActivityIndicatorView::anyAnimating());
}

// A paged view (the remote's pages with their page control) learns where a drag came to
// rest from the deceleration calls; animated offsets set in code end with their own call.
TEST_F(Model, DragsThatSettleEndInDecelerationCalls) {
    // Records the three calls that can mark the end of a movement. The place of rest is written
    // down when the deceleration ends, as that is when a paged view reads its page.
    struct Log : ScrollViewDelegate {
        std::vector<std::string> calls;
        void scrollViewDidEndDragging(ScrollView&, bool d) override { calls.push_back(d ? "endDrag decelerate" : "endDrag"); }
        void scrollViewDidEndDecelerating(ScrollView& s) override {
            calls.push_back("endDecelerating " + std::to_string(int(s.contentOffset().x)));
        }
        void scrollViewDidEndScrollingAnimation(ScrollView&) override { calls.push_back("endAnimation"); }
    };
    struct Case {
        const char* name;
        double dragTo;  // the finger goes from x 300 to here
        bool animations;
        std::vector<std::string> calls;
        double restX;
    };
    // Pages are 320 wide. A drag of 200 points is nearer to the next page, one of 50 goes back,
    // and one of exactly 320 is already at rest, so it has nothing to decelerate and gets only the
    // end of the drag.
    Case cases[] = {
        {"onto the next page", 100, true, {"endDrag decelerate", "endDecelerating 320"}, 320},
        {"back to the same page", 250, true, {"endDrag decelerate", "endDecelerating 0"}, 0},
        {"exactly a page", -20, true, {"endDrag"}, 320},
        {"without animations", 100, false, {"endDrag decelerate", "endDecelerating 320"}, 320},
    };
    // Three pages side by side.
    auto paged = [](Window& w, Log& log) {
        auto sv = std::make_shared<ScrollView>(Rect{0, 0, 320, 400});
        sv->setContentSize({960, 400});
        sv->setPagingEnabled(true);
        sv->setDelegate(&log);
        w.addSubview(sv);
        return sv;
    };
    for (auto& c : cases) {
        View::setAnimationsEnabled(c.animations);
        auto w = shownWindow();
        Log log;
        auto sv = paged(*w, log);
        auto& app = Application::shared();
        // All three touches carry the same time, as the clock does not move between them; the
        // place alone decides the page.
        app.sendTouch(*w, 1, TouchPhase::Began, {300, 150}, now());
        app.sendTouch(*w, 1, TouchPhase::Moved, {c.dragTo, 150}, now());
        app.sendTouch(*w, 1, TouchPhase::Ended, {c.dragTo, 150}, now());
        // Two expected calls mean that a settling phase follows. It is reported as under way right
        // after the lift even when animations are off.
        EXPECT_EQ(sv->isDecelerating(), c.calls.size() > 1) << c.name;
        advance(0.1);
        if (c.animations) {
            // Still gliding after 0.1 s, so only the end of the drag may have been reported.
            EXPECT_EQ(log.calls.size(), 1u) << c.name;
        }
        advance(ScrollView::kScrollAnimationDuration);
        EXPECT_EQ(log.calls, c.calls) << c.name;
        EXPECT_FALSE(sv->isDecelerating()) << c.name;
        EXPECT_EQ(sv->contentOffset().x, c.restX) << c.name;
        // Code that moves the offset with animation hears of its end alone.
        log.calls.clear();
        sv->setContentOffset({640, 0}, true);
        advance(1);
        // Without animations the offset is simply set and no call follows, so code waiting for the
        // end of the animation would wait in vain.
        EXPECT_EQ(log.calls, (c.animations ? std::vector<std::string>{"endAnimation"} : std::vector<std::string>{})) << c.name;
        w->removeFromSuperview();
    }
    View::setAnimationsEnabled(true);
    // A new drag during the glide takes over: the first glide's end is not reported.
    auto w = shownWindow();
    Log log;
    auto sv = paged(*w, log);
    auto& app = Application::shared();
    app.sendTouch(*w, 1, TouchPhase::Began, {300, 150}, now());
    app.sendTouch(*w, 1, TouchPhase::Moved, {100, 150}, now());
    app.sendTouch(*w, 1, TouchPhase::Ended, {100, 150}, now());
    advance(0.1);
    // Another finger comes down while the view is still gliding towards the second page.
    app.sendTouch(*w, 2, TouchPhase::Began, {300, 150}, now());
    app.sendTouch(*w, 2, TouchPhase::Moved, {80, 150}, now());
    EXPECT_FALSE(sv->isDecelerating());
    // Goes past the moment when the first glide would have ended, with the finger still down; a
    // leftover timer would report its end here.
    advance(1);
    app.sendTouch(*w, 2, TouchPhase::Ended, {80, 150}, now());
    advance(1);
    // Two drags ended but only one settled, so there is a single deceleration entry, for the third
    // page at 640.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"endDrag decelerate", "endDrag decelerate", "endDecelerating 640"}));
}

// Delegates are not owned: one that goes away while its alert answers (a screen closed by
// the alert's own button) must not be called afterwards.
TEST_F(Model, AlertsForgetADelegateThatWentAway) {
    // Hides the platform's class of the same name inside this test. It knows the pointer that owns
    // it, so that a click can destroy it from within its own method.
    struct Screen : AlertViewDelegate {
        std::vector<std::string>* log;
        std::unique_ptr<Screen>* owner;
        explicit Screen(std::vector<std::string>* l, std::unique_ptr<Screen>* o) : log(l), owner(o) {}
        void alertViewClickedButton(AlertView&, int i) override {
            log->push_back("clicked " + std::to_string(i));
            // Destroys the object whose method is running, so no member may be used after this;
            // the log entry has to come before it.
            owner->reset();  // the screen closes itself
        }
        void alertViewWillDismiss(AlertView&, int) override { log->push_back("will"); }
        void alertViewDidDismiss(AlertView&, int) override { log->push_back("did"); }
    };
    auto w = shownWindow();
    for (bool animated : {true, false}) {
        View::setAnimationsEnabled(animated);
        std::vector<std::string> log;
        std::unique_ptr<Screen> screen;
        // The owner's address is handed over before the owner holds anything, which is fine
        // because it is only used on a click.
        screen = std::make_unique<Screen>(&log, &screen);
        auto a = AlertView::make("Gone", "", screen.get(), "OK", {});
        a->show();
        a->tapButton(0);
        advance(1);
        // The click was the last call. The two dismissal calls that would follow have no one left
        // to go to.
        EXPECT_EQ(log, (std::vector<std::string>{"clicked 0"})) << animated;
        EXPECT_EQ(a->delegate(), nullptr);
        // A delegate that goes while the alert fades out misses only the did-dismiss call.
        log.clear();
        // No owner is given, which works only because this alert is dismissed from code, a path
        // that does not send the click call.
        auto keep = std::make_unique<Screen>(&log, nullptr);
        auto b = AlertView::make("Later", "", keep.get(), "OK", {});
        b->show();
        b->dismissWithClickedButtonIndex(0, true);
        // The first dismissal call has been made, the second is still to come. This holds with
        // animations off too: the second one is not sent from inside the dismiss call.
        keep.reset();
        advance(1);
        EXPECT_EQ(log, (std::vector<std::string>{"will"})) << animated;
    }
    View::setAnimationsEnabled(true);
}

// A row offering Delete while the list changes under it (a discovery refresh inserts or
// removes rows): the offer ends with the change, nothing is deleted by it, and the next tap
// on a row selects that row.
TEST_F(Model, ListChangesEndADeleteOffer) {
    // Adds the start and end of a row's editing to the record, with the row number that the table
    // gives.
    struct Log : Rows {
        std::vector<std::string> editing;
        void willBeginEditingRow(TableView&, const IndexPath& ip) override { editing.push_back("begin " + std::to_string(ip.row)); }
        void didEndEditingRow(TableView&, const IndexPath& ip) override { editing.push_back("end " + std::to_string(ip.row)); }
    };
    struct Change {
        const char* name;
        std::function<void(TableView&, Rows&)> run;
    };
    // Changes before the offered row, changes that move it to another number or section, a full
    // reload, and the removal of the row itself.
    Change changes[] = {
        {"insert above", [](TableView& t, Rows& r) { r.sections[0].insert(r.sections[0].begin(), "new"); t.insertRows({{0, 0}}); }},
        {"delete above", [](TableView& t, Rows& r) { r.sections[0].erase(r.sections[0].begin()); t.deleteRows({{0, 0}}); }},
        {"insert a section before", [](TableView& t, Rows& r) { r.sections.insert(r.sections.begin(), {"s"}); t.insertSections({0}); }},
        {"reload", [](TableView& t, Rows& r) { r.sections[0].insert(r.sections[0].begin(), "new"); t.reloadData(); }},
        {"the row itself goes", [](TableView& t, Rows& r) { r.sections[0].erase(r.sections[0].begin() + 2); t.deleteRows({{0, 2}}); }},
    };
    for (auto& ch : changes) {
        auto w = shownWindow();
        Log rows;
        rows.sections = {{"a", "b", "c", "d"}, {"x"}};
        auto t = std::make_shared<TableView>(Rect{0, 0, 320, 440});
        t->setDataSource(&rows);
        t->setDelegate(&rows);
        w->addSubview(t);
        // Opens the offer on the third row, as a swipe by the user would, and makes the "begin 2"
        // entry.
        ASSERT_TRUE(t->swipeToDelete({0, 2})) << ch.name;
        ch.run(*t, rows);
        for (TableViewCell* c : t->visibleCells()) EXPECT_FALSE(c->isShowingDeleteConfirmation()) << ch.name;
        EXPECT_TRUE(rows.deleted.empty()) << ch.name;
        // The end names the row by its number from before the change, matching the beginning even
        // where the row has moved to 3 or has gone.
        EXPECT_EQ(rows.editing, (std::vector<std::string>{"begin 2", "end 2"})) << ch.name;
        ASSERT_NE(t->cellForRow({0, 0}), nullptr) << ch.name;
        tapView(*t->cellForRow({0, 0}), 5);
        // Had the offer still been open, this tap would have gone into closing it instead of
        // selecting the row.
        EXPECT_EQ(rows.selected, (std::vector<IndexPath>{{0, 0}})) << ch.name;
        EXPECT_EQ(rows.editing.size(), 2u) << ch.name;
        w->removeFromSuperview();
    }
}

// Text fields and the clipboard: the edit actions and their Ctrl shortcuts; a secure field
// lets text in but never out.
TEST_F(Model, TextFieldsCutCopyAndPasteButSecureOnesGiveNothingOut) {
    auto w = shownWindow();
    // Works out the length after the change: what is there, less what is replaced, plus what comes
    // in. Pasting "before" over a selected "pass" gives 4 - 4 + 6 = 6, within the limit of 12.
    struct Limit : TextFieldDelegate {
        bool shouldChangeCharacters(TextField& f, TextRange r, const std::string& s) override {
            return int(f.text().size()) - r.length + int(s.size()) <= 12;
        }
    } limit;
    auto f = std::make_shared<TextField>(Rect{10, 100, 300, 30});
    f->setDelegate(&limit);
    w->addSubview(f);
    auto& app = Application::shared();
    // Letter keys have consecutive usages, so the distance from "a" gives the key. It works for
    // lower-case letters only.
    auto ctrl = [&](char key) { app.sendKey({KeyEvent::KeyDown, uint16_t(kHidA + (key - 'a')), kKeyModifierControl}); };
    auto& clip = Pasteboard::general();
    EXPECT_FALSE(f->canPerformAction("paste:")) << "not editing";
    ASSERT_TRUE(f->becomeFirstResponder());
    clip.setString("ab\ncd");
    ctrl('v');
    // The field has a single line, so the line break in the pasted text becomes a space.
    EXPECT_EQ(f->text(), "ab cd");
    ctrl('a');
    EXPECT_EQ(f->selectedRange().length, 5);
    ctrl('x');
    EXPECT_EQ(f->text(), "");
    EXPECT_EQ(clip.string(), "ab cd");
    // The delegate still decides: a paste past its limit is refused.
    clip.setString("0123456789abcdef");
    ctrl('v');
    // The 16 characters are refused as a whole; they are not cut down to the 12 that would fit.
    EXPECT_EQ(f->text(), "");
    clip.setString("pass");
    ctrl('v');
    f->setSecureTextEntry(true);
    ctrl('a');
    // A known text in the clipboard, so that a copy or cut that did get through would be seen to
    // replace it.
    clip.setString("before");
    EXPECT_FALSE(f->canPerformAction("copy:"));
    EXPECT_FALSE(f->canPerformAction("cut:"));
    ctrl('c');
    ctrl('x');
    EXPECT_EQ(clip.string(), "before");
    // A refused cut must not delete either, or the text would be lost without having been copied.
    EXPECT_EQ(f->text(), "pass");
    ctrl('v');
    // The earlier select-all is still in force, so the paste replaces the old text instead of
    // adding to it.
    EXPECT_EQ(f->text(), "before");
}

// The remote screen is written and reported on the connection thread while the main thread
// takes the changes: no reported pixel is lost, and the source is asked about its size
// without the view's lock held (a source may call back into its view).
TEST(PixelViewThreads, ChangesFromAWriterThreadAreAllTaken) {
    struct Source : PixelSource {
        PixelView* view = nullptr;
        // Calls back into the view while being asked for its size. If the view held its lock
        // during the question, and the lock cannot be taken twice by one thread, this would never
        // return.
        int pixelWidth() const override { return view && view->source() ? 256 : 0; }
        int pixelHeight() const override { return 256; }
        void readPixels(int, int, int, int, uint32_t*, int) const override {}
    };
    auto src = std::make_shared<Source>();
    auto pv = std::make_shared<PixelView>(Rect{0, 0, 256, 256});
    // A bare pointer back, because the view owns the source; two owning pointers would keep each
    // other alive.
    src->view = pv.get();
    pv->setSource(src);
    bool all = false;
    // Uses up the full redraw that a new source brings, so that from here on the view reports
    // rectangles.
    pv->takeDirtyRects(all);
    EXPECT_TRUE(all);
    std::vector<uint8_t> seen(256 * 256, 0);
    // Marks every pixel of the rectangles taken. Merged rectangles may cover more than was
    // reported, so the test asks only that no pixel is missing.
    auto mark = [&](const std::vector<PixelRect>& rs) {
        for (auto& r : rs)
            for (int y = r.y; y < r.y + r.h; ++y)
                for (int x = r.x; x < r.x + r.w; ++x) seen[size_t(y) * 256 + size_t(x)] = 1;
    };
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // One pixel in each row, at a column that jumps about: row 7 has 7 x 37 = 259, so column
        // 3. As 37 is odd, the 256 rows use 256 different columns.
        for (int i = 0; i < 256; ++i) pv->invalidatePixels({(i * 37) % 256, i, 1, 1});
        // Set after the last report, so the main thread does not stop collecting while reports are
        // still being made.
        done = true;
    });
    while (!done) mark(pv->takeDirtyRects(all));
    writer.join();
    // Needed once more after the join: the last reports may have come between the main thread's
    // final take and the moment it saw the flag.
    mark(pv->takeDirtyRects(all));
    EXPECT_FALSE(all);
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(seen[size_t(i) * 256 + size_t((i * 37) % 256)]) << i;
}

}  // namespace
}  // namespace ql::test
