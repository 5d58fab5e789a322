// The way out of a session's full screen for the mouse: an opaque panel at the top centre
// of the session view with a line on how to leave full screen. It shows for a few seconds
// when full screen begins, as a notice that lets every touch and click through to the
// picture; when the pointer comes to the top edge it shows again with a Leave Full Screen
// button, until the pointer moves away below it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"

namespace ql {

class FullScreenBar : public View {
public:
    // How long the panel stays when full screen begins.
    static constexpr double kHintSeconds = 4;
    // Gap between the panel and the top of the view, and the band under the panel that the
    // pointer may cross without the panel going.
    static constexpr double kTopGap = 8, kKeepBand = 24;

    explicit FullScreenBar(std::function<void()> leave);
    ~FullScreenBar() override;

    // Lays the panel out at the top centre of `area` (its superview's bounds).
    void placeIn(const Rect& area);
    // Shows the notice, gone again after `seconds`.
    void showForAWhile(double seconds = kHintSeconds);
    // Shows the panel with its button until hide() or a pointer move away from it.
    void showWhilePointerIsNear();
    void hide();
    bool isShown() const { return shown_; }
    // The pointer moved to `p` (superview coordinates) while full screen: a pointer at the
    // top edge shows the panel, one well below it hides a panel it had brought.
    void pointerMoved(const Point& p);

    Button& leaveButton() { return *button_; }
    const std::string& hintText() const;

    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    bool coversBoundsOpaquely() const override { return false; }

private:
    void appear(bool withButton);
    void cancelTimer();

    std::function<void()> leave_;
    std::shared_ptr<Label> label_;
    std::shared_ptr<Button> button_;
    TimerRef timer_;
    bool shown_ = false;
    bool heldByPointer_ = false;
};

}  // namespace ql
