/*
 * Fits a centred panel to its text, places the labels on it and runs the timed fade. panelRect
 * works the panel out afresh from the bounds and the text, and both layoutSubviews and drawRect
 * ask it, so labels and background agree at whatever size the view has. showThenHide leaves a
 * main-loop timer behind that holds the overlay weakly and does nothing once it is gone.
 */
#include "screen/MessageOverlay.h"

#include <algorithm>

#include "platform/RunLoop.h"

namespace ql {

namespace {
constexpr double kPad = 20;
const Font kTextFont = Font::boldSystemFont(16);
}  // namespace

MessageOverlay::MessageOverlay(const Rect& frame, const std::string& text, bool warning)
    : View(frame), text_(text), warning_(warning) {
    setUserInteractionEnabled(false);
    setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    label_ = std::make_shared<Label>();
    label_->setText(text);
    label_->setTextColor(Color::whiteColor());
    label_->setFont(kTextFont);
    label_->setTextAlignment(TextAlignment::Center);
    label_->setNumberOfLines(0);
    addSubview(label_);
    if (warning) {
        mark_ = std::make_shared<Label>(Rect(0, 0, 37, 50));
        mark_->setText("!");
        mark_->setTextColor(Color::whiteColor());
        mark_->setFont(Font::boldSystemFont(34));
        mark_->setTextAlignment(TextAlignment::Center);
        addSubview(mark_);
    }
    setNeedsLayout();
    layoutIfNeeded();
}

Rect MessageOverlay::panelRect() const {
    double maxText = std::max(40.0, bounds().width() - 4 * kPad);
    auto lines = layoutTextLines(text_, kTextFont, maxText, 0, LineBreakMode::WordWrap);
    double w = 0;
    for (const auto& l : lines) w = std::max(w, textSize(l, kTextFont).width);
    double lineH = textSize("Ag", kTextFont).height;
    double textH = text_.empty() ? 0 : lineH * double(std::max<size_t>(1, lines.size()));
    double contentW = std::max(w, mark_ ? 37.0 : 0.0);
    // The 8 is the gap between mark and text, left out when there is no text. A warning with one
    // 19-point line needs 19 + 58 = 77, so a panel 117 high.
    double contentH = textH + (mark_ ? 50 + (textH > 0 ? 8 : 0) : 0);
    double pw = std::min(bounds().width(), std::max(contentW + 2 * kPad, 100.0));
    double ph = std::min(bounds().height(), contentH + 2 * kPad);
    return Rect(bounds().midX() - pw / 2, bounds().midY() - ph / 2, pw, ph);
}

void MessageOverlay::layoutSubviews() {
    Rect p = panelRect();
    double y = p.minY() + kPad;
    if (mark_) {
        mark_->setFrame(Rect(p.midX() - 37.0 / 2, y, 37, 50));
        y += 58;
    }
    // Without text the panel has no room for the gap, so the height comes to -8 and is held at 0.
    label_->setFrame(Rect(p.minX() + kPad, y, p.width() - 2 * kPad, std::max(0.0, p.maxY() - kPad - y)));
}

void MessageOverlay::drawRect(GraphicsContext& ctx, const Rect&) {
    ctx.fillRoundedRect(panelRect(), 10, Color::white(0.1, 0.85));
}

void MessageOverlay::showThenHide(double seconds) {
    setAlpha(0);
    View::animate(0.2, [this] { setAlpha(1); });
    std::weak_ptr<MessageOverlay> weak = std::static_pointer_cast<MessageOverlay>(sharedView());
    RunLoop::main().perform(
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            // The strong references keep the overlay alive until the fade has ended and it has
            // left its superview.
            View::animate(0.2, [self] { self->setAlpha(0); }, [self](bool) { self->removeFromSuperview(); });
        },
        0.2 + seconds);
}

}  // namespace ql
