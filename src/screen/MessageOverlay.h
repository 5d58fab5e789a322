// A short message over the session screen: a rounded dark panel with a line of text (and,
// for a warning, a large "!" above it) that fades in, stays for a moment, fades out and
// removes itself.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/Controls.h"

namespace ql {

class MessageOverlay : public View {
public:
    MessageOverlay(const Rect& frame, const std::string& text, bool warning);
    // Fades in, and out again after `seconds`; then leaves its superview.
    void showThenHide(double seconds);
    const std::string& text() const { return text_; }
    bool isWarning() const { return warning_; }
    Rect panelRect() const;
    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    std::string text_;
    bool warning_;
    std::shared_ptr<Label> label_;
    std::shared_ptr<Label> mark_;
};

}  // namespace ql
