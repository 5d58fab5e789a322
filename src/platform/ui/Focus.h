// Keyboard navigation, as in any desktop application: Tab and Shift+Tab move a focus
// through the views of the key window's front screen that take it (text fields, buttons,
// switches, segmented controls, lists, the tab bar) in reading order; the arrows move it
// within a list, a tab bar or a segmented control, and from one view to the next
// elsewhere; Return and Space activate what has it; Escape goes back a screen or closes
// a presented one. A ring shows the focus once the keyboard has moved it; a click moves it
// without one.
//
// Screens whose window's root controller does not allow keyboard navigation (a session's:
// its keys go to the remote computer) are left alone.
#pragma once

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

    // The views that take the focus now, in the order Tab visits them.
    std::vector<View*> focusableViews() const;
    // Whether the key window's screens take navigation keys.
    static bool isNavigationEnabled();
    // The controller whose screen is in front in the key window: the topmost presented
    // one, and inside tab bar and navigation controllers their shown child.
    static ViewController* frontController();

    // Draws the ring of v when v shows it (called by the renderer after v and its subviews).
    void drawRing(View& v, GraphicsContext& ctx) const;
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
    void showAgainLater();
    View* stopFor(View* hit) const;
    std::weak_ptr<View> focused_;
    View* focusedRaw_ = nullptr;
    bool ring_ = false;
};

}  // namespace ql
