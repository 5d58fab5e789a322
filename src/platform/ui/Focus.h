// Keyboard navigation, as in any desktop application: Tab and Shift+Tab move a focus
// through the views of the key window's front screen that take it (text fields, buttons,
// switches, segmented controls, lists, the tab bar) in reading order; the arrows move it
// within a list, a tab bar or a segmented control, and from one view to the next
// elsewhere; Return and Space activate what has it; Escape goes back a screen or closes
// a presented one. A ring shows the focus once the keyboard has moved it; a click moves it
// without one.
//
// A form (a grouped table, TableView::isForm) is walked item by item in the order of its
// rows, whatever part of it is scrolled into view: each row that takes the focus, then the
// fields and controls in that row from the left. Tab and the Up and Down arrows alike go
// from item to item (the arrows stop at its ends, Tab goes on out of it); Tab into a form
// starts at its first item (Shift+Tab at its last). A screen with a form opens with the
// focus on its first text field, else on its checked row, else on its first item (on no
// field while the on-screen keyboard is in use: it would cover the screen); back on a
// screen, the focus is where it was when the screen was left, also on a button of its
// bars (the one that opened the screen that went), with its ring when a key went back or
// answered an alert on the way.
//
// Screens whose window's root controller does not allow keyboard navigation (a session's:
// its keys go to the remote computer) are left alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Event.h"
#include "platform/ui/TableView.h"

namespace ql {

class View;
class Window;
class ViewController;
class GraphicsContext;

class KeyboardFocus {
public:
    static KeyboardFocus& shared();

    // The view that has the focus: the text field being edited, else the view the keyboard
    // or a click gave it to; null when none (or it left its window).
    View* focusedView() const;
    // True while the focus ring shows (the keyboard moved the focus last).
    bool isRingVisible() const { return ring_ && focusedView(); }
    // Gives v the focus (a text field becomes the first responder); with its ring when
    // `showRing`. False when v cannot take it now.
    bool focus(View* v, bool showRing);
    // Nobody has the focus.
    void clear();
    // The text field that has the focus, with its ring, without being edited (its editing
    // ended with Return): what is typed goes to it. Null when there is none.
    View* typingTarget() const;
    // That field edits again, its caret or selection where it was, and is returned; null
    // when there is none or it may not edit.
    Responder* resumeTyping();

    // Tab (forward) and Shift+Tab: the next (previous) view that takes the focus, round
    // the screen. False when keyboard navigation is off here or nothing takes it.
    bool moveFocus(bool forward);
    // A key down that no key command and no responder took: the navigation keys. True
    // when it was used.
    bool handleKey(const KeyEvent& e);
    // Escape: back one screen, or the presented screen closes (its left bar button, the
    // Cancel, when it has one). False when there is nowhere to go.
    bool goBack();
    // A press began on `hit` (a touch or a mouse button): the focus follows it to the
    // view there that takes it, without a ring.
    void pointerPressed(View* hit);

    // The Up (forward false) or Down arrow from v inside a form: the item above or below
    // takes the focus (at an end, v keeps it, in view). False when v is in no form or
    // keyboard navigation is off here.
    bool moveInForm(View& v, bool forward);
    // Home, End, Page Up or Page Down (a HID usage) from v inside a form: its first or last
    // item, or the item a page above or below. False when v is in no form.
    bool pageInForm(View& v, uint16_t usage);
    // Return in a field of a form: the next text field of the form (in the order of its
    // rows) takes the focus. False when there is none.
    bool focusNextTextField(View& field);
    // A text field began editing, however it got the keyboard: it has the focus.
    void fieldDidBeginEditing(View& field);
    // A screen appeared (its did-appear calls are done): the focus goes where it was on
    // that screen before, else into its form (see above), unless it is still on a view
    // that stayed in front (the tab bar); after a key that brought the screen in with the
    // ring showing, a screen without a form shows it on its list. This alone decides where
    // a screen opens, however long the screen took to slide in.
    void screenDidAppear();
    // The window under an alert has the keys again (the alert was answered): the focus
    // finds its place as when a screen appears, so that a screen that came in while the
    // alert was up gets one, and one that left meanwhile hands it back to the view that
    // opened it.
    void keyWindowDidReturn();
    // A key was used where the focus does not see it (an alert's button): the ring shows
    // where the focus is once its window has the keys again, as after any key.
    void keyboardUsed();

    // Where the focus goes when `screen` is next in front (its screens' memory, see
    // screenDidAppear): `v`, a view of the screen or of its bars (its list, whose focus row
    // the screen has set, say, after the page it opened saved a new row).
    void rememberFocus(ViewController& screen, View& v);

    // The views that take the focus now, in the order Tab visits them.
    std::vector<View*> focusableViews() const;
    // Whether the key window's screens take navigation keys.
    static bool isNavigationEnabled();
    // The controller whose screen is in front in the key window: the topmost presented
    // one, and inside tab bar and navigation controllers their shown child.
    static ViewController* frontController();

    // Draws the ring of v when v shows it and its window is the key window (called by the
    // renderer after v and its subviews).
    void drawRing(View& v, GraphicsContext& ctx) const;
    // The ring itself, just inside r (an alert draws it round its ringed button).
    static void strokeRing(GraphicsContext& ctx, const Rect& r);
    static constexpr double kRingWidth = 2;

    // Forgets the focus (tests, start-up).
    void reset();

private:
    KeyboardFocus() = default;
    // A place Tab stops at: a view, or one shown row of a list (the Tab order visits a
    // list where its rows come between other views; the arrows move within it).
    struct Stop {
        View* view;
        std::optional<IndexPath> row;
        double y, x;
    };
    std::vector<Stop> stops() const;
    void setFocused(View* v, bool ring);
    // After a key used with the ring showing: once no screen is sliding in any more, a
    // focus that went with the screen before shows on the front screen's list (showAgain,
    // from a timer or from screenDidAppear, whichever comes when the screen is in).
    void showAgainLater();
    void showAgain();
    // Where the focus goes on the front screen that has appeared (its view `scope`, in `w`).
    void placeFocus(ViewController* front, View* scope, Window* w);
    View* stopFor(View* hit) const;
    // One item of a form: one of its rows (view is the table) or a view in a row.
    struct FormItem {
        View* view;
        IndexPath row;
    };
    // From `from` (or from the edge, without one) to the next (previous) item of the form
    // that `accept` takes and that takes the focus, with its ring when `ring`; the form's
    // scroll position is kept when there is none.
    using ItemTest = std::function<bool(TableView&, const FormItem&)>;
    bool focusInForm(TableView& form, std::optional<FormItem> from, bool forward, const ItemTest& accept, bool ring);
    bool focusItem(TableView& form, const FormItem& item, bool ring);
    // Where v is in the form: its row (the table's focus row when v is the table).
    static std::optional<FormItem> itemOf(TableView& form, View& v);
    // The focus of each screen when it was last in front: a view of the screen or of the
    // bars of its navigation controller (the button that opened the screen in front).
    void remember(View* v);
    // The screen vc with its bars: the view of its outermost container inside the tab bar
    // controller (or of the presented one, or of the window's root).
    static View* screenScope(ViewController* vc);
    View* rememberedFor(ViewController* vc) const;
    std::weak_ptr<View> focused_;
    View* focusedRaw_ = nullptr;
    bool ring_ = false;
    bool showAgain_ = false;
    std::vector<std::pair<std::weak_ptr<Responder>, std::weak_ptr<View>>> lastFocus_;
};

}  // namespace ql
