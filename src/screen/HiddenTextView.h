// An invisible text view through which the on-screen keyboard, an input method and paste
// reach a session: the keyboard handler keeps a fixed text in it, and every change of that
// text becomes keys (see KeyboardHandler). Its edit menu offers only what the handler
// allows: Paste and the preview's password mode.
#pragma once

#include <functional>

#include "platform/ui/TextInput.h"

namespace ql {

class HiddenTextView;

class HiddenTextViewDelegate {
public:
    virtual ~HiddenTextViewDelegate() = default;
    virtual bool canHiddenTextViewBecomeResponder(const HiddenTextView& view) = 0;
    virtual void toggleSecureMode() = 0;
    virtual void pasteRequested() = 0;
    virtual bool canPaste() = 0;
    virtual void dictationDidEnd() = 0;
    // A hardware key that the session sends itself (the raw road): the view leaves it alone.
    virtual bool hiddenTextViewClaimsKey(const KeyEvent& e) = 0;
};

class HiddenTextView : public TextView {
public:
    explicit HiddenTextView(const Rect& frame) : TextView(frame) {}

    HiddenTextViewDelegate* hiddenDelegate() const { return hiddenDelegate_; }
    void setHiddenDelegate(HiddenTextViewDelegate* d) { hiddenDelegate_ = d; }

    bool canBecomeFirstResponder() const override;
    bool canPerformAction(const std::string& action) const override;
    bool performAction(const std::string& action) override;
    bool keyEvent(const KeyEvent& e) override;
    void dictationRecordingDidEnd();

    // The window of an input method opens near the session's text, not off screen where
    // this view lies.
    void setTextInputAnchor(std::function<Rect()> fn) { anchor_ = std::move(fn); }
    Rect textInputRect() const override;

private:
    HiddenTextViewDelegate* hiddenDelegate_ = nullptr;
    std::function<Rect()> anchor_;
};

}  // namespace ql
