/*
 * Runs the controls laid over a remote session: the toolbar, a row of modifier keys, and the
 * option, display and help screens. A tap on a modifier goes through modbarButtonPressed to
 * toggleModifier, which changes the stored state, sends the key through KeyboardHandler and has
 * the button redraw itself from that state. The toolbar must exist before initModbarView can place
 * the modifier row under it and enable the items. Screens get this handler as their delegate and
 * report back through it, which restores the button highlights and requests a full update.
 * Deferred callbacks that use the handler check alive_ first.
 */
#include "screen/ToolbarHandler.h"

#include <algorithm>

#include "catalogue/ServerManager.h"
#include "platform/NotificationCenter.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"
#include "screen/KeyboardHandler.h"
#include "screen/VNCView.h"
#include "session/ConnectionController.h"

namespace ql {

namespace {
// The fixed size of a modifier button; updateState puts it back on each refresh and leaves the
// position alone.
constexpr double kModifierWidth = 50, kModifierHeight = 35;

// Changes ASCII letters and nothing else, so image names built from titles do not depend on the
// locale.
std::string lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}
}  // namespace

// ---------------------------------------------------------------- HighlightButton

HighlightButton::HighlightButton() : Button(ButtonType::Custom) {}

// With a negative index or no handler this stays a plain button without size, target or title.
// Otherwise the handler must already have its titles, since the title is read here.
HighlightButton::HighlightButton(ToolbarHandler* handler, int index) : Button(ButtonType::Custom), handler_(handler), index_(index) {
    if (index < 0 || !handler) return;
    setFrame(Rect(0, 0, kModifierWidth, kModifierHeight));
    addTarget(kControlEventTouchUpInside, [this](Control&, unsigned) {
        if (handler_) handler_->modbarButtonPressed(*this);
    });
    setContentHorizontalAlignment(ControlContentHorizontalAlignment::Center);
    setContentVerticalAlignment(ControlContentVerticalAlignment::Center);
    setShowsTouchWhenHighlighted(true);
    setAdjustsImageWhenHighlighted(false);
    setTitleColor(Color::whiteColor());
    updateState();
    // For computer type 1 the fourth key shows an image, set by updateState, in place of a text
    // title.
    if (!(handler->computerType() == 1 && index == 3)) setTitle(handler->getModifierTitleForIndex(index));
}

// Chooses smaller fonts when the session view is less than 400 high. Before the toolbar is in a
// view the answer is false.
bool HighlightButton::isSmall() const {
    if (!handler_ || !handler_->toolbar()) return false;
    View* sessionView = handler_->toolbar()->superview();
    return sessionView && sessionView->bounds().height() < 400;
}

// The blue background marks a locked key; a one-shot key has the blank one and is told apart by
// its highlight. The foreground name comes from the title, so "Win" loads win.png.
ImageRef HighlightButton::getImageForBackground(bool background) const {
    if (background) {
        bool locked = handler_ && handler_->getModifierForIndex(index_) == ToolbarHandler::kLocked;
        return Image::named(std::string(locked ? "blue" : "blank") + "button2.png");
    }
    return Image::named(lowercase(handler_ ? handler_->getModifierTitleForIndex(index_) : "") + ".png");
}

// Rebuilds the button's look from the handler's state. Code that changes a modifier has to call
// this afterwards, or the button goes on showing the old state.
void HighlightButton::updateState() {
    if (!handler_) return;
    ImageRef bg = getImageForBackground(true);
    // Both control states get the same image, so a highlight does not swap the background.
    setBackgroundImage(bg, ControlState::Highlighted);
    setBackgroundImage(bg, ControlState::Normal);
    Rect f = frame();
    setFrame(Rect(f.x(), f.y(), kModifierWidth, kModifierHeight));
    // Stored before setHighlighted is called, because the override below may use it in place of
    // its argument.
    needsHighlight_ = handler_->getModifierForIndex(index_) == ToolbarHandler::kOneShot;
    setHighlighted(needsHighlight_);
    if (handler_->computerType() == 1 && index_ == 3) {
        titleLabel().setFont(Font::systemFont(isSmall() ? 18 : 24));
        ImageRef key = getImageForBackground(false);
        setImage(key, ControlState::Highlighted);
        setImage(key, ControlState::Normal);
    } else {
        titleLabel().setFont(Font::systemFont(isSmall() ? 14 : 16));
    }
    setNeedsDisplay();
}

// With system highlighting off, whatever touch tracking asks for is replaced by needsHighlight_.
// An open screen's button stays lit this way.
void HighlightButton::setHighlighted(bool h) {
    if (!showSystemHighlight_) h = needsHighlight_;
    Button::setHighlighted(h);
}

void HighlightButton::touchesEnded(const TouchSet& t, Event* e) {
    Button::touchesEnded(t, e);
    // The base class drops the highlight when a touch ends, so a key that is still held down for
    // one use is lit again.
    if (needsHighlight_) setHighlighted(true);
}

void HighlightButton::touchesCancelled(const TouchSet& t, Event* e) {
    Button::touchesCancelled(t, e);
    if (needsHighlight_) setHighlighted(true);
}

// ---------------------------------------------------------------- ModbarButton

ModbarButton::ModbarButton(ToolbarHandler* handler) : Button(ButtonType::Custom), handler_(handler) {}

// The base class may change the highlight as the finger moves in or out; the value from before the
// move is put back.
void ModbarButton::touchesMoved(const TouchSet& t, Event* e) {
    bool h = isHighlighted();
    Button::touchesMoved(t, e);
    setHighlighted(h);
}

// After a touch the highlight follows the bar's visibility, not the finger. A cancelled touch
// below is treated in the same way.
void ModbarButton::touchesEnded(const TouchSet& t, Event* e) {
    Button::touchesEnded(t, e);
    if (handler_) setHighlighted(handler_->isModbarVisible());
}

void ModbarButton::touchesCancelled(const TouchSet& t, Event* e) {
    Button::touchesCancelled(t, e);
    if (handler_) setHighlighted(handler_->isModbarVisible());
}

// ---------------------------------------------------------------- the modifier state

ToolbarHandler::ToolbarHandler(ConnectionController& cc, KeyboardHandler& keyboardHandler, View* sessionView)
    : cc_(cc), keyboardHandler_(keyboardHandler) {
    // Without server info the type is -1, which gives the Alt and Win titles. initModbarView
    // chooses them again before it builds the buttons.
    bool mac = computerType() == 0;
    // These titles are also the key names passed to sendKey and the source of image names, so
    // changing a text here changes more than the label. Their order fixes the index of each
    // modifier.
    modifierTitles_ = {"Shift", "Ctrl", mac ? "Cmd" : "Alt", mac ? "Opt" : "Win"};
    flexItem_ = BarButtonItem::flexibleSpace();
    if (sessionView) initToolbar(*sessionView);
}

// Stops the pending double-tap timers, so the run loop does not keep them going after the handler
// is gone.
ToolbarHandler::~ToolbarHandler() {
    for (auto& t : modifierTimers_)
        if (t) t->invalidate();
}

int ToolbarHandler::computerType() const { return cc_.serverInfo() ? cc_.serverInfo()->computerType() : -1; }

// An index out of range reads as off, so callers need no check of their own.
int ToolbarHandler::getModifierForIndex(int index) const {
    return index >= 0 && index < kModifierCount ? modifiers_[size_t(index)] : kOff;
}

// Stores the state and does nothing else: no key is sent and the button is not redrawn.
int ToolbarHandler::setModifierForIndex(int index, int state) {
    if (index < 0 || index >= kModifierCount) return kOff;
    return modifiers_[size_t(index)] = state;
}

std::string ToolbarHandler::getModifierTitleForIndex(int index) const {
    return index >= 0 && index < kModifierCount ? modifierTitles_[size_t(index)] : "";
}

bool ToolbarHandler::isAwaitingDoubleTap(int index) const {
    return index >= 0 && index < kModifierCount && modifiersIsAwaitingDoubleTap_[size_t(index)];
}

// Locks a modifier in one step, without a double tap. From one-shot or locked it goes to off and
// releases the key.
void ToolbarHandler::toggleModifierStickyOnOff(int index) {
    if (index < 0 || index >= kModifierCount) return;
    if (modifiers_[size_t(index)] == kOff) {
        sendModifierKey(index, true);
        modifiers_[size_t(index)] = kLocked;
        // sendModifierKey has already redrawn the button, but with the state still off; this
        // second redraw shows the lock.
        updateState(index);
    } else {
        toggleModifierOnOff(index);
    }
}

void ToolbarHandler::toggleModifierOnOff(int index) {
    if (index < 0 || index >= kModifierCount) return;
    int old = modifiers_[size_t(index)];
    // The state changes before the key is sent, because sendModifierKey redraws the button from
    // it.
    modifiers_[size_t(index)] = old == kOff ? kOneShot : kOff;
    sendModifierKey(index, old == kOff);
}

void ToolbarHandler::sendModifierKey(int index, bool on) {
    keyboardHandler_.sendKey(getModifierTitleForIndex(index), on ? kKeyPressDown : kKeyPressUp);
    updateState(index);
}

// Releases the modifiers meant for a single use; locked ones stay down. Each is set to off before
// its key goes up, so the redraw sees the new state.
void ToolbarHandler::clearNonStickyModifiers() {
    for (int i = 0; i < totalModifierCount_; ++i)
        if (modifiers_[size_t(i)] == kOneShot) {
            modifiers_[size_t(i)] = kOff;
            sendModifierKey(i, false);
        }
}

// Handles a tap on a modifier. From off, the first tap sends key down and gives one-shot; a second
// tap within the window locks it without sending again. From locked, one tap sends key up and
// turns it off. The first tap acts at once and does not wait to see whether a second follows.
void ToolbarHandler::toggleModifier(int index) {
    if (index < 0 || index >= kModifierCount) return;
    const size_t i = size_t(index);
    // Each tap ends the previous tap's window timer.
    if (modifierTimers_[i]) modifierTimers_[i]->invalidate();
    modifierTimers_[i].reset();
    int old = modifiers_[i];
    if (modifiersIsAwaitingDoubleTap_[i]) {
        // The second tap of a double tap.
        modifiersIsAwaitingDoubleTap_[i] = false;
        // The key was released after or by the first tap, so locking it now has to press it again.
        if (old == kOff) {
            modifiers_[i] = kLocked;
            keyboardHandler_.sendKey(getModifierTitleForIndex(index), kKeyPressDown);
        } else if (old == kOneShot) {
            modifiers_[i] = kLocked;  // the key is down already
        } else {
            // Reached when the modifier was locked by another call between the two taps; the
            // second tap then releases it.
            modifiers_[i] = kOff;
            keyboardHandler_.sendKey(getModifierTitleForIndex(index), kKeyPressUp);
        }
    } else {
        modifiersIsAwaitingDoubleTap_[i] = true;
        modifiers_[i] = old == kOff ? kOneShot : kOff;
        keyboardHandler_.sendKey(getModifierTitleForIndex(index), old == kOff ? kKeyPressDown : kKeyPressUp);
        std::weak_ptr<int> alive = alive_;
        // The timer is compared with the stored one, so a timer that a later tap has replaced
        // cannot close the new window.
        modifierTimers_[i] = RunLoop::main().addTimer(kDoubleTapWindow, false, [this, alive, index](Timer& t) {
            if (alive.lock() && &t == modifierTimers_[size_t(index)].get()) modifierTimerExpired(index);
        });
    }
    updateState(index);
}

// Ends the double-tap window and leaves the modifier itself as it is, so a one-shot key stays
// down.
void ToolbarHandler::modifierTimerExpired(int index) {
    modifiersIsAwaitingDoubleTap_[size_t(index)] = false;
    modifierTimers_[size_t(index)].reset();
}

// Finds the index by comparing addresses; a sender outside the modifier row changes nothing.
void ToolbarHandler::modbarButtonPressed(HighlightButton& sender) {
    for (int i = 0; i < kModifierCount; ++i)
        if (modifierButtons_[size_t(i)].get() == &sender) toggleModifier(i);
}

// Does nothing while the button has not been built, so the modifier state can change before
// initModbarView has run.
void ToolbarHandler::updateState(int index) {
    if (index >= 0 && index < kModifierCount && modifierButtons_[size_t(index)]) modifierButtons_[size_t(index)]->updateState();
}

void ToolbarHandler::updateButtonStates() {
    for (int i = 0; i < totalModifierCount_; ++i) updateState(i);
}

void ToolbarHandler::updatePanelHighlights() {
    if (keyboardButton_) keyboardButton_->updateHighlight();
    if (remoteButton_) remoteButton_->updateHighlight();
}

// ---------------------------------------------------------------- the toolbar

void ToolbarHandler::initToolbar(View& sessionView) {
    // A plain pointer is kept, so the session view has to stay alive for as long as the handler
    // uses it.
    sessionView_ = &sessionView;
    toolbar_ = std::make_shared<Toolbar>();
    toolbar_->setBarStyle(BarStyle::Black);
    toolbar_->setTranslucent(false);
    toolbar_->setTintColor(Color::black());
    toolbar_->setClipsToBounds(false);
    multiMonitorIconEnabled_ = false;

    auto iconButton = [](const std::shared_ptr<Button>& b, const char* image, double w, double h) {
        b->setImage(Image::named(image));
        b->setFrame(Rect(0, 0, w, h));
        b->setAutoresizingMask(kAutoresizingFlexibleHeight);
        b->setShowsTouchWhenHighlighted(true);
    };
    std::weak_ptr<int> alive = alive_;
    closeButton_ = Button::make(ButtonType::Custom);
    iconButton(closeButton_, "close2.png", 29, 49);
    // Close and options act when the finger lifts inside the button, so sliding off cancels them.
    // The other three act on touch down.
    closeButton_->addTarget(kControlEventTouchUpInside, [this, alive](Control&, unsigned) {
        if (alive.lock()) promptCloseConfirmation();
    });
    // Made without a handler, so updateState returns at once for this button; its highlight is
    // driven through setNeedsHighlight and updateHighlight.
    optionsButton_ = std::make_shared<HighlightButton>();
    iconButton(optionsButton_, "options2.png", 49, 49);
    optionsButton_->addTarget(kControlEventTouchUpInside, [this, alive](Control&, unsigned) {
        if (alive.lock()) showOptions();
    });
    modButton_ = std::make_shared<ModbarButton>(this);
    iconButton(modButton_, "modifier2.png", 49, 49);
    modButton_->addTarget(kControlEventTouchDown, [this, alive](Control&, unsigned) {
        if (alive.lock()) toggleModbarView();
    });
    remoteButton_ = std::make_shared<HighlightButton>();
    iconButton(remoteButton_, "remote2.png", 49, 49);
    remoteButton_->addTarget(kControlEventTouchDown, [this, alive](Control&, unsigned) {
        // The callback is looked up at the time of the tap, so it can be set after the toolbar has
        // been built.
        if (alive.lock() && toggleRemote_) toggleRemote_();
    });
    keyboardButton_ = std::make_shared<HighlightButton>();
    iconButton(keyboardButton_, "keyboard2.png", 49, 49);
    keyboardButton_->addTarget(kControlEventTouchDown, [this, alive](Control&, unsigned) {
        if (alive.lock() && toggleKeyboard_) toggleKeyboard_();
    });
    closeItem_ = std::make_shared<BarButtonItem>(closeButton_);
    optionsItem_ = std::make_shared<BarButtonItem>(optionsButton_);
    modbarItem_ = std::make_shared<BarButtonItem>(modButton_);
    remoteItem_ = std::make_shared<BarButtonItem>(remoteButton_);
    keyboardItem_ = std::make_shared<BarButtonItem>(keyboardButton_);

    // The order matters to addMultiMonitorIcon and removeMultiMonitorIcon, which work at position
    // 4, where modbarItem_ stands here. One flexible space object is shared by all the gaps.
    tabbarItems_ = {closeItem_, flexItem_, optionsItem_, flexItem_, modbarItem_, flexItem_, remoteItem_, flexItem_, keyboardItem_};
    // Close is left enabled, so the session can be left before enableToolbarItems has run.
    for (auto& item : {optionsItem_, remoteItem_, modbarItem_, keyboardItem_}) item->setEnabled(false);

    sessionView.addSubview(toolbar_);
    // Sizing to fit supplies the bar's height, which the frame below keeps while taking its width
    // from the session view.
    toolbar_->sizeToFit();
    Rect b = sessionView.bounds();
    toolbar_->setFrame(Rect(b.minX(), 0, b.width(), toolbar_->frame().height()));
    toolbar_->setAutoresizesSubviews(true);
    // A resized window widens the bar; its height stays that of a bar.
    toolbar_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleBottomMargin);
    toolbar_->setItems(tabbarItems_);
}

void ToolbarHandler::enableToolbarItems() {
    if (!toolbar_) return;
    // Missing server info counts as controls being enabled. The result is not updated by itself:
    // call this again after the server info or the toggle callbacks change.
    bool controls = !cc_.serverInfo() || cc_.serverInfo()->controlsEnabled();
    const auto& services = settingsServices();
    // An item whose screen or panel this build lacks stays disabled rather than do nothing.
    optionsItem_->setEnabled(bool(services.sessionOptions));
    remoteItem_->setEnabled(controls && bool(toggleRemote_));
    modbarItem_->setEnabled(controls);
    keyboardItem_->setEnabled(controls && bool(toggleKeyboard_));
    if (multiMonitorItem_) multiMonitorItem_->setEnabled(controls && bool(services.displayChooser));
}

void ToolbarHandler::addMultiMonitorIcon() {
    if (multiMonitorIconEnabled_ || !toolbar_) return;
    multiMonitorIconEnabled_ = true;
    multiMonitorButton_ = std::make_shared<HighlightButton>();
    multiMonitorButton_->setImage(Image::named("multi-monitor.png"));
    multiMonitorButton_->setFrame(Rect(0, 0, 49, 40));
    multiMonitorButton_->setAutoresizingMask(kAutoresizingFlexibleHeight);
    multiMonitorButton_->setShowsTouchWhenHighlighted(true);
    std::weak_ptr<int> alive = alive_;
    multiMonitorButton_->addTarget(kControlEventTouchDown, [this, alive](Control&, unsigned) {
        if (alive.lock()) showMultiMonitorOptions();
    });
    multiMonitorItem_ = std::make_shared<BarButtonItem>(multiMonitorButton_);
    multiMonitorItem_->setEnabled(false);
    auto items = toolbar_->items();
    // Position 4 follows close, space, options, space, so the new item lands between options and
    // the modifier item. The minimum keeps the insertion inside a shorter list.
    size_t at = std::min<size_t>(4, items.size());
    items.insert(items.begin() + long(at), multiMonitorItem_);
    // The item brings its own space after it, and removal takes out both.
    items.insert(items.begin() + long(at + 1), flexItem_);
    toolbar_->setItems(items);
    bool controls = !cc_.serverInfo() || cc_.serverInfo()->controlsEnabled();
    // An enabled neighbour shows that enableToolbarItems has already run; before that the new item
    // stays disabled like the rest.
    if (optionsItem_->isEnabled() || modbarItem_->isEnabled())
        multiMonitorItem_->setEnabled(controls && bool(settingsServices().displayChooser));
}

void ToolbarHandler::removeMultiMonitorIcon() {
    if (!multiMonitorIconEnabled_ || !toolbar_) return;
    multiMonitorIconEnabled_ = false;
    auto items = toolbar_->items();
    // Erasing shifts the list left, so position 4 is used twice: first for the item, then for its
    // space. Nothing else may be inserted at or before that position while the icon is shown.
    for (int k = 0; k < 2 && items.size() > 4; ++k) items.erase(items.begin() + 4);
    toolbar_->setItems(items);
    multiMonitorItem_.reset();
    multiMonitorButton_.reset();
}

// ---------------------------------------------------------------- the modifier bar

void ToolbarHandler::initModbarView() {
    // The titles are settled before the buttons are created, since each button copies its title in
    // the constructor.
    bool mac = computerType() == 0;
    modifierTitles_ = {"Shift", "Ctrl", mac ? "Cmd" : "Alt", mac ? "Opt" : "Win"};
    totalModifierCount_ = kModifierCount;
    // The first button stands for the whole row, so a repeated call does not add a second set of
    // views.
    if (sessionView_ && toolbar_ && !modifierButtons_[0]) {
        double W = sessionView_->bounds().width();
        for (int i = 0; i < kModifierCount; ++i) {
            auto b = std::make_shared<HighlightButton>(this, i);
            Rect f = b->frame();
            b->setFrame(Rect(f.x(), toolbar_->frame().maxY() + 10, f.width(), f.height()));
            // The row is built invisible; toggleModbarView fades it in.
            b->setAlpha(0);
            sessionView_->addSubview(b);
            // Places each centre in the middle of an equal share of the width: with W at 800 and
            // four keys, at 100, 300, 500 and 700.
            b->setCenter(Point((2 * i + 1) * W / (2.0 * kModifierCount), b->center().y));
            // Spread across the width, kept just under the toolbar whatever the height.
            b->setAutoresizingMask(kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleRightMargin |
                                   kAutoresizingFlexibleBottomMargin);
            modifierButtons_[size_t(i)] = b;
        }
    }
    enableToolbarItems();
}

// Runs on touch down. The visible flag changes before the highlight is set, and ModbarButton reads
// it again when the touch ends.
void ToolbarHandler::toggleModbarView() {
    isModbarVisible_ = !isModbarVisible_;
    if (modButton_) {
        modButton_->setHighlighted(isModbarVisible_);
        modButton_->setShowsTouchWhenHighlighted(isModbarVisible_);
    }
    bool shown = isModbarVisible_;
    // The buttons are copied as shared pointers, so the animation block holds them itself and does
    // not reach back into the handler.
    auto buttons = modifierButtons_;
    int count = totalModifierCount_;
    // Hiding the bar keeps the modifiers as they are.
    View::animate(0.2, [buttons, count, shown] {
        for (int i = 0; i < count; ++i)
            if (buttons[size_t(i)]) buttons[size_t(i)]->setAlpha(shown ? 1 : 0);
    });
}

// ---------------------------------------------------------------- close

void ToolbarHandler::promptCloseConfirmation() {
    // If no confirmation is wanted the session closes at once, without a sheet.
    if (!ServerManager::sharedManager().doConfirmDisconnection()) {
        done();
        return;
    }
    // The sheet is kept as a member so that the click handler can recognise it by address.
    closeSheet_ = ActionSheet::make("", this, L("Cancel"), L("CLOSE_CONNECTION"));
    closeSheet_->showInView(sessionView_);
}

// Cancelling, or a click from any other sheet, leaves the session running.
void ToolbarHandler::alertViewClickedButton(AlertView& sheet, int index) {
    if (&sheet == closeSheet_.get() && index == sheet.destructiveButtonIndex()) done();
}

void ToolbarHandler::done() {
    auto* v = dynamic_cast<VNCView*>(sessionView_);
    // The scroll view stops observing notifications now, ahead of the deferred close.
    if (v && v->scrollView()) NotificationCenter::defaultCenter().removeObserver(v->scrollView().get());
    // The session (and this handler with it) ends on the next turn, once the button that
    // asked for it has finished.
    ConnectionController* cc = &cc_;
    // The block captures the controller and not this handler, so it does not depend on the handler
    // still being there when it runs.
    RunLoop::main().perform([cc] { cc->hideScreenView(); });
}

// ---------------------------------------------------------------- screens over the session

void ToolbarHandler::presentOver(const std::shared_ptr<ViewController>& screen, bool help) {
    if (!screen) return;
    // The keyboard goes before the flag is set: while the options flag is on, the scroll view
    // ignores changes of the keyboard band.
    if (hideKeyboard_) hideKeyboard_();
    if (help)
        cc_.setIsShowingHelpView(true);
    else
        cc_.setIsShowingOptionsView(true);
    auto nav = std::make_shared<NavigationController>(screen);
    cc_.presentViewController(nav, true);
}

// Does nothing without a factory for the screen or without server info. The button stays lit from
// here until doneWasClickedOnAdvancedOptions.
void ToolbarHandler::showOptions() {
    const auto& make = settingsServices().sessionOptions;
    if (!make || !cc_.serverInfo()) return;
    // Touch tracking no longer decides the highlight, so lifting the finger cannot switch it off
    // while the screen is open.
    optionsButton_->setShowSystemHighlight(false);
    svac_ = make(cc_.serverInfo(), this);
    if (!svac_) return;
    presentOver(svac_, false);
    // The bar is styled after presenting, and skipped if the presented controller is not a
    // navigation controller.
    if (auto* nav = dynamic_cast<NavigationController*>(cc_.presentedViewController())) {
        nav->navigationBar().setTranslucent(false);
        nav->navigationBar().setBarTintColor(Color::black());
        nav->navigationBar().setTitleTextColor(Color(0, 1, 0));
    }
    optionsButton_->setNeedsHighlight(true);
    optionsButton_->updateHighlight();
}

void ToolbarHandler::showMultiMonitorOptions() {
    const auto& make = settingsServices().displayChooser;
    if (!make || !multiMonitorButton_) return;
    multiMonitorButton_->setShowSystemHighlight(false);
    svmmc_ = make(this);
    if (!svmmc_) return;
    // Display choice shares the options flag, so keyboard band changes are ignored under this
    // screen too.
    presentOver(svmmc_, false);
    if (auto* nav = dynamic_cast<NavigationController*>(cc_.presentedViewController())) {
        nav->navigationBar().setTranslucent(false);
        nav->navigationBar().setBarTintColor(Color(245 / 255.0, 245 / 255.0, 245 / 255.0));
        // A dark title: white would not show on the light grey bar.
        nav->navigationBar().setTitleTextColor(Color::black());
    }
    multiMonitorButton_->setNeedsHighlight(true);
    multiMonitorButton_->updateHighlight();
}

void ToolbarHandler::showGestureHints() {
    const auto& make = settingsServices().gestureHints;
    if (!make) return;
    hcc_ = make(this);
    if (!hcc_) return;
    // Help sets its own flag, and no toolbar button is lit for it.
    presentOver(hcc_, true);
    if (auto* nav = dynamic_cast<NavigationController*>(cc_.presentedViewController())) {
        nav->navigationBar().setTranslucent(false);
        nav->navigationBar().setBarTintColor(Color::black());
        nav->navigationBar().setTitleTextColor(Color::whiteColor());
    }
}

// Does nothing while the server info has no screen view. The full-update mark is set first, so
// that it is in place when the delayed update is requested.
void ToolbarHandler::requestFullUpdateIfShown() {
    if (!cc_.serverInfo() || !cc_.serverInfo()->screenView()) return;
    auto* v = dynamic_cast<VNCView*>(sessionView_);
    if (v && v->scrollView()) v->scrollView()->setFullUpdateNeeded(true);
    cc_.requestDelayedUpdate();
}

void ToolbarHandler::doneWasClickedOnAdvancedOptions() {
    auto* v = dynamic_cast<VNCView*>(sessionView_);
    // Changed settings are applied to the scroll view before the full update is requested, so the
    // request follows the new setup.
    if (v && v->scrollView()) v->scrollView()->handleUpdatedServerInfo();
    requestFullUpdateIfShown();
    if (optionsButton_) {
        optionsButton_->setShowSystemHighlight(true);
        optionsButton_->setNeedsHighlight(false);
        optionsButton_->updateHighlight();
    }
}

// Closes the options state first, which unlights the button. The hints follow a second later, and
// are dropped if the handler has gone by then.
void ToolbarHandler::showGestureHintsFromAdvancedOptions() {
    doneWasClickedOnAdvancedOptions();
    std::weak_ptr<int> alive = alive_;
    RunLoop::main().addTimer(1.0, false, [this, alive](Timer&) {
        if (alive.lock()) showGestureHints();
    });
}

void ToolbarHandler::doneWasClickedOnHelpControls() { requestFullUpdateIfShown(); }

// The highlight is restored for each outcome, including an unchanged choice, which leaves the
// current display selected.
void ToolbarHandler::didSelectMonitor(const DisplayChoice& choice) {
    requestFullUpdateIfShown();
    if (multiMonitorButton_) {
        multiMonitorButton_->setShowSystemHighlight(true);
        multiMonitorButton_->setNeedsHighlight(false);
        multiMonitorButton_->updateHighlight();
    }
    switch (choice.kind) {
        case DisplayChoice::Kind::Display: cc_.selectMonitor(false, choice.monitorId); break;
        // When all displays are chosen no single id applies, so -1 is passed with the flag.
        case DisplayChoice::Kind::AllDisplays: cc_.selectMonitor(true, -1); break;
        case DisplayChoice::Kind::Unchanged: break;
    }
}

}  // namespace ql
