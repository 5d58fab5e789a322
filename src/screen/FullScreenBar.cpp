/*
 * Sizes, shows and fades a panel at the top centre of its superview. Both ways of showing it
 * cancel the running timer, set heldByPointer_ and go through appear, which settles whether the
 * button is hidden before placeIn measures the panel. hide clears shown_ before the fade starts,
 * so the end of the fade can tell whether the panel was shown again meanwhile. pointerMoved
 * chooses between the two from the pointer's height.
 */
#include "screen/FullScreenBar.h"

#include <algorithm>

#include "platform/Strings.h"

namespace ql {

namespace {
constexpr double kPad = 12, kGap = 8, kButtonHeight = 34, kMaxWidth = 460, kSideMargin = 8;
const Font kHintFont = Font::systemFont(15);
const Font kButtonFont = Font::boldSystemFont(15);
const Color kPanel = Color::white(0.12);
const Color kButton = Color::rgb255(52, 104, 196);
}  // namespace

FullScreenBar::FullScreenBar(std::function<void()> leave) : View(Rect(0, 0, 300, 100)), leave_(std::move(leave)) {
    setAutoresizingMask(kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleRightMargin |
                        kAutoresizingFlexibleBottomMargin);
    label_ = std::make_shared<Label>();
    label_->setText(L("FULL_SCREEN_HINT"));
    label_->setTextColor(Color::whiteColor());
    label_->setFont(kHintFont);
    label_->setTextAlignment(TextAlignment::Center);
    label_->setNumberOfLines(0);
    addSubview(label_);
    button_ = Button::make(ButtonType::Custom);
    button_->setTitle(L("LEAVE_FULL_SCREEN"));
    button_->setTitleColor(Color::whiteColor());
    button_->titleLabel().setFont(kButtonFont);
    button_->setShowsTouchWhenHighlighted(true);
    button_->addTarget(kControlEventTouchUpInside, [this](Control&, unsigned) {
        // The panel goes first, so the timer is cancelled and shown_ is false by the time the
        // callback runs.
        hide();
        if (leave_) leave_();
    });
    addSubview(button_);
    setHidden(true);
    setAlpha(0);
}

FullScreenBar::~FullScreenBar() { cancelTimer(); }

const std::string& FullScreenBar::hintText() const { return label_->text(); }

void FullScreenBar::placeIn(const Rect& area) {
    // An area 1000 wide gives the full 460, one 300 wide gives 284. The floor of 1 keeps the width
    // positive in an area narrower than the margins.
    const double w = std::max(1.0, std::min(kMaxWidth, area.width() - 2 * kSideMargin));
    const double textW = std::max(1.0, w - 2 * kPad);
    const auto lines = layoutTextLines(label_->text(), kHintFont, textW, 0, LineBreakMode::WordWrap);
    const double lineH = textSize("Ag", kHintFont).height;
    const double textH = lineH * double(std::max<size_t>(1, lines.size()));
    // This sum must match layoutSubviews: padding of 24 plus the text, and 42 more (gap and
    // button) when the button shows.
    const double h = kPad + textH + (button_->isHidden() ? 0 : kGap + kButtonHeight) + kPad;
    setFrame(Rect(area.midX() - w / 2, area.minY() + kTopGap, w, h));
    setNeedsLayout();
    layoutIfNeeded();
}

void FullScreenBar::layoutSubviews() {
    const Rect b = bounds();
    const double buttonY = b.height() - kPad - kButtonHeight;
    const double textBottom = button_->isHidden() ? b.height() - kPad : buttonY - kGap;
    label_->setFrame(Rect(kPad, kPad, std::max(1.0, b.width() - 2 * kPad), std::max(1.0, textBottom - kPad)));
    const double bw = std::min(b.width() - 2 * kPad, textSize(button_->titleForState(ControlState::Normal), kButtonFont).width + 32);
    button_->setFrame(Rect(b.midX() - bw / 2, buttonY, bw, kButtonHeight));
}

void FullScreenBar::drawRect(GraphicsContext& ctx, const Rect&) {
    ctx.fillRoundedRect(bounds(), 10, kPanel);
    if (!button_->isHidden()) ctx.fillRoundedRect(button_->frame(), 6, kButton);
}

void FullScreenBar::appear(bool withButton) {
    // The notice alone takes no input: a touch gesture that begins under it reaches the
    // picture.
    button_->setHidden(!withButton);
    setUserInteractionEnabled(withButton);
    setNeedsDisplay();
    if (superview()) placeIn(superview()->bounds());
    if (superview()) superview()->bringSubviewToFront(this);
    setHidden(false);
    // A panel already shown isn't faded in again; one that is fading out is, since hide cleared
    // shown_.
    if (!shown_) View::animate(0.2, [this] { setAlpha(1); });
    shown_ = true;
}

void FullScreenBar::showForAWhile(double seconds) {
    cancelTimer();
    heldByPointer_ = false;
    appear(false);
    std::weak_ptr<FullScreenBar> weak = std::static_pointer_cast<FullScreenBar>(sharedView());
    timer_ = RunLoop::main().addTimer(seconds, false, [weak](Timer&) {
        if (auto self = weak.lock()) {
            // The fired timer is dropped before hide, whose cancelTimer then finds nothing to
            // invalidate.
            self->timer_.reset();
            if (!self->heldByPointer_) self->hide();
        }
    });
}

void FullScreenBar::showWhilePointerIsNear() {
    cancelTimer();
    heldByPointer_ = true;
    appear(true);
}

void FullScreenBar::hide() {
    cancelTimer();
    heldByPointer_ = false;
    if (!shown_) return;
    shown_ = false;
    std::weak_ptr<FullScreenBar> weak = std::static_pointer_cast<FullScreenBar>(sharedView());
    View::animate(0.2, [this] { setAlpha(0); }, [weak](bool) {
        // A panel shown again within the 0.2 seconds of the fade has shown_ set, and must stay
        // visible.
        if (auto self = weak.lock(); self && !self->shown_) self->setHidden(true);
    });
}

void FullScreenBar::pointerMoved(const Point& p) {
    if (p.y < 1) {
        showWhilePointerIsNear();
        return;
    }
    // With a panel 100 high in a view starting at 0, the frame ends at 108 and the pointer must
    // pass 132. A notice is left to its timer.
    if (shown_ && heldByPointer_ && p.y > frame().maxY() + kKeepBand) hide();
}

void FullScreenBar::cancelTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

}  // namespace ql
