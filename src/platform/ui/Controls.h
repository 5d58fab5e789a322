// Labels, images and the controls: buttons, switches, sliders, segmented controls, page
// controls, activity spinners and the busy overlay.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace ql {

class Label : public View {
public:
    Label() = default;
    explicit Label(const Rect& f) : View(f) {}
    // Returns a reference to the label's own string, so it shows later changes and lasts only as
    // long as the label. Copy it to keep the old text.
    const std::string& text() const { return text_; }
    void setText(const std::string& t);
    const Font& font() const { return font_; }
    void setFont(const Font& f);
    const Color& textColor() const { return color_; }
    void setTextColor(const Color& c);
    const Color& highlightedTextColor() const { return hcolor_; }
    // Stores the colour without asking for a redraw. The new colour shows the next time the label
    // is drawn highlighted.
    void setHighlightedTextColor(const Color& c) { hcolor_ = c; }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool h);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e);
    TextAlignment textAlignment() const { return align_; }
    void setTextAlignment(TextAlignment a);
    int numberOfLines() const { return lines_; }  // 0 = as many as needed
    void setNumberOfLines(int n);
    LineBreakMode lineBreakMode() const { return lbm_; }
    void setLineBreakMode(LineBreakMode m);
    bool adjustsFontSizeToFitWidth() const { return adjusts_; }
    // Like setMinimumScaleFactor, this only records the setting. Call both before the label is
    // first drawn, or ask for a redraw afterwards.
    void setAdjustsFontSizeToFitWidth(bool a) { adjusts_ = a; }
    double minimumScaleFactor() const { return minScale_; }
    void setMinimumScaleFactor(double s) { minScale_ = s; }
    // The font actually drawn (smaller when the text is shrunk to fit).
    Font fittedFont() const;
    Size sizeThatFits(const Size& s) const override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    std::string text_;
    Font font_ = Font::systemFont(17);
    Color color_ = Color::black();
    Color hcolor_ = Color::whiteColor();
    bool highlighted_ = false, enabled_ = true;
    TextAlignment align_ = TextAlignment::Left;
    // The default of one line goes with the tail truncation below. A label meant to wrap needs
    // another line count first.
    int lines_ = 1;
    LineBreakMode lbm_ = LineBreakMode::TruncateTail;
    bool adjusts_ = false;
    double minScale_ = 0;
};

class ImageView : public View {
public:
    // Images start with interaction switched off. Code that wants touches on an image view made
    // this way has to switch it back on.
    ImageView() { setUserInteractionEnabled(false); }
    explicit ImageView(ImageRef img);
    ImageRef image() const { return image_; }
    void setImage(ImageRef img);
    ImageRef highlightedImage() const { return himage_; }
    // The image comes in by value and is moved into place, which saves a second copy of the
    // reference. The redraw is requested even while the view is not highlighted.
    void setHighlightedImage(ImageRef img) { himage_ = std::move(img); setNeedsDisplay(); }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool h) { highlighted_ = h; setNeedsDisplay(); }
    Size sizeThatFits(const Size& s) const override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    // Where an image of size s is drawn in bounds b under mode m.
    static Rect imageRect(const Size& s, const Rect& b, ContentMode m);

private:
    ImageRef image_, himage_;
    bool highlighted_ = false;
};

// Control events.
enum : unsigned {
    // Each event has its own bit, so several can be ORed into one mask: TouchDown with
    // TouchUpInside is 1 | 64 = 65. A new event needs an unused bit.
    kControlEventTouchDown = 1 << 0,
    kControlEventTouchDownRepeat = 1 << 1,
    kControlEventTouchDragInside = 1 << 2,
    kControlEventTouchDragOutside = 1 << 3,
    kControlEventTouchDragEnter = 1 << 4,
    kControlEventTouchDragExit = 1 << 5,
    kControlEventTouchUpInside = 1 << 6,
    kControlEventTouchUpOutside = 1 << 7,
    kControlEventTouchCancel = 1 << 8,
    // Bit 12 is the first one above the touch range, so a listener for all touch events does not
    // match a value change: 0x1000 & 0x0FFF is 0.
    kControlEventValueChanged = 1 << 12,
    kControlEventEditingDidBegin = 1 << 16,
    kControlEventEditingChanged = 1 << 17,
    kControlEventEditingDidEnd = 1 << 18,
    kControlEventEditingDidEndOnExit = 1 << 19,
    // Covers bits 0 to 11. Bits 9 to 11 have no event yet, so a touch event added there is matched
    // by this mask without changing it.
    kControlEventAllTouchEvents = 0x0FFF,
    // All 32 bits set. The unsigned underlying type of the enum is what lets this value fit.
    kControlEventAllEvents = 0xFFFFFFFF,
};

// The non-zero values are single bits, so states can be combined: highlighted and selected
// together give 1 | 4 = 5. Normal is 0, the absence of the others, so it cannot be tested with a
// bitwise AND.
enum class ControlState : unsigned { Normal = 0, Highlighted = 1, Disabled = 2, Selected = 4 };
enum class ControlContentHorizontalAlignment { Center, Left, Right, Fill };
enum class ControlContentVerticalAlignment { Center, Top, Bottom, Fill };

// The touch overrides receive the finger, the protected tracking hooks let a subclass follow it,
// and the targets are the listeners that control events go to. A subclass usually overrides the
// hooks and leaves the touch methods alone, as the controls below do.
class Control : public View {
public:
    using Action = std::function<void(Control&, unsigned event)>;
    Control() = default;
    explicit Control(const Rect& f) : View(f) {}

    bool isEnabled() const { return enabled_; }
    // This setter and those for selected and highlighted are virtual so that a subclass can update
    // its look when a state changes. Button overrides all three.
    virtual void setEnabled(bool e);
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool s);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool h);
    bool isTracking() const { return tracking_; }
    bool isTouchInside() const { return touchInside_; }
    // Returns a plain unsigned, not a ControlState, because a combination such as 5 has no
    // enumerator of its own.
    unsigned state() const;
    ControlContentHorizontalAlignment contentHorizontalAlignment() const { return hAlign_; }
    // Alignment moves the content inside the control, so this asks for a new layout and not just a
    // redraw.
    void setContentHorizontalAlignment(ControlContentHorizontalAlignment a) { hAlign_ = a; setNeedsLayout(); }
    ControlContentVerticalAlignment contentVerticalAlignment() const { return vAlign_; }
    void setContentVerticalAlignment(ControlContentVerticalAlignment a) { vAlign_ = a; setNeedsLayout(); }

    // Returns an id for removeTarget.
    int addTarget(unsigned events, Action action);
    void removeTarget(int id);
    // Leaves nextTarget_ as it is, so clearing the list does not restart the numbering and an id
    // handed out earlier is not made current again.
    void removeAllTargets() { targets_.clear(); }
    void sendActionsForControlEvents(unsigned events);
    bool hasActionsFor(unsigned events) const;

    View* hitTest(const Point& p, const Event* e = nullptr) override;
    void touchesBegan(const TouchSet& t, Event* e) override;
    void touchesMoved(const TouchSet& t, Event* e) override;
    void touchesEnded(const TouchSet& t, Event* e) override;
    void touchesCancelled(const TouchSet& t, Event* e) override;

protected:
    // Tracking hooks (location in own coordinates); return false to stop tracking.
    virtual bool beginTracking(const Point& p) { (void)p; return true; }
    // The base hooks accept every point, so a control that overrides neither follows the touch
    // until it ends or is cancelled. The void casts only silence the unused parameter warning.
    virtual bool continueTracking(const Point& p) { (void)p; return true; }
    // The inside flag lets an override tell a completed tap from a finger lifted elsewhere. It
    // allows for trackingSlop, so p itself may lie outside the bounds even when inside is true.
    virtual void endTracking(const Point& p, bool inside) { (void)p, (void)inside; }
    // Gets no point, because a cancelled touch has no meaningful final position. An override
    // should drop any state its beginTracking set up.
    virtual void cancelTracking() {}
    // A touch counts as inside while within this margin of the bounds.
    virtual double trackingSlop() const { return 70; }

private:
    // One listener: the id is the handle for removing it and events is the mask of bits it wants,
    // so one entry can serve several events.
    struct Target {
        int id;
        unsigned events;
        // Held by shared pointer so that a sender can copy the pointer before calling. The closure
        // then stays alive even if the handler removes its own target while it runs, which erases
        // this entry.
        std::shared_ptr<Action> action;
    };
    std::vector<Target> targets_;
    int nextTarget_ = 1;
    bool enabled_ = true, selected_ = false, highlighted_ = false;
    // Two separate facts: a finger can slide off the control, making touchInside_ false, while
    // tracking_ stays true and the finger may still come back.
    bool tracking_ = false, touchInside_ = false;
    // Not owned, so it does not keep the touch alive. It may be used only while that touch lasts,
    // and null means that no touch is being followed.
    const Touch* trackingTouch_ = nullptr;
    ControlContentHorizontalAlignment hAlign_ = ControlContentHorizontalAlignment::Center;
    ControlContentVerticalAlignment vAlign_ = ControlContentVerticalAlignment::Center;
};

enum class ButtonType { Custom, System, DetailDisclosure, InfoLight, InfoDark, ContactAdd };

class Button : public Control {
public:
    explicit Button(ButtonType type = ButtonType::Custom);
    static std::shared_ptr<Button> make(ButtonType type = ButtonType::Custom) { return std::make_shared<Button>(type); }
    ButtonType buttonType() const { return type_; }

    // The state is used as a key, so each state can have its own title. A combined state needs a
    // cast, for example static_cast<ControlState>(5) for highlighted and selected.
    void setTitle(const std::string& t, ControlState s = ControlState::Normal);
    // Returns a copy, not a reference into titles_, so the result stays valid after later changes
    // to the titles.
    std::string titleForState(ControlState s) const;
    void setTitleColor(const Color& c, ControlState s = ControlState::Normal);
    Color titleColorForState(ControlState s) const;
    void setImage(ImageRef img, ControlState s = ControlState::Normal);
    ImageRef imageForState(ControlState s) const;
    void setBackgroundImage(ImageRef img, ControlState s = ControlState::Normal);
    ImageRef backgroundImageForState(ControlState s) const;
    // What is shown now.
    std::string currentTitle() const;
    ImageRef currentImage() const;
    // Dereferences without a null check, so the label must exist from construction on. Text or
    // colour set directly through this reference bypasses titles_ and colors_; use setTitle and
    // setTitleColor for values that belong to a state.
    Label& titleLabel() { return *titleLabel_; }
    ImageView& imageView() { return *imageView_; }
    bool showsTouchWhenHighlighted() const { return glow_; }
    // Records the flag only. It affects later highlights and requests no redraw of its own.
    void setShowsTouchWhenHighlighted(bool g) { glow_ = g; }
    bool adjustsImageWhenHighlighted() const { return adjustImage_; }
    void setAdjustsImageWhenHighlighted(bool a) { adjustImage_ = a; }
    EdgeInsets contentEdgeInsets() const { return contentInsets_; }
    void setContentEdgeInsets(const EdgeInsets& e) { contentInsets_ = e; setNeedsLayout(); }

    void setEnabled(bool e) override;
    void setSelected(bool s) override;
    void setHighlighted(bool h) override;
    Size sizeThatFits(const Size& s) const override;
    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    // Takes the keyboard focus while it has a tap action; Return and Space tap it.
    bool canBecomeFocused() const override;
    bool focusedKeyEvent(const KeyEvent& e) override;
    Rect focusRingRect() const override;

private:
    void refresh();
    ButtonType type_;
    // The keys in these maps are raw state bits, not ControlState values, so combinations fit too:
    // 0 is normal, 4 is selected, 5 is selected and highlighted.
    std::map<unsigned, std::string> titles_;
    std::map<unsigned, Color> colors_;
    std::map<unsigned, ImageRef> images_, backgrounds_;
    std::shared_ptr<Label> titleLabel_;
    std::shared_ptr<ImageView> imageView_;
    bool glow_ = false, adjustImage_ = true;
    EdgeInsets contentInsets_;
};

// An on/off switch. A tap flips it and sends ValueChanged; setOn() sends nothing.
class Switch : public Control {
public:
    Switch();
    bool isOn() const { return on_; }
    void setOn(bool on, bool animated = false);
    const Color& onTintColor() const { return onTint_; }
    void setOnTintColor(const Color& c) { onTint_ = c; setNeedsDisplay(); }
    // The size is fixed and the offered size is ignored, so a switch asked to fit {200, 100} still
    // answers {51, 31}.
    Size sizeThatFits(const Size&) const override { return {51, 31}; }
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    // Return and Space flip it, as a tap does.
    bool canBecomeFocused() const override { return isEnabled(); }
    bool focusedKeyEvent(const KeyEvent& e) override;
    // A negative inset grows the rectangle, so the ring lies 3 outside each edge: a 51 by 31
    // switch gets a ring of 57 by 37.
    Rect focusRingRect() const override { return bounds().insetBy(-3, -3); }

protected:
    // The only tracking hook a switch overrides. Touch down and movement keep the base behaviour,
    // so the decision to flip waits for the finger to lift.
    void endTracking(const Point& p, bool inside) override;
    bool drawsBackground() const override { return false; }

private:
    bool on_ = false;
    Color onTint_ = {0.298, 0.851, 0.392, 1};
};

class Slider : public Control {
public:
    Slider();
    double value() const { return value_; }
    void setValue(double v, bool animated = false);  // sends nothing
    double minimumValue() const { return min_; }
    void setMinimumValue(double v);
    double maximumValue() const { return max_; }
    void setMaximumValue(double v);
    bool isContinuous() const { return continuous_; }
    void setContinuous(bool c) { continuous_ = c; }
    // Takes the offered width but keeps its own height. {200, 50} gives {200, 31}, while a width
    // of zero or less falls back to 118, so the slider never collapses.
    Size sizeThatFits(const Size& s) const override { return {s.width > 0 ? s.width : 118, 31}; }
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    Rect thumbRect() const;
    // The Left and Right arrows move it by a twentieth of its range (Home and End to its ends).
    bool canBecomeFocused() const override { return isEnabled(); }
    bool focusedKeyEvent(const KeyEvent& e) override;

protected:
    bool beginTracking(const Point& p) override;
    bool continueTracking(const Point& p) override;
    void endTracking(const Point& p, bool inside) override;
    // Replaces the base margin of 70 with one larger than any screen, so a drag that wanders off
    // the slider still counts as inside.
    double trackingSlop() const override { return 1e9; }

private:
    // Expects a point in the slider's own coordinates, the same ones the tracking hooks receive.
    void setFromPoint(const Point& p);
    // With the default range of 0 to 1, one arrow key step of a twentieth is 0.05.
    double value_ = 0, min_ = 0, max_ = 1;
    bool continuous_ = true;
    // Carries over from one hook call to the next within a drag. Each hook sees only its own point
    // and could not otherwise tell at the end whether the value had moved.
    bool changedWhileTracking_ = false;
};

class SegmentedControl : public Control {
public:
    // Negative, so it can never equal a real index. Both selected_ and pressed_ start with it.
    static constexpr int kNoSegment = -1;
    SegmentedControl() = default;
    explicit SegmentedControl(const std::vector<std::string>& titles);
    // Cast to int so that comparisons with an index stay signed. Against the unsigned size, -1
    // would convert to a huge number.
    int numberOfSegments() const { return int(segments_.size()); }
    void insertSegment(const std::string& title, int index);
    void insertSegment(ImageRef image, int index);
    void removeSegment(int index);
    void removeAllSegments();
    void setTitle(const std::string& t, int index);
    std::string titleForSegment(int index) const;
    void setImage(ImageRef img, int index);
    ImageRef imageForSegment(int index) const;
    // Applies to one segment. Declaring this overload hides the inherited one-argument setEnabled,
    // and the using declaration below brings that back for the control as a whole.
    void setEnabled(bool e, int index);
    bool isEnabledForSegment(int index) const;
    using Control::setEnabled;
    int selectedSegmentIndex() const { return selected_; }
    void setSelectedSegmentIndex(int i);  // sends nothing
    bool isMomentary() const { return momentary_; }
    void setMomentary(bool m) { momentary_ = m; }
    int segmentAt(const Point& p) const;
    Rect segmentRect(int index) const;
    Size sizeThatFits(const Size& s) const override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    // The Left and Right arrows choose the segment beside the chosen one (Return and Space
    // tap a momentary control's chosen segment).
    bool canBecomeFocused() const override { return isEnabled() && !segments_.empty(); }
    bool focusedKeyEvent(const KeyEvent& e) override;

protected:
    bool beginTracking(const Point& p) override;
    void endTracking(const Point& p, bool inside) override;
    bool drawsBackground() const override { return false; }

private:
    struct Segment {
        std::string title;
        ImageRef image;
        bool enabled = true;
    };
    std::vector<Segment> segments_;
    // An index, unrelated to the private bool of the same name in Control. isSelected() still
    // reads the base flag and says nothing about which segment is chosen.
    int selected_ = kNoSegment;
    // The segment under the finger is kept apart from the chosen one, so a press can be shown or
    // abandoned without losing the selection.
    int pressed_ = kNoSegment;
    bool momentary_ = false;
};

class PageControl : public Control {
public:
    int numberOfPages() const { return pages_; }
    void setNumberOfPages(int n);
    int currentPage() const { return current_; }
    void setCurrentPage(int p);  // sends nothing
    bool hidesForSinglePage() const { return hidesSingle_; }
    void setHidesForSinglePage(bool h) { hidesSingle_ = h; setNeedsDisplay(); }
    // Wide enough for 16 per page, or the offered width if that is larger: 5 pages offered 50 give
    // 80, offered 200 give 200. Writing 16.0 makes both arguments of std::max doubles, as its
    // template needs.
    Size sizeThatFits(const Size& s) const override { return {std::max(s.width, pages_ * 16.0), 36}; }
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    // Where dot i is drawn; the dot a point falls on (within half the spacing), else -1.
    Rect dotRect(int i) const;
    int dotAt(const Point& p) const;
    // The Left and Right arrows go a page back or on.
    bool canBecomeFocused() const override { return isEnabled() && pages_ > 1; }
    bool focusedKeyEvent(const KeyEvent& e) override;
    Rect focusRingRect() const override;

protected:
    // The only tracking hook overridden here, so a page is chosen when the finger lifts and not
    // when it lands.
    void endTracking(const Point& p, bool inside) override;
    // Goes to page p (clamped) and says so, as a tap does.
    void choosePage(int p);

private:
    int pages_ = 0, current_ = 0;
    bool hidesSingle_ = false;
};

enum class ActivityIndicatorStyle { WhiteLarge, White, Gray };

class ActivityIndicatorView : public View {
public:
    explicit ActivityIndicatorView(ActivityIndicatorStyle s = ActivityIndicatorStyle::White);
    ~ActivityIndicatorView() override;
    ActivityIndicatorStyle style() const { return style_; }
    void setStyle(ActivityIndicatorStyle s);
    Color color() const { return color_; }
    void setColor(const Color& c) { color_ = c; setNeedsDisplay(); }
    void startAnimating();
    void stopAnimating();
    // Reports the spinner's own flag, even when it is hidden or in no window. anyAnimating() is
    // the test that also considers visibility.
    bool isAnimating() const { return animating_; }
    bool hidesWhenStopped() const { return hidesWhenStopped_; }
    void setHidesWhenStopped(bool h);
    Size sizeThatFits(const Size&) const override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    // True while any spinner animates where it can be seen: in a window, with no hidden or
    // transparent view above it.
    static bool anyAnimating();
    // The spokes move in steps; the renderer draws a spinner again (only its own area)
    // when the step it shows changes.
    static constexpr double kStepsPerSecond = 12;
    // The pointers are raw and own nothing. Use the list at once and do not store it, because a
    // spinner destroyed later would leave a dangling entry in it.
    static std::vector<ActivityIndicatorView*> animatingViews();
    // At 12 steps a second each step lasts about 83 ms. A renderer running at 60 frames a second
    // that compares this with drawnStep() needs to redraw only about one frame in five.
    int stepAt(double now) const;
    int drawnStep() const { return drawnStep_; }

private:
    ActivityIndicatorStyle style_;
    Color color_;
    bool animating_ = false, hidesWhenStopped_ = true;
    // Starts at -1 because no step has been drawn yet.
    int drawnStep_ = -1;
};

// A rounded panel over a view with a spinner (or a custom view) and a label: the busy and
// message overlay.
class ProgressOverlay : public View {
public:
    enum class Mode { Indeterminate, CustomView, Text };
    explicit ProgressOverlay(const Rect& frame);
    // Makes one covering `view`, adds it and shows it.
    static std::shared_ptr<ProgressOverlay> showOn(View& view, bool animated);
    Mode mode() const { return mode_; }
    void setMode(Mode m);
    // Reads the text straight from the label, which therefore must exist from construction on. The
    // same holds for detailsText().
    const std::string& labelText() const { return label_->text(); }
    void setLabelText(const std::string& t);
    const std::string& detailsText() const { return details_->text(); }
    void setDetailsText(const std::string& t);
    ViewRef customView() const { return custom_; }
    void setCustomView(ViewRef v);
    bool removeFromSuperviewOnHide() const { return removeOnHide_; }
    void setRemoveFromSuperviewOnHide(bool r) { removeOnHide_ = r; }
    // There is one completion slot, so a second call replaces the first callback. Passing an empty
    // function clears it.
    void setCompletion(std::function<void()> fn) { completion_ = std::move(fn); }
    void show(bool animated);
    void hide(bool animated, double afterDelay = 0);
    bool isShowing() const { return showing_; }
    Rect panelRect() const;
    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    void finishHide();
    Mode mode_ = Mode::Indeterminate;
    std::shared_ptr<ActivityIndicatorView> spinner_;
    std::shared_ptr<Label> label_, details_;
    ViewRef custom_;
    bool removeOnHide_ = false, showing_ = false;
    // A counter, not a flag, lets a delayed hide recognise that it is out of date: if it was
    // scheduled at 3 and the counter now reads 4, something newer has replaced it.
    uint64_t hideSeq_ = 0;
    std::function<void()> completion_;
};

}  // namespace ql
