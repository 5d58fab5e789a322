/*
 * Puts the delegate between the text view and the keyboard: it is asked before the view takes
 * focus, offers Paste or handles a key.
 */
#include "screen/HiddenTextView.h"

namespace ql {

bool HiddenTextView::canBecomeFirstResponder() const {
    // Without a delegate the view refuses focus.
    return hiddenDelegate_ && hiddenDelegate_->canHiddenTextViewBecomeResponder(*this) && TextView::canBecomeFirstResponder();
}

bool HiddenTextView::canPerformAction(const std::string& action) const {
    if (action == "toggleSecureMode:") return true;
    if (action == "pasteRequested:") return hiddenDelegate_ && hiddenDelegate_->canPaste();
    // Nothing of the text view's own edit menu: its text is not the user's.
    return false;
}

bool HiddenTextView::performAction(const std::string& action) {
    if (!canPerformAction(action)) return TextView::performAction(action);
    // This reference keeps the view alive until the call returns, even if the delegate lets go of
    // it.
    auto keep = shared_from_this();
    if (action == "toggleSecureMode:") hiddenDelegate_->toggleSecureMode();
    else if (action == "pasteRequested:") hiddenDelegate_->pasteRequested();
    return true;
}

bool HiddenTextView::keyEvent(const KeyEvent& e) {
    // A claimed key counts as handled, so the text view doesn't see it and its text stays
    // unchanged.
    if (hiddenDelegate_ && hiddenDelegate_->hiddenTextViewClaimsKey(e)) return true;
    return TextView::keyEvent(e);
}

void HiddenTextView::dictationRecordingDidEnd() {
    if (hiddenDelegate_) hiddenDelegate_->dictationDidEnd();
}

Rect HiddenTextView::textInputRect() const {
    if (anchor_) return anchor_();
    return TextView::textInputRect();
}

}  // namespace ql
