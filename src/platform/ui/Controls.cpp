/*
 * Draws the basic controls and turns touches and keys into control events. Control follows one
 * touch, calls the beginTracking, continueTracking and endTracking hooks that its subclasses fill
 * in, and sends events to the registered targets. Keys take a shorter way, through
 * focusedKeyEvent, to the same events. Values set from code only redraw, while changes made by the
 * user send a value changed event. Spinners also enter themselves in a shared set while they turn,
 * and the progress overlay combines a spinner and labels with a hide that can be called off.
 */
#include "platform/ui/Controls.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/RunLoop.h"

namespace ql {

// ---- Label --------------------------------------------------------------------------

void Label::setText(const std::string& t) {
    if (t == text_) return;
    text_ = t;
    setNeedsDisplay();
}
void Label::setFont(const Font& f) { font_ = f; setNeedsDisplay(); }
void Label::setTextColor(const Color& c) { color_ = c; setNeedsDisplay(); }
void Label::setHighlighted(bool h) { highlighted_ = h; setNeedsDisplay(); }
void Label::setEnabled(bool e) { enabled_ = e; setNeedsDisplay(); }
void Label::setTextAlignment(TextAlignment a) { align_ = a; setNeedsDisplay(); }
// Negative counts become 0. Any value other than 1 takes the wrapping path in sizeThatFits and
// drawRect.
void Label::setNumberOfLines(int n) { lines_ = std::max(0, n); setNeedsDisplay(); }
void Label::setLineBreakMode(LineBreakMode m) { lbm_ = m; setNeedsDisplay(); }

// Shrinks the font by half a point at a time until the text fits the width or the lower limit is
// reached. It applies only to one-line labels that allow it and already have a width.
Font Label::fittedFont() const {
    Font f = font_;
    if (!adjusts_ || lines_ != 1 || bounds().width() <= 0) return f;
    // With a scale the limit is relative: 17 points at 0.5 stops at 8.5. Without one it is 8
    // points, or the font's own size if that is smaller, so a 6 point font is left alone.
    double minSize = minScale_ > 0 ? font_.size * minScale_ : std::min(font_.size, 8.0);
    while (f.size > minSize && textMeasurer().width(text_, f) > bounds().width()) f.size = std::max(minSize, f.size - 0.5);
    return f;
}

Size Label::sizeThatFits(const Size& s) const {
    // A one-line label ignores the offered width and reports what its text needs at the full font
    // size. Rounding up keeps a fraction of a point from cutting the text.
    if (lines_ == 1) {
        Size t = textSize(text_, font_);
        return {std::ceil(t.width), std::ceil(textMeasurer().lineHeight(font_))};
    }
    // With no width offered, the limit is so large that ordinary text does not wrap.
    double w = s.width > 0 ? s.width : 1e6;
    auto lines = layoutTextLines(text_, font_, w, lines_, LineBreakMode::WordWrap);
    // Reports the widest line, not the offered width, so short text gives a narrow label.
    double mw = 0;
    for (auto& l : lines) mw = std::max(mw, textMeasurer().width(l, font_));
    return {std::ceil(mw), std::ceil(lines.size() * textMeasurer().lineHeight(font_))};
}

void Label::drawRect(GraphicsContext& ctx, const Rect&) {
    Color c = highlighted_ ? hcolor_ : color_;
    if (!enabled_) c = c.withAlpha(c.a * 0.45);
    // Several lines are word wrapped whatever the line break mode says, which matches how
    // sizeThatFits measures them.
    ctx.drawText(text_, bounds(), fittedFont(), c, align_, lines_ == 1 ? lbm_ : LineBreakMode::WordWrap, lines_, true);
}

// ---- ImageView ----------------------------------------------------------------------

ImageView::ImageView(ImageRef img) : image_(std::move(img)) {
    // Image views take no touches by themselves.
    setUserInteractionEnabled(false);
    if (image_) setFrame({0, 0, image_->size().width, image_->size().height});
}
// Leaves the frame alone, unlike the constructor, which takes the image's size.
void ImageView::setImage(ImageRef img) {
    image_ = std::move(img);
    setNeedsDisplay();
}
Size ImageView::sizeThatFits(const Size& s) const { return image_ ? image_->size() : s; }

// Gives the rectangle an image of size s fills inside b. For 100 by 50 in a 200 by 200 box at the
// origin, aspect fit scales by 2 and gives 200 by 100 at y 50; aspect fill scales by 4 and gives
// 400 by 200 at x -100.
Rect ImageView::imageRect(const Size& s, const Rect& b, ContentMode m) {
    // Also keeps the scale factors below from dividing by zero.
    if (s.width <= 0 || s.height <= 0) return b;
    switch (m) {
        case ContentMode::ScaleToFill:
        case ContentMode::Redraw: return b;
        case ContentMode::ScaleAspectFit:
        case ContentMode::ScaleAspectFill: {
            double k = m == ContentMode::ScaleAspectFit ? std::min(b.width() / s.width, b.height() / s.height)
                                                        : std::max(b.width() / s.width, b.height() / s.height);
            double w = s.width * k, h = s.height * k;
            return {b.midX() - w / 2, b.midY() - h / 2, w, h};
        }
        case ContentMode::Center: return {b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height};
        case ContentMode::Top: return {b.midX() - s.width / 2, b.minY(), s.width, s.height};
        case ContentMode::Bottom: return {b.midX() - s.width / 2, b.maxY() - s.height, s.width, s.height};
        case ContentMode::Left: return {b.minX(), b.midY() - s.height / 2, s.width, s.height};
        case ContentMode::Right: return {b.maxX() - s.width, b.midY() - s.height / 2, s.width, s.height};
    }
    return b;
}

void ImageView::drawRect(GraphicsContext& ctx, const Rect&) {
    ImageRef img = highlighted_ && himage_ ? himage_ : image_;
    if (!img) return;
    ctx.save();
    // Aspect fill can reach beyond the bounds, so it needs the clip; the save and restore round it
    // keep the clip from later drawing.
    if (contentMode() == ContentMode::ScaleAspectFill) ctx.clipTo(bounds());
    ctx.drawImage(*img, imageRect(img->size(), bounds(), contentMode()));
    ctx.restore();
}

// ---- Control ------------------------------------------------------------------------

unsigned Control::state() const {
    // The flags add up: a control can be selected and disabled at once. Button looks up its
    // titles, colours and images by this value.
    unsigned s = 0;
    if (highlighted_) s |= unsigned(ControlState::Highlighted);
    if (!enabled_) s |= unsigned(ControlState::Disabled);
    if (selected_) s |= unsigned(ControlState::Selected);
    return s;
}
void Control::setEnabled(bool e) {
    if (e == enabled_) return;
    enabled_ = e;
    // A control disabled during a press would otherwise still look pressed when it is enabled
    // again.
    if (!e) highlighted_ = false;
    setNeedsDisplay();
}
void Control::setSelected(bool s) { selected_ = s; setNeedsDisplay(); }
void Control::setHighlighted(bool h) {
    if (h == highlighted_) return;
    highlighted_ = h;
    setNeedsDisplay();
}

// Returns the id that removeTarget needs. The action sits in a shared pointer so that the copy of
// the list made while sending shares it, and an action that removes its own target is not
// destroyed while it runs.
int Control::addTarget(unsigned events, Action action) {
    int id = nextTarget_++;
    targets_.push_back({id, events, std::make_shared<Action>(std::move(action))});
    return id;
}
void Control::removeTarget(int id) {
    targets_.erase(std::remove_if(targets_.begin(), targets_.end(), [&](const Target& t) { return t.id == id; }),
                   targets_.end());
}
bool Control::hasActionsFor(unsigned events) const {
    for (auto& t : targets_)
        if (t.events & events) return true;
    return false;
}
// Sends the events bit by bit, lowest first, and passes the single bit to the action. A target
// registered for both touch down and its repeat is thus called twice on a double tap.
void Control::sendActionsForControlEvents(unsigned events) {
    auto keep = shared_from_this();
    // Actions may add or remove targets, so the loop runs over a copy. A target removed by an
    // earlier action is still called in this round, and one added waits for the next.
    auto copy = targets_;
    // Ends when the bit has been shifted out and becomes 0.
    for (unsigned bit = 1; bit; bit <<= 1) {
        if (!(events & bit)) continue;
        for (auto& t : copy)
            if ((t.events & bit) && *t.action) (*t.action)(*this, bit);
    }
}

View* Control::hitTest(const Point& p, const Event* e) {
    if (!enabled_) {
        // A disabled control is not a target, but its subviews are not either.
        if (isHidden() || !isUserInteractionEnabled() || !pointInside(p, e)) return nullptr;
        // Claiming the touch keeps it from reaching whatever lies behind; touchesBegan then
        // ignores it.
        return this;
    }
    View* v = View::hitTest(p, e);
    // Labels and images inside a control belong to it.
    if (v && v != this && !dynamic_cast<Control*>(v)) return this;
    return v;
}

// Starts following the first touch of the set. While a hook goes on tracking, further touches are
// ignored.
void Control::touchesBegan(const TouchSet& t, Event* e) {
    if (!enabled_ || tracking_ || t.empty()) {
        if (!enabled_) return;
        return;
    }
    (void)e;
    trackingTouch_ = t.front();
    Point p = trackingTouch_->locationInView(this);
    touchInside_ = true;
    // The hook runs before the touch down event, so a slider moved by the touch reports its new
    // value first.
    tracking_ = beginTracking(p);
    // Actions may drop the last outside reference to the control; this holds it until the method
    // returns. The other touch and key methods do the same.
    auto keep = shared_from_this();
    setHighlighted(true);
    unsigned ev = kControlEventTouchDown;
    if (trackingTouch_->tapCount() > 1) ev |= kControlEventTouchDownRepeat;
    sendActionsForControlEvents(ev);
}

void Control::touchesMoved(const TouchSet& t, Event*) {
    if (!trackingTouch_ || std::find(t.begin(), t.end(), trackingTouch_) == t.end()) return;
    auto keep = shared_from_this();
    Point p = trackingTouch_->locationInView(this);
    // The negative inset enlarges the bounds, so a finger that slips slightly off still counts as
    // inside. With a slop of 20, a control 40 wide accepts x from -20 to 60.
    bool inside = bounds().insetBy(-trackingSlop(), -trackingSlop()).contains(p);
    bool was = touchInside_;
    touchInside_ = inside;
    setHighlighted(inside);
    // Once the hook returns false it is not called again for this touch, but the drag events go
    // on.
    if (tracking_) tracking_ = continueTracking(p);
    unsigned ev = inside ? kControlEventTouchDragInside : kControlEventTouchDragOutside;
    // Enter and exit are added to the drag event only on the move that crosses the edge.
    if (inside != was) ev |= inside ? kControlEventTouchDragEnter : kControlEventTouchDragExit;
    sendActionsForControlEvents(ev);
}

void Control::touchesEnded(const TouchSet& t, Event*) {
    if (!trackingTouch_ || std::find(t.begin(), t.end(), trackingTouch_) == t.end()) return;
    auto keep = shared_from_this();
    Point p = trackingTouch_->locationInView(this);
    bool inside = bounds().insetBy(-trackingSlop(), -trackingSlop()).contains(p);
    // Tracking state is cleared before the hook and the actions run, so they see a control that is
    // no longer being touched.
    trackingTouch_ = nullptr;
    tracking_ = false;
    touchInside_ = inside;
    setHighlighted(false);
    // Comes before the touch up event, so a switch has flipped and reported its value by the time
    // touch up is sent.
    if (enabled_) endTracking(p, inside);
    sendActionsForControlEvents(inside ? kControlEventTouchUpInside : kControlEventTouchUpOutside);
}

void Control::touchesCancelled(const TouchSet& t, Event*) {
    if (!trackingTouch_ || std::find(t.begin(), t.end(), trackingTouch_) == t.end()) return;
    auto keep = shared_from_this();
    trackingTouch_ = nullptr;
    tracking_ = false;
    setHighlighted(false);
    // A cancelled touch takes this hook in place of endTracking, so a switch does not flip and a
    // segment is not chosen.
    cancelTracking();
    sendActionsForControlEvents(kControlEventTouchCancel);
}

// ---- Button -------------------------------------------------------------------------

Button::Button(ButtonType type) : type_(type) {
    // The label and the image view are not added as subviews. They hold the current text, font,
    // colour and image, which drawRect and sizeThatFits read.
    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setTextAlignment(TextAlignment::Center);
    titleLabel_->setFont(Font::systemFont(type == ButtonType::System ? 17 : 15));
    imageView_ = std::make_shared<ImageView>();
    imageView_->setContentMode(ContentMode::Center);
    // Only the normal state gets a colour; the other states fall back to it through lookup.
    if (type == ButtonType::System) colors_[0] = Color::tint();
    else colors_[0] = Color::whiteColor();
}

static unsigned key(ControlState s) { return unsigned(s); }

void Button::setTitle(const std::string& t, ControlState s) {
    titles_[key(s)] = t;
    refresh();
}
void Button::setTitleColor(const Color& c, ControlState s) {
    colors_[key(s)] = c;
    refresh();
}
void Button::setImage(ImageRef img, ControlState s) {
    images_[key(s)] = std::move(img);
    refresh();
}
void Button::setBackgroundImage(ImageRef img, ControlState s) {
    backgrounds_[key(s)] = std::move(img);
    refresh();
}

// Finds the value for a combination of state flags. A button both disabled and selected takes the
// entry for exactly that pair if there is one, then the disabled one, then the selected one, then
// the normal one.
template <class M>
static auto lookup(const M& m, unsigned st) -> typename M::mapped_type {
    // Exact state, then the single flags in order of weight, then normal.
    auto it = m.find(st);
    if (it != m.end()) return it->second;
    for (unsigned f : {unsigned(ControlState::Disabled), unsigned(ControlState::Highlighted), unsigned(ControlState::Selected)}) {
        if (st & f) {
            it = m.find(f);
            if (it != m.end()) return it->second;
        }
    }
    it = m.find(0);
    if (it != m.end()) return it->second;
    // With no entry at all this is an empty title or a null image, which the callers treat as
    // nothing to show.
    return typename M::mapped_type{};
}

std::string Button::titleForState(ControlState s) const { return lookup(titles_, key(s)); }
Color Button::titleColorForState(ControlState s) const { return lookup(colors_, key(s)); }
ImageRef Button::imageForState(ControlState s) const { return lookup(images_, key(s)); }
ImageRef Button::backgroundImageForState(ControlState s) const { return lookup(backgrounds_, key(s)); }
std::string Button::currentTitle() const { return lookup(titles_, state()); }
ImageRef Button::currentImage() const { return lookup(images_, state()); }

// Works out the title, colour and image for the current state and stores them in the label and
// image view. Whatever changes the state or the tables must call it, or the button goes on drawing
// the old look; this is why the three state setters below are overridden.
void Button::refresh() {
    unsigned st = state();
    titleLabel_->setText(lookup(titles_, st));
    Color c = lookup(colors_, st);
    if (type_ == ButtonType::System) {
        // A system button greys when disabled and fades to 30 percent when pressed, but only for
        // states with no colour of their own.
        if (!isEnabled() && colors_.find(unsigned(ControlState::Disabled)) == colors_.end()) c = Color::white(0.6);
        if (isHighlighted() && colors_.find(unsigned(ControlState::Highlighted)) == colors_.end()) c = c.withAlpha(c.a * 0.3);
    }
    titleLabel_->setTextColor(c);
    imageView_->setImage(lookup(images_, st));
    setNeedsLayout();
    setNeedsDisplay();
}

void Button::setEnabled(bool e) { Control::setEnabled(e); refresh(); }
void Button::setSelected(bool s) { Control::setSelected(s); refresh(); }
void Button::setHighlighted(bool h) { Control::setHighlighted(h); refresh(); }

// Puts image and title side by side and adds the insets. A title 40 by 20 without image or insets
// gives 48 by 30: the width is raised to 30 at least, then 8 is added because there is a title.
Size Button::sizeThatFits(const Size&) const {
    Size t = titleLabel_->text().empty() ? Size{} : textSize(titleLabel_->text(), titleLabel_->font());
    Size i = imageView_->image() ? imageView_->image()->size() : Size{};
    double w = t.width + i.width + contentInsets_.left + contentInsets_.right;
    double h = std::max(t.height, i.height) + contentInsets_.top + contentInsets_.bottom;
    // These types draw a fixed sign, so the title, image and insets do not count.
    if (type_ == ButtonType::DetailDisclosure || type_ == ButtonType::InfoDark || type_ == ButtonType::InfoLight ||
        type_ == ButtonType::ContactAdd)
        return {22, 22};
    return {std::max(w, 30.0) + (t.width > 0 ? 8 : 0), std::max(h, 30.0)};
}

void Button::layoutSubviews() {
    // The title and image are drawn by the button itself; the views carry their state.
}

namespace {
// Reacts to the key going down only, so one press acts once.
bool activationKey(const KeyEvent& e) {
    return e.type == KeyEvent::KeyDown && (e.usage == kHidReturn || e.usage == kHidKeypadEnter || e.usage == kHidSpace);
}
}  // namespace

// A key press sends touch up inside, so a button without a target for that event takes no focus.
bool Button::canBecomeFocused() const { return isEnabled() && hasActionsFor(kControlEventTouchUpInside); }

bool Button::focusedKeyEvent(const KeyEvent& e) {
    if (!activationKey(e) || !isEnabled()) return false;
    auto keep = shared_from_this();
    // Sends the event a tap ends with; no touch down or highlight comes before it.
    sendActionsForControlEvents(kControlEventTouchUpInside);
    return true;
}

Rect Button::focusRingRect() const {
    // A bar's button is as tall as its bar: the ring goes round what it shows.
    Rect b = bounds();
    // For a button 44 high whose contents need 30, the ring is 30 high and starts 7 points down.
    Size c = sizeThatFits({});
    double h = std::min(b.height(), std::max(c.height, 30.0));
    return {b.minX(), b.midY() - h / 2, b.width(), h};
}

// Paints the background image first. The info and add types then draw their own sign and return,
// so a title or image set on them does not show.
void Button::drawRect(GraphicsContext& ctx, const Rect&) {
    Rect b = bounds().inset(contentInsets_);
    unsigned st = state();
    if (auto bg = lookup(backgrounds_, st)) ctx.drawImage(*bg, bounds());
    if (type_ == ButtonType::DetailDisclosure || type_ == ButtonType::InfoDark || type_ == ButtonType::InfoLight) {
        Rect c{bounds().midX() - 10, bounds().midY() - 10, 20, 20};
        Color tint = type_ == ButtonType::InfoLight ? Color::whiteColor() : tintColor();
        ctx.strokeRoundedRect(c, 10, 1.5, tint);
        ctx.drawText("i", c, Font::boldSystemFont(13), tint, TextAlignment::Center);
        return;
    }
    if (type_ == ButtonType::ContactAdd) {
        Point m{bounds().midX(), bounds().midY()};
        ctx.drawLine({m.x - 8, m.y}, {m.x + 8, m.y}, 2, tintColor());
        ctx.drawLine({m.x, m.y - 8}, {m.x, m.y + 8}, 2, tintColor());
        return;
    }
    ImageRef img = lookup(images_, st);
    const std::string& title = titleLabel_->text();
    Size is = img ? img->size() : Size{};
    // The title gets only the width the image leaves. In 100 points, an image of 20 and a title of
    // 60 make a group of 80 that starts at 10, with the text at 30.
    double tw = title.empty() ? 0 : std::min(textSize(title, titleLabel_->font()).width, std::max(0.0, b.width() - is.width));
    double total = is.width + tw;
    double x = b.midX() - total / 2;
    if (contentHorizontalAlignment() == ControlContentHorizontalAlignment::Left) x = b.minX();
    if (contentHorizontalAlignment() == ControlContentHorizontalAlignment::Right) x = b.maxX() - total;
    if (img) {
        // Fill alignment stretches the image over the whole content area, but only when there is
        // no title beside it.
        Rect ir = contentHorizontalAlignment() == ControlContentHorizontalAlignment::Fill && title.empty()
                      ? b
                      : Rect{x, b.midY() - is.height / 2, is.width, is.height};
        double a = (isHighlighted() && adjustImage_) ? 0.6 : (!isEnabled() && adjustImage_ ? 0.45 : 1.0);
        ctx.drawImage(*img, ir, a);
    }
    if (!title.empty()) {
        Color c = titleLabel_->textColor();
        // The extra point is slack beyond the measured width.
        ctx.drawText(title, {x + is.width, b.minY(), tw + 1, b.height()}, titleLabel_->font(), c, TextAlignment::Left,
                     titleLabel_->lineBreakMode());
    }
    if (glow_ && isHighlighted()) ctx.fillEllipse(Rect{bounds().midX() - 20, bounds().midY() - 20, 40, 40}, Color::white(1, 0.35));
}

// ---- Switch -------------------------------------------------------------------------

Switch::Switch() { setFrame({0, 0, 51, 31}); }

void Switch::setOn(bool on, bool) {
    if (on == on_) return;
    on_ = on;
    setNeedsDisplay();
}

// Flips on release, wherever inside the finger ends; dragging the knob has no effect of its own.
void Switch::endTracking(const Point&, bool inside) {
    if (!inside) return;
    on_ = !on_;
    setNeedsDisplay();
    sendActionsForControlEvents(kControlEventValueChanged);
}

bool Switch::focusedKeyEvent(const KeyEvent& e) {
    if (!activationKey(e) || !isEnabled()) return false;
    auto keep = shared_from_this();
    // The empty point does no harm, since this endTracking looks only at its second argument.
    endTracking({}, true);
    return true;
}

void Switch::drawRect(GraphicsContext& ctx, const Rect&) {
    // The switch is drawn at its fixed size in the middle of the bounds, so a larger frame adds
    // only empty space around it.
    Rect b{0, 0, 51, 31};
    b = b.offsetBy(bounds().midX() - 25.5, bounds().midY() - 15.5);
    Color track = on_ ? onTint_ : Color::white(0.88);
    if (!isEnabled()) track = track.withAlpha(0.5);
    ctx.fillRoundedRect(b, 15.5, track);
    // The knob is 27 wide with a 2 point gap, hence the 29 from the right edge when on.
    Rect knob = on_ ? Rect{b.maxX() - 29, b.minY() + 2, 27, 27} : Rect{b.minX() + 2, b.minY() + 2, 27, 27};
    ctx.fillEllipse(knob, isHighlighted() ? Color::white(0.95) : Color::whiteColor());
}

// ---- Slider -------------------------------------------------------------------------

Slider::Slider() { setFrame({0, 0, 118, 31}); }

// Pushes the other limit along, since std::clamp in setValue needs them in order. With a range of
// 0 to 1, a new minimum of 5 moves the maximum and the value to 5 as well.
void Slider::setMinimumValue(double v) {
    min_ = v;
    if (max_ < min_) max_ = min_;
    setValue(value_);
}
void Slider::setMaximumValue(double v) {
    max_ = v;
    if (min_ > max_) min_ = max_;
    setValue(value_);
}
void Slider::setValue(double v, bool) {
    v = std::clamp(v, min_, max_);
    if (v == value_) return;
    value_ = v;
    setNeedsDisplay();
}

// The thumb is 28 wide, so it travels the width less 28. At width 118 and halfway through the
// range its left edge is at 45. An empty range puts it at the start.
Rect Slider::thumbRect() const {
    double track = std::max(0.0, bounds().width() - 28);
    double f = max_ > min_ ? (value_ - min_) / (max_ - min_) : 0;
    return {bounds().minX() + f * track, bounds().midY() - 14, 28, 28};
}

// The reverse of thumbRect: taking off 14, half the thumb, puts the thumb's centre under the
// finger. At width 118, x 59 gives (59 - 14) / 90 = 0.5. Points beyond the ends give the limits.
void Slider::setFromPoint(const Point& p) {
    double track = std::max(1.0, bounds().width() - 28);
    double f = std::clamp((p.x - bounds().minX() - 14) / track, 0.0, 1.0);
    double v = min_ + f * (max_ - min_);
    if (v != value_) {
        value_ = v;
        setNeedsDisplay();
        // A continuous slider reports each change at once; otherwise the change is only noted and
        // endTracking reports it.
        if (continuous_)
            sendActionsForControlEvents(kControlEventValueChanged);
        else
            changedWhileTracking_ = true;
    }
}

bool Slider::focusedKeyEvent(const KeyEvent& e) {
    if (e.type != KeyEvent::KeyDown || !isEnabled()) return false;
    // An arrow key moves a twentieth of the range: 5 on a slider from 0 to 100.
    double step = (max_ - min_) / 20, v = value_;
    switch (e.usage) {
        case kHidLeft:
        case kHidDown: v -= step; break;
        case kHidRight:
        case kHidUp: v += step; break;
        case kHidHome: v = min_; break;
        case kHidEnd: v = max_; break;
        default: return false;
    }
    v = std::clamp(v, min_, max_);
    if (v != value_) {
        auto keep = shared_from_this();
        value_ = v;
        setNeedsDisplay();
        // Each key press is complete in itself, so it reports at once even when the slider is not
        // continuous.
        sendActionsForControlEvents(kControlEventValueChanged);
    }
    // The key counts as handled even at a limit, where nothing moves.
    return true;
}

bool Slider::beginTracking(const Point& p) {
    // Must come before setFromPoint, which may set the flag for this very touch.
    changedWhileTracking_ = false;
    setFromPoint(p);
    return true;
}
bool Slider::continueTracking(const Point& p) {
    setFromPoint(p);
    return true;
}
void Slider::endTracking(const Point& p, bool) {
    setFromPoint(p);
    // The flag notes any change on the way, so dragging out and back to the old value still sends
    // one event.
    if (!continuous_ && changedWhileTracking_) sendActionsForControlEvents(kControlEventValueChanged);
}

void Slider::drawRect(GraphicsContext& ctx, const Rect&) {
    Rect t = thumbRect();
    Rect track{bounds().minX() + 2, bounds().midY() - 1, bounds().width() - 4, 2};
    // The tinted and the grey part of the track meet under the middle of the thumb.
    ctx.fillRect({track.minX(), track.minY(), t.midX() - track.minX(), 2}, tintColor());
    ctx.fillRect({t.midX(), track.minY(), track.maxX() - t.midX(), 2}, Color::white(0.72));
    // The grey circle is half a point larger all round than the white one on top and shows as its
    // rim.
    ctx.fillEllipse(t, Color::white(0.8));
    ctx.fillEllipse(t.insetBy(0.5, 0.5), Color::whiteColor());
}

// ---- SegmentedControl ---------------------------------------------------------------

SegmentedControl::SegmentedControl(const std::vector<std::string>& titles) {
    for (auto& t : titles) segments_.push_back({t, nullptr, true});
    // Allows 70 points for each title and 60 at least: three titles give 210.
    setFrame({0, 0, std::max(60.0, 70.0 * titles.size()), 29});
}
void SegmentedControl::insertSegment(const std::string& title, int index) {
    index = std::clamp(index, 0, numberOfSegments());
    segments_.insert(segments_.begin() + index, {title, nullptr, true});
    // The selection stays with its segment: with segment 1 selected, an insert at 0 moves it to 2.
    if (selected_ >= index) ++selected_;
    setNeedsDisplay();
}
void SegmentedControl::insertSegment(ImageRef image, int index) {
    index = std::clamp(index, 0, numberOfSegments());
    segments_.insert(segments_.begin() + index, {"", std::move(image), true});
    if (selected_ >= index) ++selected_;
    setNeedsDisplay();
}
void SegmentedControl::removeSegment(int index) {
    if (index < 0 || index >= numberOfSegments()) return;
    segments_.erase(segments_.begin() + index);
    // Removing the selected segment leaves none selected, and no event is sent.
    if (selected_ == index) selected_ = kNoSegment;
    else if (selected_ > index) --selected_;
    setNeedsDisplay();
}
void SegmentedControl::removeAllSegments() {
    segments_.clear();
    selected_ = kNoSegment;
    setNeedsDisplay();
}
void SegmentedControl::setTitle(const std::string& t, int i) {
    if (i >= 0 && i < numberOfSegments()) segments_[i].title = t, setNeedsDisplay();
}
std::string SegmentedControl::titleForSegment(int i) const {
    return i >= 0 && i < numberOfSegments() ? segments_[i].title : std::string();
}
void SegmentedControl::setImage(ImageRef img, int i) {
    if (i >= 0 && i < numberOfSegments()) segments_[i].image = std::move(img), setNeedsDisplay();
}
ImageRef SegmentedControl::imageForSegment(int i) const {
    return i >= 0 && i < numberOfSegments() ? segments_[i].image : nullptr;
}
// Acts on one segment; a disabled one cannot be chosen by touch or arrow keys.
void SegmentedControl::setEnabled(bool e, int i) {
    if (i >= 0 && i < numberOfSegments()) segments_[i].enabled = e, setNeedsDisplay();
}
bool SegmentedControl::isEnabledForSegment(int i) const {
    return i >= 0 && i < numberOfSegments() && segments_[i].enabled;
}
void SegmentedControl::setSelectedSegmentIndex(int i) {
    // An index out of range clears the selection.
    if (i < kNoSegment || i >= numberOfSegments()) i = kNoSegment;
    selected_ = i;
    setNeedsDisplay();
}
Rect SegmentedControl::segmentRect(int i) const {
    int n = std::max(1, numberOfSegments());
    double w = bounds().width() / n;
    return {bounds().minX() + i * w, bounds().minY(), w, bounds().height()};
}
int SegmentedControl::segmentAt(const Point& p) const {
    for (int i = 0; i < numberOfSegments(); ++i)
        if (segmentRect(i).contains(p)) return i;
    return kNoSegment;
}
// Every segment is as wide as the widest needs, with 20 points of padding: titles of 30 and 50
// give two segments of 70, 140 in all.
Size SegmentedControl::sizeThatFits(const Size&) const {
    double w = 0;
    for (auto& s : segments_)
        w = std::max(w, (s.image ? s.image->size().width : textSize(s.title, Font::systemFont(13)).width) + 20);
    return {std::max(1, numberOfSegments()) * w, 29};
}
bool SegmentedControl::focusedKeyEvent(const KeyEvent& e) {
    if (e.type != KeyEvent::KeyDown || !isEnabled()) return false;
    auto keep = shared_from_this();
    if (activationKey(e)) {
        // In momentary mode the arrows only mark a segment and this key press sends the event.
        // Otherwise the arrows have already sent it, and the key is left unhandled.
        if (!momentary_ || selected_ == kNoSegment) return false;
        sendActionsForControlEvents(kControlEventValueChanged);
        return true;
    }
    if (e.usage != kHidLeft && e.usage != kHidRight) return false;
    int step = e.usage == kHidLeft ? -1 : 1;
    // With no selection, Right starts before the first segment and Left after the last. Of three
    // segments, Left thus tries 2 first. Disabled ones are passed over.
    for (int i = (selected_ == kNoSegment ? (step > 0 ? -1 : numberOfSegments()) : selected_) + step;
         i >= 0 && i < numberOfSegments(); i += step)
        if (segments_[i].enabled) {
            selected_ = i;
            setNeedsDisplay();
            if (!momentary_) sendActionsForControlEvents(kControlEventValueChanged);
            break;
        }
    return true;
}

bool SegmentedControl::beginTracking(const Point& p) {
    // Only marks the segment for drawing; the choice is made when the touch ends.
    pressed_ = segmentAt(p);
    setNeedsDisplay();
    return true;
}
void SegmentedControl::endTracking(const Point& p, bool inside) {
    int s = segmentAt(p);
    int pressed = pressed_;
    pressed_ = kNoSegment;
    setNeedsDisplay();
    // The touch must end on the enabled segment where it began.
    if (!inside || s == kNoSegment || s != pressed || !segments_[s].enabled) return;
    if (momentary_) {
        // The selection exists only while the event is sent, so that the actions can read which
        // segment was tapped.
        selected_ = s;
        sendActionsForControlEvents(kControlEventValueChanged);
        selected_ = kNoSegment;
        return;
    }
    // Tapping the selected segment again sends nothing.
    if (s == selected_) return;
    selected_ = s;
    sendActionsForControlEvents(kControlEventValueChanged);
}
void SegmentedControl::drawRect(GraphicsContext& ctx, const Rect&) {
    Color tint = tintColor();
    if (!isEnabled()) tint = tint.withAlpha(0.4);
    ctx.fillRoundedRect(bounds(), 4, Color::whiteColor());
    for (int i = 0; i < numberOfSegments(); ++i) {
        Rect r = segmentRect(i);
        bool sel = i == selected_;
        if (sel) ctx.fillRect(r, tint);
        else if (i == pressed_) ctx.fillRect(r, tint.withAlpha(0.15));
        Color fg = sel ? Color::whiteColor() : (segments_[i].enabled ? tint : tint.withAlpha(0.35));
        if (segments_[i].image) {
            Size s = segments_[i].image->size();
            ctx.drawImage(*segments_[i].image, ImageView::imageRect(s, r, ContentMode::Center));
        } else {
            ctx.drawText(segments_[i].title, r.insetBy(4, 0), Font::systemFont(13), fg, TextAlignment::Center);
        }
        // The divider is drawn on the left edge of each segment but the first.
        if (i > 0) ctx.fillRect({r.minX(), r.minY(), 1, r.height()}, tint);
    }
    ctx.strokeRect(bounds(), 1, tint);
}

// ---- PageControl --------------------------------------------------------------------

void PageControl::setNumberOfPages(int n) {
    pages_ = std::max(0, n);
    // Brings the current page back into range: going from five pages to two with page 4 shown
    // leaves page 1. The inner max covers having no pages.
    current_ = std::clamp(current_, 0, std::max(0, pages_ - 1));
    setNeedsDisplay();
}
void PageControl::setCurrentPage(int p) {
    current_ = std::clamp(p, 0, std::max(0, pages_ - 1));
    setNeedsDisplay();
}
// Each dot is 7 wide in a cell of 16, with 4.5 on either side. Three pages centred on x 50 take up
// 26 to 74, and the first dot starts at 30.5.
Rect PageControl::dotRect(int i) const {
    double x = bounds().midX() - pages_ * 8.0;
    return {x + i * 16 + 4.5, bounds().midY() - 3.5, 7, 7};
}
int PageControl::dotAt(const Point& p) const {
    for (int i = 0; i < pages_; ++i) {
        Rect d = dotRect(i);
        // A dot answers over its whole 16 point cell and the full height of the control, as the
        // dot itself is small.
        if (std::abs(p.x - d.midX()) <= 8 && std::abs(p.y - d.midY()) <= bounds().height() / 2) return i;
    }
    return -1;
}
// The common end of taps and keys. Going past the first or last page is held there, and as the
// page is then unchanged, no event is sent.
void PageControl::choosePage(int p) {
    int next = std::clamp(p, 0, std::max(0, pages_ - 1));
    if (next == current_) return;
    current_ = next;
    setNeedsDisplay();
    sendActionsForControlEvents(kControlEventValueChanged);
}
void PageControl::endTracking(const Point& p, bool inside) {
    if (!inside || pages_ <= 1) return;
    // A tap on a dot goes to its page; elsewhere, right of the dots' centre one page on,
    // left of it one page back.
    int dot = dotAt(p);
    if (dot >= 0) return choosePage(dot);
    choosePage(p.x >= bounds().midX() ? current_ + 1 : current_ - 1);
}
bool PageControl::focusedKeyEvent(const KeyEvent& e) {
    if (e.type != KeyEvent::KeyDown || pages_ <= 1) return false;
    if (e.usage != kHidLeft && e.usage != kHidRight) return false;
    // The value changed action may release this control.
    auto keep = shared_from_this();
    choosePage(current_ + (e.usage == kHidRight ? 1 : -1));
    return true;
}
Rect PageControl::focusRingRect() const {
    Rect first = dotRect(0), last = dotRect(pages_ - 1);
    // Leaves 6 points beside the outer dots and cuts the ring to the control's bounds.
    return Rect{first.minX() - 6, bounds().midY() - 9, last.maxX() - first.minX() + 12, 18}.intersection(bounds());
}
void PageControl::drawRect(GraphicsContext& ctx, const Rect&) {
    if (pages_ == 0 || (pages_ == 1 && hidesSingle_)) return;
    double w = pages_ * 16.0;
    // Repeats the arithmetic of dotRect, so the two must change together or taps will miss the
    // dots.
    double x = bounds().midX() - w / 2;
    for (int i = 0; i < pages_; ++i)
        ctx.fillEllipse({x + i * 16 + 4.5, bounds().midY() - 3.5, 7, 7},
                        i == current_ ? Color::whiteColor() : Color::white(1, 0.35));
}

// ---- ActivityIndicatorView ----------------------------------------------------------

// The spinners that animate (main thread). A spinner that goes away while it turns, or turns
// where nobody sees it, must not keep the renderer drawing frames.
static std::set<ActivityIndicatorView*>& animatingSpinners() {
    // Holds plain pointers that keep no spinner alive, so stopping and the destructor must both
    // take the spinner out.
    static std::set<ActivityIndicatorView*> s;
    return s;
}
// A spinner counts only if it is in a window and neither it nor a view above it is hidden or fully
// transparent. One seen spinner is enough.
bool ActivityIndicatorView::anyAnimating() {
    for (ActivityIndicatorView* s : animatingSpinners()) {
        if (!s->window()) continue;
        bool seen = true;
        for (const View* v = s; v && seen; v = v->superview()) seen = !v->isHidden() && v->alpha() > 0;
        if (seen) return true;
    }
    return false;
}
// Returns a copy, so spinners may start or stop while the caller goes through it. The pointers are
// not owned and last only as long as the views.
std::vector<ActivityIndicatorView*> ActivityIndicatorView::animatingViews() {
    return {animatingSpinners().begin(), animatingSpinners().end()};
}
// Turns the fraction of the current second into a step, so spinners drawn at the same time agree.
// With 12 steps a second, a time of 3.25 gives step 3.
int ActivityIndicatorView::stepAt(double now) const {
    return animating_ ? int(std::fmod(now, 1.0) * kStepsPerSecond) % int(kStepsPerSecond) : 0;
}
ActivityIndicatorView::~ActivityIndicatorView() { animatingSpinners().erase(this); }

ActivityIndicatorView::ActivityIndicatorView(ActivityIndicatorStyle s) : style_(s) {
    setStyle(s);
    setUserInteractionEnabled(false);
    // Stays hidden until startAnimating.
    setHidden(true);
}
void ActivityIndicatorView::setStyle(ActivityIndicatorStyle s) {
    style_ = s;
    color_ = s == ActivityIndicatorStyle::Gray ? Color::gray() : Color::whiteColor();
    Size z = sizeThatFits({});
    Point c = center();
    setBounds({0, 0, z.width, z.height});
    // A new size keeps the centre where it was. A centre of exactly zero is taken as not yet
    // placed, and the view then gets its corner at the origin.
    setCenter(c.x == 0 && c.y == 0 ? Point{z.width / 2, z.height / 2} : c);
}
Size ActivityIndicatorView::sizeThatFits(const Size&) const {
    return style_ == ActivityIndicatorStyle::WhiteLarge ? Size{37, 37} : Size{20, 20};
}
void ActivityIndicatorView::startAnimating() {
    if (animating_) return;
    animating_ = true;
    animatingSpinners().insert(this);
    setHidden(false);
    setNeedsDisplay();
}
void ActivityIndicatorView::stopAnimating() {
    if (!animating_) return;
    animating_ = false;
    animatingSpinners().erase(this);
    if (hidesWhenStopped_) setHidden(true);
    setNeedsDisplay();
}
void ActivityIndicatorView::setHidesWhenStopped(bool h) {
    hidesWhenStopped_ = h;
    // While the spinner turns the setting is only stored, and stopAnimating applies it.
    if (!animating_) setHidden(h);
}
void ActivityIndicatorView::drawRect(GraphicsContext& ctx, const Rect&) {
    // Twelve spokes; the bright one turns once a second.
    int lead = stepAt(RunLoop::main().now());
    // Records which step is on screen.
    drawnStep_ = lead;
    Point c{bounds().midX(), bounds().midY()};
    double r = std::min(bounds().width(), bounds().height()) / 2;
    for (int i = 0; i < 12; ++i) {
        double ang = i * M_PI / 6;
        // The leading spoke has full strength and the following ones fade clockwise. With lead 3,
        // spoke 3 is at 1, spoke 4 at about 0.93 and spoke 2 at about 0.27. Adding 12 keeps the
        // remainder from going negative.
        double fade = double((i - lead + 12) % 12) / 12.0;
        Color col = color_.withAlpha(color_.a * (1 - 0.8 * fade));
        // Angle 0 points up and angles grow clockwise, as y runs downwards.
        Point a{c.x + std::sin(ang) * r * 0.45, c.y - std::cos(ang) * r * 0.45};
        Point b{c.x + std::sin(ang) * r * 0.95, c.y - std::cos(ang) * r * 0.95};
        ctx.drawLine(a, b, std::max(2.0, r / 6), col);
    }
}

// ---- ProgressOverlay ----------------------------------------------------------------

ProgressOverlay::ProgressOverlay(const Rect& frame) : View(frame) {
    spinner_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorStyle::WhiteLarge);
    label_ = std::make_shared<Label>();
    label_->setTextColor(Color::whiteColor());
    label_->setFont(Font::boldSystemFont(16));
    label_->setTextAlignment(TextAlignment::Center);
    details_ = std::make_shared<Label>();
    details_->setTextColor(Color::whiteColor());
    details_->setFont(Font::boldSystemFont(12));
    details_->setTextAlignment(TextAlignment::Center);
    details_->setNumberOfLines(0);
    addSubview(spinner_);
    addSubview(label_);
    addSubview(details_);
    setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    // Starts transparent; show() brings it in, with or without a fade.
    setAlpha(0);
}

// Covers the whole view and adds the overlay before showing it. The view holds the overlay from
// then on, so a caller needs the returned pointer only to change or hide it.
std::shared_ptr<ProgressOverlay> ProgressOverlay::showOn(View& view, bool animated) {
    auto o = std::make_shared<ProgressOverlay>(view.bounds());
    view.addSubview(o);
    o->show(animated);
    return o;
}

void ProgressOverlay::setMode(Mode m) { mode_ = m; setNeedsLayout(); }
void ProgressOverlay::setLabelText(const std::string& t) { label_->setText(t); setNeedsLayout(); }
void ProgressOverlay::setDetailsText(const std::string& t) { details_->setText(t); setNeedsLayout(); }
// The view is shown only in custom view mode; layoutSubviews hides it in the others. A null view
// just removes the old one.
void ProgressOverlay::setCustomView(ViewRef v) {
    if (custom_) custom_->removeFromSuperview();
    custom_ = std::move(v);
    if (custom_) addSubview(custom_);
    setNeedsLayout();
}

void ProgressOverlay::show(bool animated) {
    showing_ = true;
    // Calls off a hide that is still waiting or fading, since that one carries the old number.
    ++hideSeq_;
    if (mode_ == Mode::Indeterminate) spinner_->startAnimating();
    if (animated)
        View::animate(0.3, [this] { setAlpha(1); });
    else
        View::performWithoutAnimation([this] { setAlpha(1); });
    layoutIfNeeded();
}

// Each call takes a new number, and the steps that run later check that it is still the latest. If
// a delayed hide holds 5 and show() raises the count to 6, the hide finds the mismatch and does
// nothing.
void ProgressOverlay::hide(bool animated, double afterDelay) {
    uint64_t seq = ++hideSeq_;
    // Weak, so a hide that is still waiting does not keep a removed overlay alive.
    std::weak_ptr<View> weak = sharedView();
    auto doHide = [weak, seq, animated] {
        auto self = std::static_pointer_cast<ProgressOverlay>(weak.lock());
        if (!self || self->hideSeq_ != seq) return;
        self->showing_ = false;
        if (animated) {
            View::animate(0.3, [&] { self->setAlpha(0); }, [weak, seq](bool) {
                auto s = std::static_pointer_cast<ProgressOverlay>(weak.lock());
                // Checked again after the fade: a show() during it must not end with the overlay
                // being removed.
                if (s && s->hideSeq_ == seq) s->finishHide();
            });
        } else {
            View::performWithoutAnimation([&] { self->setAlpha(0); });
            self->finishHide();
        }
    };
    if (afterDelay > 0)
        RunLoop::main().perform(doHide, afterDelay);
    else
        doHide();
}

void ProgressOverlay::finishHide() {
    // Leaving the parent view may release the last reference, and the completion still has to run
    // afterwards.
    auto keep = shared_from_this();
    spinner_->stopAnimating();
    if (removeOnHide_) removeFromSuperview();
    if (completion_) {
        // Runs a copy, so the completion may be replaced from inside the call.
        auto c = completion_;
        c();
    }
}

// Sizes the dark panel round its contents, with 20 points of padding on each side. A spinner with
// a label 80 by 20 gives a width of 80 + 40 = 120 and a height of 37 + 28 + 40 = 105. Layout and
// drawing both call it, so the contents and the panel agree.
Rect ProgressOverlay::panelRect() const {
    double w = 0, h = 0;
    Size ls = label_->text().empty() ? Size{} : textSize(label_->text(), label_->font());
    Size ds = details_->text().empty() ? Size{} : details_->sizeThatFits({std::max(0.0, bounds().width() - 80), 0});
    Size cs = mode_ == Mode::CustomView && custom_ ? custom_->bounds().size
              : mode_ == Mode::Indeterminate     ? Size{37, 37}
                                                 : Size{};
    w = std::max({cs.width, ls.width, ds.width}) + 40;
    h = cs.height + (ls.height > 0 ? ls.height + 8 : 0) + (ds.height > 0 ? ds.height + 4 : 0) + 40;
    // The panel is at least as wide as it is high, unless that would leave less than 40 points of
    // the overlay's width free.
    w = std::min(std::max(w, h), std::max(0.0, bounds().width() - 40));
    return {bounds().midX() - w / 2, bounds().midY() - h / 2, w, h};
}

void ProgressOverlay::layoutSubviews() {
    Rect p = panelRect();
    // Runs down the panel: each part is placed at y, which then moves on by its height and a gap.
    double y = p.minY() + 20;
    spinner_->setHidden(mode_ != Mode::Indeterminate);
    if (mode_ == Mode::Indeterminate) {
        // 18.5 is half the large spinner's 37 points.
        spinner_->setCenter({p.midX(), y + 18.5});
        y += 37 + 8;
    } else if (mode_ == Mode::CustomView && custom_) {
        Size s = custom_->bounds().size;
        custom_->setFrame({p.midX() - s.width / 2, y, s.width, s.height});
        y += s.height + 8;
    }
    if (custom_) custom_->setHidden(mode_ != Mode::CustomView);
    Size ls = textSize(label_->text(), label_->font());
    label_->setFrame({p.minX() + 10, y, p.width() - 20, ls.height});
    y += ls.height + 4;
    // Measured again at the panel's real inner width, because the wrapping may differ from the
    // estimate in panelRect.
    Size ds = details_->sizeThatFits({p.width() - 20, 0});
    details_->setFrame({p.minX() + 10, y, p.width() - 20, ds.height});
}

void ProgressOverlay::drawRect(GraphicsContext& ctx, const Rect&) {
    ctx.fillRoundedRect(panelRect(), 10, Color::white(0, 0.8));
}

}  // namespace ql
