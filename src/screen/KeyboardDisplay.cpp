// Showing and hiding the soft keyboard, its accessory bar, the compose box, and what the
// keyboard notifications tell about the keyboard's place on screen.
#include <any>
#include <cmath>

#include "platform/NotificationCenter.h"
#include "platform/Strings.h"
#include "platform/ui/Application.h"
#include "screen/KeyboardHandler.h"
#include "session/ConnectionController.h"

namespace ql {

// ---------------------------------------------------------------- building

void KeyboardHandler::initTextToolbar(View& sessionView) {
    // A second call does nothing while a session view is set; removeTextViews clears it, after
    // which the bars and the box can be built anew.
    if (sessionView_) return;
    sessionView_ = &sessionView;
    double width = sessionView.bounds().width();

    // The compose box.
    composeTextView_ = std::make_shared<TextView>(Screen::mainScreen()->bounds());
    composeTextView_->setAlpha(0);
    composeTextView_->setTextColor(Color::black());
    composeTextView_->setFont(Font::systemFont(14));
    // (Its top stays where the screen area begins when the window is resized.)
    composeTextView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    composeTextView_->setBackgroundColor(Color::white(1.0, 1.0));
    composeTextView_->setTextViewDelegate(this);

    // The two accessory bars.
    textToolbar_ = std::make_shared<Toolbar>(Rect(0, 0, width, Toolbar::kHeight));
    composeToolbar_ = std::make_shared<Toolbar>(Rect(0, 0, width, Toolbar::kHeight));
    if (compareSystemVersion("7.0") < 0) {
        textToolbar_->setBarStyle(BarStyle::Black);
        composeToolbar_->setBarStyle(BarStyle::Black);
    }

    // The preview of what was typed, inside a button that opens its menu.
    // (Room left for Prev, Next, Esc and the compose button beside it.)
    Rect pf(0, 0, std::max(0.0, width - 250), std::round(textToolbar_->bounds().height() * 0.6));
    // A session view 1024 wide gives a preview 774 wide; one narrower than 250 gives a width of
    // zero, not a negative one.
    typedTextView_ = std::make_shared<TextField>(pf);
    typedTextView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    typedTextView_->setBorderStyle(TextBorderStyle::RoundedRect);
    typedTextView_->setTextColor(Color::black());
    typedTextView_->setFont(Font::systemFont(18));
    // The field takes no touches itself, so that a tap on it reaches the button around it.
    typedTextView_->setUserInteractionEnabled(false);
    typedTextView_->setDelegate(this);
    typedTextButton_ = std::make_shared<Button>();
    typedTextButton_->setFrame(pf);
    typedTextButton_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleRightMargin |
                                          kAutoresizingFlexibleHeight);
    typedTextButton_->setAutoresizesSubviews(true);
    typedTextButton_->addSubview(typedTextView_);
    // The callbacks below hold a bare this. The weak token tells them whether the handler still
    // exists, so a callback that comes late does nothing.
    std::weak_ptr<int> alive = alive_;
    typedTextButton_->addTarget(kControlEventTouchUpInside, [this, alive](Control&, unsigned) {
        if (alive.lock()) typedTextViewWasTouched();
    });

    // Wraps a method without arguments as a bar button callback with the same check on the token.
    auto action = [this, alive](void (KeyboardHandler::*fn)()) {
        return [this, alive, fn](BarButtonItem&) {
            if (alive.lock()) (this->*fn)();
        };
    };
    textToolbar_->setItems({
        std::make_shared<BarButtonItem>(L("PREV"), BarButtonItemStyle::Plain, action(&KeyboardHandler::previousButtonPressed)),
        std::make_shared<BarButtonItem>(L("NEXT"), BarButtonItemStyle::Plain, action(&KeyboardHandler::nextButtonPressed)),
        std::make_shared<BarButtonItem>(L("ESC"), BarButtonItemStyle::Plain, action(&KeyboardHandler::escapeButtonPressed)),
        BarButtonItem::flexibleSpace(),
        std::make_shared<BarButtonItem>(typedTextButton_),
        BarButtonItem::flexibleSpace(),
        std::make_shared<BarButtonItem>(BarButtonSystemItem::Compose, action(&KeyboardHandler::toggleComposeText)),
    });
    composeToolbar_->setItems({
        std::make_shared<BarButtonItem>(L("SEND"), BarButtonItemStyle::Plain,
                                        [this, alive](BarButtonItem&) {
                                            if (alive.lock()) sendComposedText();
                                        }),
        BarButtonItem::flexibleSpace(),
        std::make_shared<BarButtonItem>(L("HIDE"), BarButtonItemStyle::Plain, action(&KeyboardHandler::toggleComposeText)),
    });
    for (auto& bar : {textToolbar_, composeToolbar_}) {
        bar->setAutoresizesSubviews(true);
        bar->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin);
        bar->setTranslucent(true);
    }
    sessionView.addSubview(composeTextView_);

    // Both bars lie in one holder, which serves as accessory view for the compose box and the
    // keyboard view alike. Switching between typing and composing therefore changes only the bars'
    // alpha, not the accessory view.
    toolbarHolderView_ = std::make_shared<View>(textToolbar_->frame());
    toolbarHolderView_->setAutoresizesSubviews(true);
    toolbarHolderView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    toolbarHolderView_->addSubview(textToolbar_);
    toolbarHolderView_->addSubview(composeToolbar_);
    composeToolbar_->setAlpha(0);
    composeTextView_->setInputAccessoryView(toolbarHolderView_);
    keyboardView_->setInputAccessoryView(toolbarHolderView_);

    // The hidden view gets the same delegate but no accessory bar: it takes hardware typing while
    // the soft keyboard is away.
    for (auto& v : {keyboardView_, hiddenKeyboardView_}) {
        sessionView.addSubview(v);
        v->setTextViewDelegate(this);
    }
    // The fixed text must be in place before a view takes focus, because typing is read as a
    // change to that text.
    resetKeyboardString();
    hiddenKeyboardView_->becomeFirstResponder();
}

void KeyboardHandler::removeTextViews() {
    // Makes a second call harmless, as when the destructor follows an earlier removal.
    if (!sessionView_) return;
    for (auto& v : std::initializer_list<std::shared_ptr<TextView>>{keyboardView_, hiddenKeyboardView_, composeTextView_}) {
        if (!v) continue;
        // Focus is given up while the view is still in the hierarchy and still has its delegate;
        // the delegate is cleared last, since it points to this handler.
        if (v->isFirstResponder()) v->resignFirstResponder();
        v->removeFromSuperview();
        v->setTextViewDelegate(nullptr);
    }
    sessionView_ = nullptr;
}

// ---------------------------------------------------------------- showing and hiding

void KeyboardHandler::toggleKeyboard() {
    // The state flips first: toggleComposeText, the delayed blocks and the notification handlers
    // all read the new value.
    visible_ = !visible_;
    if (!visible_) {
        if (isComposingText_) {
            // The composed text stays for later; typing goes on through the hidden view.
            composeTextView_->resignFirstResponder();
            // With visible_ already false this takes the branch without a transition, which stores
            // the text and puts it back in the box at once.
            toggleComposeText();
        } else {
            isHidingKeyboard_ = true;
            keyboardView_->resignFirstResponder();
            isHidingKeyboard_ = false;
        }
        // Waits until the keyboard has finished sliding away before the hidden view takes focus.
        // The conditions are tested again then, because the keyboard may have been toggled back or
        // the views removed in the meantime.
        later(keyboardAnimationDuration_ + 0.01, [this] {
            if (!visible_ && sessionView_) hiddenKeyboardView_->becomeFirstResponder();
        });
    } else {
        clearDisplayedText();
        if (hooks_.hideRemote) hooks_.hideRemote();
        if (composeToolbar_) composeToolbar_->setAlpha(0);
        if (textToolbar_) textToolbar_->setAlpha(1);
        // visible_ is already true here, so a did-hide notice posted while the hidden view resigns
        // would look like the user dismissing the keyboard. The flag makes keyboardDidHide ignore
        // it.
        isHidingKeyboard_ = true;
        hiddenKeyboardView_->resignFirstResponder();
        // Focus moves on a later turn of the run loop, after the hidden view has let go, and only
        // if the keyboard is still wanted and the compose box isn't open.
        later(0, [this] {
            if (visible_ && sessionView_ && !isComposingText_) keyboardView_->becomeFirstResponder();
        });
        isHidingKeyboard_ = false;
        resetKeyboardString();
    }
    if (hooks_.keyboardButtonHighlight) hooks_.keyboardButtonHighlight(visible_);
}

void KeyboardHandler::setKeyboardHidden(bool hide) {
    // Equal values mean the wish and the state differ: hide is true while the keyboard is visible,
    // or false while it isn't. Asking for the present state does nothing.
    if (hide == visible_) toggleKeyboard();
}

void KeyboardHandler::previousButtonPressed() { sendKeyAlias("PreviousField"); }
void KeyboardHandler::nextButtonPressed() { sendKeyAlias("NextField"); }
void KeyboardHandler::escapeButtonPressed() { sendKey("Esc", kKeyPressTap); }

// ---------------------------------------------------------------- the compose box

void KeyboardHandler::toggleComposeText() {
    if (!composeTextView_) return;
    isComposingText_ = !isComposingText_;
    clearDisplayedText();
    // The box's text waits aside while the box changes (an empty box never overwrites it).
    std::string inBox = composeTextView_->text();
    // Opening with an empty box keeps the stored draft. Closing stores the box as it is, even
    // empty, so a draft the user deleted doesn't come back.
    if (!inBox.empty() || !isComposingText_) composedText_ = inBox;
    composeTextView_->setText("");
    // The animation blocks hold their own references to the views, so these outlive the handler if
    // it goes before the animation ends.
    auto box = composeTextView_;
    auto textBar = textToolbar_, composeBar = composeToolbar_;
    if (visible_) {
        // The box stays empty until composeAnimationDidStop puts the text back and clears this
        // flag.
        isTransitioningComposeText_ = true;
        bool opening = isComposingText_;
        Rect frame = getComposeTextFrame();
        std::weak_ptr<int> alive = alive_;
        View::animate(
            0.3,
            [=] {
                box->setAlpha(opening ? 0.8 : 0);
                composeBar->setAlpha(opening ? 1 : 0);
                textBar->setAlpha(opening ? 0 : 1);
                box->setFrame(frame);
            },
            [this, alive](bool) {
                if (alive.lock()) composeAnimationDidStop();
            });
    } else {
        if (connected())
            View::animate(0.3, [=] {
                box->setAlpha(0);
                composeBar->setAlpha(0);
                textBar->setAlpha(0);
            });
        // No end of animation puts it back: the text is back in the box at once.
        box->setText(composedText_);
        isTransitioningComposeText_ = false;
    }
}

void KeyboardHandler::composeAnimationDidStop() {
    bool quitting = hooks_.quitting && hooks_.quitting();
    // Focus follows the state at the end of the animation, not at its start: if the box was
    // toggled again within 0.3 seconds, the later choice wins. When quitting or without a session
    // view, focus is left alone.
    if (visible_ && !quitting && sessionView_) {
        if (isComposingText_) {
            composeTextView_->becomeFirstResponder();
        } else {
            keyboardView_->becomeFirstResponder();
            resetKeyboardString();
            composeTextView_->setAlpha(0);
        }
    }
    // The text goes back whichever way the box went, and the transition flag still stands while it
    // does.
    composeTextView_->setText(composedText_);
    isTransitioningComposeText_ = false;
}

void KeyboardHandler::sendComposedText() {
    if (!composeTextView_) return;
    std::string text = composeTextView_->text();
    // The box and the draft are emptied before the text is sent, so a second tap on Send finds
    // nothing and can't send it twice.
    composeTextView_->setText("");
    composedText_.clear();
    if (!text.empty()) later(0, [this, text] { sendComposedText(text); });
}

bool KeyboardHandler::textViewShouldBeginEditing(TextView& view) {
    // Outside compose mode the box refuses editing, so it can't take the keyboard from the view
    // used for typing.
    if (&view == composeTextView_.get()) return isComposingText_;
    return true;
}

Rect KeyboardHandler::getComposeTextFrame() const {
    if (!sessionView_) return {};
    Rect main = hooks_.mainBounds ? hooks_.mainBounds() : sessionView_->bounds();
    double covered = hooks_.heightOfDisplayedElements ? hooks_.heightOfDisplayedElements()
                                                       : (keyboardIsVisible_ && isDocked() ? keyboardRect_.height() : 0);
    double bar = hooks_.toolbarHeight ? hooks_.toolbarHeight() : 0;
    Rect b = sessionView_->bounds();
    // A view 768 high with 300 covered and a toolbar of 44 leaves the box 424 high. If more is
    // covered than there is, the height is 0.
    return {main.x(), main.y(), b.width(), std::max(0.0, b.height() - covered - bar)};
}

bool KeyboardHandler::isDocked() const {
    // The keyboard is laid out at the bottom of the screen in the window's own coordinates,
    // whatever the orientation.
    if (keyboardRect_.height() <= 0) return false;
    // A keyboard that ends above the bottom of the screen is floating, and getComposeTextFrame
    // then takes nothing off for it.
    return keyboardRect_.maxY() == Screen::mainScreen()->bounds().maxY();
}

void KeyboardHandler::applicationDidBecomeActive() {
    if (!sessionView_) return;
    // Only when the session has the keyboard (no screen over it took it).
    Responder* current = Application::shared().firstResponder();
    if (current && current != keyboardView_.get() && current != hiddenKeyboardView_.get() && current != composeTextView_.get() &&
        current != sessionView_)
        return;
    // With the compose box open nothing is done here, so the box keeps its focus.
    if (visible_) {
        if (!isComposingText_) keyboardView_->becomeFirstResponder();
    } else {
        // Resigning first makes the hidden view go through taking focus again even if it already
        // had it.
        hiddenKeyboardView_->resignFirstResponder();
        hiddenKeyboardView_->becomeFirstResponder();
    }
}

// ---------------------------------------------------------------- keyboard notifications

void KeyboardHandler::observeKeyboard() {
    auto& nc = NotificationCenter::defaultCenter();
    std::weak_ptr<int> alive = alive_;
    auto on = [&](const char* name, void (KeyboardHandler::*fn)(const KeyboardNotificationInfo&)) {
        observers_.push_back(nc.addObserver(name, [this, alive, fn](const Notification& n) {
            if (!alive.lock()) return;
            // The pointer form of any_cast gives null for an object of another type, and such a
            // notification is passed over instead of throwing.
            const auto* info = std::any_cast<KeyboardNotificationInfo>(&n.object);
            if (!info) return;
            // The shared part runs first, so that the handler called next finds the new frame and
            // animation duration already stored.
            keyboardWillChange(*info);
            (this->*fn)(*info);
        }));
    };
    on(kKeyboardWillShowNotification, &KeyboardHandler::keyboardWillShow);
    on(kKeyboardWillHideNotification, &KeyboardHandler::keyboardWillHide);
    on(kKeyboardDidHideNotification, &KeyboardHandler::keyboardDidHide);
    on(kKeyboardWillChangeFrameNotification, &KeyboardHandler::keyboardWillChangeFrame);
    on(kKeyboardDidChangeFrameNotification, &KeyboardHandler::keyboardDidChangeFrame);
    observers_.push_back(nc.addObserver(kApplicationDidBecomeActiveNotification, [this, alive](const Notification&) {
        if (alive.lock()) applicationDidBecomeActive();
    }));
}

void KeyboardHandler::stopObservingKeyboard() {
    for (auto id : observers_) NotificationCenter::defaultCenter().removeObserver(id);
    // Clearing the ids makes a second call do nothing.
    observers_.clear();
}

void KeyboardHandler::keyboardWillChange(const KeyboardNotificationInfo& info) {
    keyboardAnimationDuration_ = info.animationDuration;
    keyboardRect_ = info.endFrame;
    // In a window 768 high, a keyboard starting at y 768 and ending at y 700 counts as 68 high,
    // even if its end frame says 300. A keyboard that starts elsewhere keeps the height of its end
    // frame.
    Rect begin = info.beginFrame;
    double windowHeight = sessionView_ && sessionView_->window() ? sessionView_->window()->bounds().height()
                                                                 : Screen::mainScreen()->bounds().height();
    // Coming up from the bottom edge: only the part that rose into view counts.
    if (begin.y() == windowHeight)
        keyboardRect_ = Rect(keyboardRect_.x(), keyboardRect_.y(), keyboardRect_.width(), std::fabs(begin.y() - info.endFrame.y()));
    // An infinite origin becomes an empty rectangle, which isDocked takes as no keyboard at all.
    if (std::isinf(keyboardRect_.x())) keyboardRect_ = Rect();
    if (isComposingText_ && composeTextView_) {
        // An open compose box moves along with the keyboard, over the same time, to the frame that
        // fits the new keyboard height.
        auto box = composeTextView_;
        Rect frame = getComposeTextFrame();
        View::animate(keyboardAnimationDuration_, [box, frame] { box->setFrame(frame); });
    }
    if (hooks_.willShowOrHideKeyboardOrRemote) hooks_.willShowOrHideKeyboardOrRemote();
}

void KeyboardHandler::keyboardWillShow(const KeyboardNotificationInfo&) {
    // Calls off a pending hide: a block already scheduled by delayedHideKeyboard finds the flag
    // clear and returns.
    shouldHideKeyboard_ = false;
    if (visible_ && hooks_.hideRemote) hooks_.hideRemote();
    keyboardIsVisible_ = true;
}

void KeyboardHandler::keyboardWillHide(const KeyboardNotificationInfo&) { keyboardIsVisible_ = false; }

void KeyboardHandler::keyboardDidHide(const KeyboardNotificationInfo&) {
    bool rotating = hooks_.isRotating && hooks_.isRotating();
    // A keyboard that goes while the handler still counts it visible was dismissed by the user or
    // the system. Hiding by the handler itself and rotation are told apart here, since after those
    // the keyboard is still wanted.
    if (!isHidingKeyboard_ && visible_ && !rotating) delayedHideKeyboard();
}

// A new frame change calls off the pending check, and the matching did-change notice sets it up
// again with the final frame.
void KeyboardHandler::keyboardWillChangeFrame(const KeyboardNotificationInfo&) { shouldHideKeyboard_ = false; }

void KeyboardHandler::keyboardDidChangeFrame(const KeyboardNotificationInfo&) { delayedHideKeyboard(); }

void KeyboardHandler::delayedHideKeyboard() {
    // The flag also marks a check as pending, so that did-hide and did-change-frame arriving
    // together schedule one check, not two.
    if (shouldHideKeyboard_) return;
    shouldHideKeyboard_ = true;
    // The check waits out the animation. If none is scheduled here, the flag stays set until the
    // next will-show or will-change-frame notice clears it.
    if (visible_ && keyboardRect_.height() > 1)
        later(keyboardAnimationDuration_ + 0.01, [this] { hideKeyboardIfNotVisible(); });
}

void KeyboardHandler::hideKeyboardIfNotVisible() {
    // A clear flag means the keyboard came back or moved again after the check was scheduled.
    if (!shouldHideKeyboard_ || !connected()) return;
    shouldHideKeyboard_ = false;
    // On a screen 768 high, a keyboard whose top lies at 768 or lower is gone. A floating keyboard
    // still meets the screen and is left alone.
    Rect screen = Screen::mainScreen()->bounds();
    // Gone below (or beside) the screen by itself: the handler follows.
    if (!keyboardRect_.intersects(screen) || keyboardRect_.minY() >= screen.maxY()) setKeyboardHidden(true);
}

}  // namespace ql
