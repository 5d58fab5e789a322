/*
 * Runs the view of one remote session from the loading image to the teardown. initView puts up the
 * progress and makes the keyboard, toolbar and keypad handlers, createScrollView adds the picture
 * and a separate touch layer, and showView fades the picture in and connects the handlers to it.
 * The picture lies in this view or in a window on an external display, while the touch layer stays
 * on the device. Questions and errors are alerts whose callbacks let the connection go on or end
 * the session. teardown sets tornDown_ once, and work put off to a later turn tests it.
 */
#include "screen/VNCView.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/Application.h"
#include "platform/ui/Controls.h"
#include "screen/ExternalScreenManager.h"
#include "screen/KeyboardHandler.h"
#include "screen/LanguageManager.h"
#include "screen/RemoteHandler.h"
#include "screen/ToolbarHandler.h"
#include "session/ConnectionController.h"
#include "session/SessionServices.h"

namespace ql {

// ---------------------------------------------------------------- touch layer

void TouchScrollView::touchesBegan(const TouchSet& t, Event* e) {
    // The layer has no touch logic of its own: it passes events to the delegate, which
    // createScrollView sets to the picture. This is how touches on the device reach a picture
    // shown on another display. Without a delegate a touch is dropped.
    if (delegate_) delegate_->touchesBegan(t, e);
}
void TouchScrollView::touchesMoved(const TouchSet& t, Event* e) {
    if (delegate_) delegate_->touchesMoved(t, e);
}
void TouchScrollView::touchesEnded(const TouchSet& t, Event* e) {
    if (delegate_) delegate_->touchesEnded(t, e);
}
void TouchScrollView::touchesCancelled(const TouchSet& t, Event* e) {
    if (delegate_) delegate_->touchesCancelled(t, e);
}
bool TouchScrollView::mouseEvent(const MouseEvent& e) {
    // The observer hears of moves before the delegate and whatever the delegate answers, so the
    // full-screen bar can follow the pointer even when the picture does not use the event.
    if (pointerObserver_ && e.type == MouseEvent::Moved) pointerObserver_(e.location);
    // (The surface turns the layer's coordinates into its own.)
    return delegate_ && delegate_->mouseEventInTouchSpace(e);
}

// ---------------------------------------------------------------- creation

void VNCView::registerFactory() {
    // The session code asks for its screen and its RDP keyboard layouts through these two hooks
    // and so need not know VNCView or LanguageManager. Until this has run, neither hook leads
    // here.
    setSessionScreenFactory([](const Rect& frame, ConnectionController& cc) -> std::shared_ptr<SessionScreen> {
        return std::make_shared<VNCView>(frame, cc);
    });
    setRdpKeyboardLayoutProvider(
        [](const std::string& layoutId) { return LanguageManager::getRDPKeyboardLayoutForMappingID(layoutId); });
}

VNCView::VNCView(const Rect& frame, ConnectionController& cc) : View(frame), cc_(cc) {
    setAutoresizesSubviews(true);
    setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    connectionText_.clear();
    // There is no label yet, so this only stores the text of state 0; initView puts it into the
    // label it makes.
    connectionStateUpdated(0);
    setClipsToBounds(true);
    isShowingStatusBar_ = true;
    // statusBarSwitchedOff_ makes toggleStatusBar leave the status bar alone, which would
    // otherwise bring it back at the end of full screen. isShowingStatusBar_ stays true, because
    // the toolbar is still shown.
    if (cc_.serverInfo() && !cc_.serverInfo()->showStatusBarOnConnect()) {
        Application::shared().setStatusBarHidden(true, false);
        statusBarSwitchedOff_ = true;
    }
    sendSessionReport("start");
}

VNCView::~VNCView() {
    // For a view that was never torn down this does the closing work of teardown. After a
    // teardown, countedSession_ and reportedEnd_ keep the session from being counted out or
    // reported a second time.
    if (countedSession_) ExternalScreenManager::sharedExternalScreenManager().sessionDidEnd();
    removeKeyboardObservers();
    NotificationCenter::defaultCenter().removeObserver(this);
    sendSessionReport("end");
}

void VNCView::sendSessionReport(const char* type) {
    // Both teardown and the destructor ask for the end report, and only the first request gets
    // through. The mark is set even when there is no hook to send with.
    if (std::string(type) == "end") {
        if (reportedEnd_) return;
        reportedEnd_ = true;
    }
    const auto& hooks = sessionAppHooks();
    if (!hooks.sendUsageUpdate) return;
    char when[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the local time cannot be had, the buffer keeps its empty string and the report goes out
    // without a time.
    if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%m/%d/%Y %H:%M:%S", &local);
    Value::Dict connection{{"type", Value(std::string(type))}, {"time", Value(std::string(when))}};
    Value::Dict report{{"connections", Value(connection)},
                       {"serverName", Value(cc_.serverInfo() ? cc_.serverInfo()->name() : std::string())}};
    hooks.sendUsageUpdate(Value(report), "connections");
}

// Only the display that carries this session's window matters. Another display going away, or a
// notice that comes after the teardown, changes nothing.
void VNCView::externalScreenDidDisconnect(const std::shared_ptr<Screen>& screen) {
    // (By now the window itself has been moved to the main screen.)
    if (!scrollViewWindow_ || tornDown_ || screen != externalScreen_.lock()) return;
    // The picture comes back to the device, where the session goes on: the loading image
    // (while it is still up) and the screen surface move into this view, below the touch
    // layer, as if no display had been connected.
    auto window = scrollViewWindow_;
    // With the member cleared, a later createScrollView puts the picture into this view and
    // teardown has no window to fade. The local reference keeps the window alive until its
    // children have been moved out and it is hidden.
    scrollViewWindow_.reset();
    externalScreen_.reset();
    Rect mb = getMainBounds();
    if (loadingImage_ && loadingImage_->superview() == window.get()) {
        loadingImage_->removeFromSuperview();
        loadingImage_->setCenter(Point(mb.midX(), mb.midY()));
        insertSubview(loadingImage_, 0);
    }
    // Inserted at index 0 after the loading image, the picture ends up beneath it, as
    // createScrollView would have placed it. resetView comes last, when the picture already has
    // the device's frame.
    if (scrollView_ && scrollView_->superview() == window.get()) {
        scrollView_->removeFromSuperview();
        scrollView_->setFrame(mb);
        insertSubview(scrollView_, 0);
        scrollView_->resetView();
    }
    window->setHidden(true);
}

void VNCView::initView() {
    Application::shared().setStatusBarStyle(1);
    // From now until the teardown a display that connects is an external display.
    if (!countedSession_) {
        // Start and end must balance in the shared manager. The flag is set together with the
        // start and cleared by teardown with the end, so a second initView does not count the
        // session twice.
        countedSession_ = true;
        ExternalScreenManager::sharedExternalScreenManager().sessionWillStart();
    }
    shownFatalError_ = false;
    // This has to come before the layout below: the toolbar handler builds the toolbar into this
    // view at once, and getMainBounds then leaves out its height when the loading image is
    // centred.
    installKeyboardObservers();
    loadingImage_ = std::make_shared<View>(Rect(0, 0, 360, 120));
    loadingImage_->setUserInteractionEnabled(false);
    spinner_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorStyle::WhiteLarge);
    spinner_->sizeToFit();
    spinner_->setCenter(Point(180, 30));
    loadingImage_->addSubview(spinner_);
    spinner_->startAnimating();
    loadingLabel_ = std::make_shared<Label>(Rect(0, 60, 360, 60));
    loadingLabel_->setTextAlignment(TextAlignment::Center);
    loadingLabel_->setTextColor(Color::whiteColor());
    loadingLabel_->setFont(Font::boldSystemFont(20));
    loadingLabel_->setNumberOfLines(2);
    loadingLabel_->setText(connectionText_);
    loadingImage_->addSubview(loadingLabel_);

    auto& esm = ExternalScreenManager::sharedExternalScreenManager();
    // The window takes the display's own bounds, not the device's. With bounds of 1920 by 1080 at
    // the origin, the loading image is centred at 960, 540.
    if (esm.isExternalScreenConnected()) {
        Rect eb = esm.connectedScreenBounds();
        scrollViewWindow_ = std::make_shared<Window>(eb);
        scrollViewWindow_->setScreen(esm.connectedScreen());
        externalScreen_ = esm.connectedScreen();
        scrollViewWindow_->setBackgroundColor(Color::black());
        scrollViewWindow_->setHidden(false);
        esm.setIsReady(true);
        loadingImage_->setCenter(Point(eb.midX(), eb.midY()));
        loadingImage_->setAlpha(0);
        scrollViewWindow_->addSubview(loadingImage_);
        auto img = loadingImage_;
        View::animate(0.5, [img] { img->setAlpha(1); });
        std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
        // Registered under this view, like the two observers further down, so that one
        // removeObserver(this) takes them all away. The weak reference keeps the registration from
        // holding the view alive.
        NotificationCenter::defaultCenter().addObserver(this, kScreenDidDisconnectNotification, [weak](const Notification& n) {
            if (auto v = weak.lock()) v->externalScreenDidDisconnect(n.objectAs<std::shared_ptr<Screen>>());
        });
    } else {
        Rect mb = getMainBounds();
        loadingImage_->setCenter(Point(mb.midX(), mb.midY()));
        loadingImage_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleRightMargin |
                                           kAutoresizingFlexibleTopMargin | kAutoresizingFlexibleBottomMargin);
        insertSubview(loadingImage_, 0);
    }
    scheduleDisconnectSheet();
    std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
    // The desktop window's full screen (F11, the window manager) is the session's too.
    NotificationCenter::defaultCenter().addObserver(this, kWindowFullScreenDidChangeNotification, [weak](const Notification& n) {
        if (auto v = weak.lock()) v->setStatusBarHidden(n.objectAs<bool>());
    });
    // A resize across the line between a phone's width and a tablet's: the keypad of the
    // other kind.
    NotificationCenter::defaultCenter().addObserver(this, kUserInterfaceIdiomDidChangeNotification, [weak](const Notification&) {
        if (auto v = weak.lock(); v && !v->tornDown_ && v->remoteHandler_) v->remoteHandler_->rebuildForIdiom();
    });
    becomeFirstResponder();
}

void VNCView::createScrollView() {
    // A second call keeps the picture that is already there, and a torn-down view makes none.
    if (tornDown_ || scrollView_) return;
    auto fb = cc_.frameBufferRef();
    auto& esm = ExternalScreenManager::sharedExternalScreenManager();
    if (scrollViewWindow_) {
        scrollView_ = std::make_shared<screen::ScrollView>(esm.connectedScreenBounds(), this, &cc_, fb);
        // The picture goes under the loading image, so that the progress stays visible until the
        // fade. If the image has already gone, there is nothing to stay below and the picture is
        // simply added.
        if (loadingImage_ && loadingImage_->superview() == scrollViewWindow_.get())
            scrollViewWindow_->insertSubviewBelow(scrollView_, loadingImage_.get());
        else
            scrollViewWindow_->addSubview(scrollView_);
    } else {
        scrollView_ = std::make_shared<screen::ScrollView>(getMainBounds(), this, &cc_, fb);
        insertSubview(scrollView_, 0);
    }
    // The touch layer takes the device's area even when the picture is on an external display. The
    // picture is therefore told which layer its events come from, since their coordinates belong
    // to that layer and not to its own frame.
    touchScrollView_ = std::make_shared<TouchScrollView>(getMainBounds());
    touchScrollView_->setDelegate(scrollView_.get());
    scrollView_->setTouchSpace(touchScrollView_.get());
    touchScrollView_->setMultipleTouchEnabled(true);
    {
        std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
        TouchScrollView* layer = touchScrollView_.get();
        // The observer is stored in the layer itself, so the bare layer pointer cannot outlive it,
        // whereas a shared pointer would make the layer keep itself alive. The bar hears of moves
        // only in full screen, and in this view's coordinates.
        touchScrollView_->setPointerObserver([weak, layer](const Point& p) {
            auto v = weak.lock();
            if (v && !v->tornDown_ && !v->isShowingStatusBar_ && v->fullScreenBar_)
                v->fullScreenBar_->pointerMoved(layer->convertPointTo(p, v.get()));
        });
    }
    // (Its top stays under the toolbar, whose height a resize does not change.)
    touchScrollView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    addSubview(touchScrollView_);
    // The picture is built and can take updates while it is transparent; showView later brings its
    // alpha to 1.
    scrollView_->setAlpha(0);
    scrollView_->viewWillAppear();
}

std::shared_ptr<ScreenUpdateQueue> VNCView::updateQueue() const {
    // Null until createScrollView has run, so a caller must test the result.
    return scrollView_ ? scrollView_->updateQueue() : nullptr;
}

void VNCView::showView() {
    // Both the first full rectangle and the first update may ask for it: one fade.
    if (tornDown_ || showingView_) return;
    showingView_ = true;
    // The animation holds its own references to the image and the picture, because the members may
    // be reset before it ends. The view is held weakly, and the controller hears of the end of the
    // fade only if the view is still in use.
    auto img = loadingImage_;
    auto sv = scrollView_;
    std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
    View::animate(
        0.75,
        [img, sv] {
            if (img) {
                // With no earlier scaling, the 360 by 120 image grows to 2880 by 960 while it
                // fades out.
                img->setTransform(img->transform().scaled(8, 8));
                img->setAlpha(0);
            }
            if (sv) sv->setAlpha(1);
        },
        [weak](bool) {
            auto v = weak.lock();
            if (v && !v->tornDown_) v->cc_.quenloFadeDidStop();
        },
        0, AnimationCurve::EaseInOut, true);
    // The handlers are made by initView. Without them the fade still runs, but there is nothing to
    // connect, so the view itself takes the keyboard.
    if (!keyboardHandler_) {
        becomeFirstResponder();
        return;
    }
    // From now on the keyboard handler's hidden text views take the keyboard.
    KeyboardDisplayHooks hooks;
    // This view owns the keyboard handler that stores these hooks, so strong captures would keep
    // both alive for good. Once the view has gone, a hook gives a neutral answer: an empty
    // rectangle, a height of 0 or false.
    hooks.mainBounds = [weak] { auto v = weak.lock(); return v ? v->getMainBounds() : Rect(); };
    // The one hook that answers true when the view has gone, so that a late caller sees a session
    // that is ending and not one that is running.
    hooks.quitting = [weak] {
        auto v = weak.lock();
        return !v || v->tornDown_ || (v->scrollView_ && v->scrollView_->quitting());
    };
    hooks.hideRemote = [weak] {
        if (auto v = weak.lock(); v && v->remoteHandler_) v->remoteHandler_->hideRemote();
    };
    hooks.heightOfDisplayedElements = [weak] {
        auto v = weak.lock();
        return v && v->scrollView_ ? double(v->scrollView_->heightOfDisplayedElements(1)) : 0.0;
    };
    hooks.toolbarHeight = [weak] {
        auto v = weak.lock();
        // In full screen the toolbar is faded out but still has its frame, so the height must be
        // reported as 0 here and not read from the frame.
        if (!v || v->isStatusBarHidden() || !v->toolbarHandler_ || !v->toolbarHandler_->toolbar()) return 0.0;
        return v->toolbarHandler_->toolbar()->frame().height();
    };
    hooks.willShowOrHideKeyboardOrRemote = [weak] {
        if (auto v = weak.lock(); v && v->scrollView_) v->scrollView_->willShowOrHideKeyboardOrRemote();
    };
    hooks.isRotating = [weak] {
        auto v = weak.lock();
        return v && v->scrollView_ && v->scrollView_->isRotating();
    };
    hooks.keyboardButtonHighlight = [weak](bool on) {
        auto v = weak.lock();
        if (!v || !v->toolbarHandler_ || !v->toolbarHandler_->keyboardButton()) return;
        // The flag comes first, because updateHighlight draws the button from it. The remote
        // button's hook below keeps the same order.
        v->toolbarHandler_->keyboardButton()->setNeedsHighlight(on);
        v->toolbarHandler_->keyboardButton()->updateHighlight();
    };
    hooks.showTemporaryText = [weak](const std::string& t) {
        if (auto v = weak.lock()) v->showTemporaryText(t);
    };
    hooks.showTemporaryWarning = [weak](const std::string& t) {
        if (auto v = weak.lock()) v->showTemporaryWarning(t);
    };
    keyboardHandler_->setDisplayHooks(std::move(hooks));
    RemoteHandler::Hooks remoteHooks;
    remoteHooks.willShowOrHideKeyboardOrRemote = [weak] {
        if (auto v = weak.lock(); v && v->scrollView_) v->scrollView_->willShowOrHideKeyboardOrRemote();
    };
    remoteHooks.remoteButtonHighlight = [weak](bool on) {
        auto v = weak.lock();
        if (!v || !v->toolbarHandler_ || !v->toolbarHandler_->remoteButton()) return;
        v->toolbarHandler_->remoteButton()->setNeedsHighlight(on);
        v->toolbarHandler_->remoteButton()->updateHighlight();
    };
    remoteHandler_->setHooks(std::move(remoteHooks));
    // What the picture makes room for at the bottom.
    if (scrollView_) {
        KeyboardHandler* kh = keyboardHandler_.get();
        RemoteHandler* rh = remoteHandler_.get();
        screen::InputPanels panels;
        panels.keypadHeight = [rh] { return rh->visible() ? rh->getRemoteViewHeight() : 0.0; };
        // Only a docked keyboard takes room from the picture. A docked one 300 high counts as 300,
        // while a floating one of the same height counts as 0, and so does a hidden one.
        panels.keyboardHeight = [kh] { return kh->keyboardIsVisible() && kh->isDocked() ? kh->getKeyboardRectHeight() : 0.0; };
        panels.isTransitioning = [kh] { return kh->isTransitioningComposeText(); };
        panels.keyboardVisible = [kh] { return kh->visible(); };
        panels.setKeyboardHidden = [kh](bool hidden) { kh->setKeyboardHidden(hidden); };
        panels.clearDisplayedText = [kh] { kh->clearDisplayedText(); };
        scrollView_->setInputPanels(std::move(panels));
    }
    // The keypad and the text toolbar are built last, so that whatever their building sets off
    // already finds the hooks and panels in place.
    remoteHandler_->initializeButtonsAndView(*this);
    keyboardHandler_->initTextToolbar(*this);
}

void VNCView::removeLoadingImage() {
    if (spinner_) spinner_->stopAnimating();
    spinner_.reset();
    loadingLabel_.reset();
    // A second call ends here, and so does a call before initView has made the image.
    if (!loadingImage_) return;
    loadingImage_->removeFromSuperview();
    loadingImage_.reset();
}

void VNCView::teardown() {
    if (tornDown_) return;
    // Set before anything is taken down, so that a callback set off by the steps below finds the
    // view closed and does not start new work.
    tornDown_ = true;
    sendSessionReport("end");
    if (countedSession_) {
        countedSession_ = false;
        ExternalScreenManager::sharedExternalScreenManager().sessionDidEnd();
    }
    // A certificate question that is still open gets the answer no, so that the connection waiting
    // for it is not left without one.
    if (auto answer = std::move(certificateAnswer_)) answer(false);
    NotificationCenter::defaultCenter().removeObserver(this);
    // From here on zooming and the full-screen switch are refused, as both test the picture's
    // quitting mark.
    if (scrollView_) scrollView_->setQuitting(true);
    cancelDisconnectSheet();
    removeLoadingImage();
    if (scrollViewWindow_) {
        // The picture fades from the external display, then its window goes.
        auto sv = scrollView_;
        auto w = scrollViewWindow_;
        if (sv) {
            // The closures own the picture and the window, so the fade can finish even if this
            // view is freed first. The window is hidden only at the end, since hiding it at once
            // would cut the fade off.
            View::animate(0.75, [sv] { sv->setAlpha(0); },
                          [sv, w](bool) {
                              sv->removeFromSuperview();
                              w->setHidden(true);
                          });
        } else {
            w->setHidden(true);
        }
    }
    if (keyboardHandler_) {
        // Called directly, because the deferred release in installKeyboardObservers does nothing
        // once tornDown_ is set. It comes before the text views go and the key observer is
        // removed, after which no key release would be heard here.
        keyboardHandler_->releaseHardwareModifiers();
        keyboardHandler_->removeTextViews();
    }
    removeKeyboardObservers();
    if (isFirstResponder()) resignFirstResponder();
}

// ---------------------------------------------------------------- progress

namespace {
// Indexed by the connection state, from 0 for CHECKING_CONNECTIVITY to 4 for CONNECTED. The range
// test in connectionStateUpdated and the comparisons with 3 (loading) and 4 in this file rest on
// this order, so a new entry in the middle means changing them too.
const char* const kProgressKeys[] = {"CHECKING_CONNECTIVITY", "WAITING_FOR_CONNECTION", "AUTHENTICATING",
                                     "LOADING_SCREEN", "CONNECTED"};
}

void VNCView::connectionStateUpdated(int state) {
    // A negative state leaves state and text alone and only refreshes the progress. A state above
    // 4 has no entry in the table, so it is stored while the old text stays.
    if (state >= 0 && state <= 4) {
        connectionState_ = state;
        std::string text = L(kProgressKeys[state]);
        bool rdp = cc_.serverInfo() && cc_.serverInfo()->isRDP();
        // With percentConsumed_ at 42 the localized text is followed by "42 %". An RDP session
        // shows the text alone.
        if (state == 3 && !rdp) text = formatString("%@ %d %%", {text, std::to_string(percentConsumed_)});
        connectionText_ = text;
        if (loadingLabel_) loadingLabel_->setText(text);
    } else if (state > 4) {
        connectionState_ = state;
    }
    updateConnectionProgress();
}

void VNCView::waitingForAcceptance() {
    // From state 3 on the screen is being loaded, and a late notice would replace the percentage
    // with something stale. Before that the notice stays until the next state or progress text
    // takes its place.
    if (tornDown_ || connectionState_ >= 3) return;
    connectionText_ = L("WAITING_FOR_ACCEPTANCE");
    if (loadingLabel_) loadingLabel_->setText(connectionText_);
    updateConnectionProgress();
}

void VNCView::showProgressText(const std::string& text) {
    if (tornDown_ || connectionState_ >= 3) return;
    // An empty text brings back the state's own wording. The test above keeps the state below 3
    // and max lifts a negative one to 0, so the index lies between 0 and 2.
    connectionText_ = text.empty() ? L(kProgressKeys[std::max(connectionState_, 0)]) : text;
    if (loadingLabel_) loadingLabel_->setText(connectionText_);
    updateConnectionProgress();
}

void VNCView::updatePercentConsumed(int percent) {
    // The number must be stored first, because connectionStateUpdated(3) builds the text from it.
    // That call also moves the state to loading, which silences waitingForAcceptance and
    // showProgressText.
    percentConsumed_ = percent;
    connectionStateUpdated(3);
}

void VNCView::updateConnectionProgress() {
    if (connectionState_ == 4) {
        // Being connected is not enough to take down what is presented: the first full rectangle
        // must have been decoded as well. If state 4 comes earlier, a sheet that is up stays up
        // for now.
        if (cc_.presentedViewController() && cc_.firstFullRectDecoded()) cc_.dismissViewController(true);
        Application::shared().setNetworkActivityIndicatorVisible(false);
    } else if (cc_.presentedViewController() && sheet_) {
        sheet_->setTitle(connectionText_);
    }
}

void VNCView::scheduleDisconnectSheet() {
    std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
    // A connection that is ready within the second never shows the sheet. Nothing revokes this
    // call, so showDisconnectSheet tests every condition when its time comes.
    RunLoop::main().perform(
        [weak] {
            if (auto v = weak.lock()) v->showDisconnectSheet();
        },
        1.0);
}

void VNCView::pauseProgressForQuestion() {
    cancelDisconnectSheet();
    // Dismissing the sheet does not stop one that was scheduled less than a second ago, which
    // would come up over the question. This flag turns it away until resumeProgress sets it again.
    canShowDisconnectSheet_ = false;
    if (spinner_) spinner_->stopAnimating();
}

void VNCView::resumeProgress() {
    // After a fatal error the session is about to end, so the spinner must not start again behind
    // the alert and no new sheet may be scheduled.
    if (tornDown_ || shownFatalError_) return;
    if (spinner_) spinner_->startAnimating();
    canShowDisconnectSheet_ = true;
    scheduleDisconnectSheet();
}

void VNCView::showDisconnectSheet() {
    if (tornDown_ || !(cc_.connecting() || cc_.connected()) || connectionState_ == 4 || !canShowDisconnectSheet_) return;
    // The first screen is coming in (or already whole and about to fade in): a sheet now
    // would only flash over it. (A server that stops in the middle of it meets the
    // time-out; the toolbar's close works meanwhile.)
    if (percentConsumed_ >= 100 || cc_.screenIsComingIn()) return;
    if (cc_.presentedViewController()) return;
    sheet_ = AlertController::make(connectionText_, "", AlertControllerStyle::ActionSheet);
    sheet_->setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
    sheet_->popoverPresentationController().sourceView = this;
    // As a passthrough view the toolbar still takes taps while the sheet is up, so its close
    // button goes on working.
    if (toolbarHandler_ && toolbarHandler_->toolbar())
        sheet_->popoverPresentationController().passthroughViews = {toolbarHandler_->toolbar()};
    ConnectionController* cc = &cc_;
    sheet_->addAction(std::make_shared<AlertAction>(L("CANCEL"), AlertActionStyle::Default, [cc](AlertAction&) {
        // The session ends on the next turn, once the sheet has finished with itself.
        RunLoop::main().perform([cc] { cc->hideScreenView(); });
    }));
    cc_.presentViewController(sheet_, true);
}

void VNCView::cancelDisconnectSheet() {
    // This dismisses whatever the controller has presented, which need not be the disconnect
    // sheet.
    if (cc_.presentedViewController()) cc_.dismissViewController(true);
}

// ---------------------------------------------------------------- alerts

void VNCView::connectionErrorWithText(const std::string& text) { connectionErrorWithTitle(L("CONNECTION_ERROR"), text); }

void VNCView::connectionErrorWithTitle(const std::string& title, const std::string& text) {
    std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
    // The alert waits for a turn of the main loop and does not come up in the middle of the
    // caller's work. Several errors may queue up this way; showFatalAlert lets only the first
    // through.
    RunLoop::main().perform([weak, title, text] {
        if (auto v = weak.lock()) v->showFatalAlert(title, text);
    });
}

void VNCView::showFatalAlert(const std::string& title, const std::string& text) {
    if (shownFatalError_ || tornDown_) return;
    shownFatalError_ = true;
    cancelDisconnectSheet();
    canShowDisconnectSheet_ = false;
    hideProgress();
    std::string message = L(text);
    auto s = cc_.serverInfo();
    // For this server type a rejected server gets advice about encryption in place of the bare
    // error. The error text stays part of the message as its first argument, and with SSH enabled
    // the advice also names the kind of computer.
    if (cc_.invalidServer() && s && s->serverType() == 3) {
        message = s->sshEnabled()
                      ? formatString(L("MAKE_SURE_THAT_YOU_HAVE_ENABLED_ENCRYPTION_IN_QUENLO_CONNECT_ON_YOUR"),
                                     {message, ServerInfo::getFriendlyNameForComputerType(s->computerType())})
                      : formatString(L("ENABLE_ENCRYPTION_AND_TRY_AGAIN"), {message});
    }
    alert_ = AlertView::make(L(title), message, nullptr, L("OK"));
    alert_->setTag(400);
    ConnectionController* cc = &cc_;
    alert_->setCallback([cc](AlertView&, int) { RunLoop::main().perform([cc] { cc->hideScreenView(); }); });
    alert_->show();
}

void VNCView::hideProgress() {
    // An alert ends the session: the progress under it would only tell something stale
    // (and stick out from behind the alert).
    if (spinner_) spinner_->stopAnimating();
    // Spinner and label are hidden but kept, because state changes that still arrive write their
    // text to the label.
    if (spinner_) spinner_->setHidden(true);
    if (loadingLabel_) loadingLabel_->setHidden(true);
}

void VNCView::connectionErrorIncorrectPassword() {
    if (tornDown_) return;
    std::string title, message;
    auto s = cc_.serverInfo();
    // Without a record the type counts as 0, the VNC password; type 1 asks for the Mac account.
    // For type 0, leopard() decides whether the hint names the Screen Sharing settings or just the
    // VNC server.
    int type = s ? s->authenticationType() : 0;
    if (type == 0) {
        title = "Incorrect Password";
        message = formatString("Please make sure your VNC password matches what you set in %@.",
                               {cc_.leopard() ? "System Preferences > Screen Sharing > Computer Settings" : "your VNC server"});
    } else if (type == 1) {
        title = "Incorrect Password";
        message = "Please enter your Mac username and password";
    }
    cancelDisconnectSheet();
    canShowDisconnectSheet_ = false;
    hideProgress();
    shownFatalError_ = true;  // the session ends with this alert; later errors stay silent
    alert_ = AlertView::make(title, message, nullptr, L("OK"));
    alert_->setTag(402);
    ConnectionController* cc = &cc_;
    alert_->setCallback([cc](AlertView&, int) {
        RunLoop::main().perform([cc] {
            // Set before the screen is hidden, so that the controller already knows the reason
            // while it closes the session.
            cc->setIncorrectPassword(true);
            cc->hideScreenView();
        });
    });
    alert_->show();
}

void VNCView::connectionWarningSSHKeyChanged() {
    if (tornDown_) return;
    pauseProgressForQuestion();
    auto s = cc_.serverInfo();
    if (!s) return;
    std::string fingerprint = SSHTunnel::fingerprintText(s->sshNewFingerPrint());
    // An empty old fingerprint means that no key has been accepted for this record yet. The
    // question then merely presents the key, while a differing key brings the warning and a
    // destructive Accept button.
    bool firstSeen = ServerInfo::isEmptyKey(s->sshOldFingerPrint());
    std::string title, message;
    if (firstSeen) {
        title = "Server Identity";
        message = formatString("The computer's SSH fingerprint is %@.", {fingerprint});
    } else {
        title = L("SECURITY_WARNING");
        message = formatString(
            "The computer's fingerprint has changed, which could indicate a security breach.  The new fingerprint is %@.",
            {fingerprint});
    }
    // A key is taken only by choosing Accept itself: Reject, the safe answer, is the
    // default button (Return) and the cancel button (Escape).
    alert_ = AlertView::make(title, message, nullptr, L("Reject"), {L("Accept")});
    const int accept = 1;
    alert_->setSecurityQuestion(true);
    alert_->setPreferredButtonIndex(alert_->cancelButtonIndex());
    if (!firstSeen) alert_->setDestructiveButtonIndex(accept);
    alert_->setTag(401);
    ConnectionController* cc = &cc_;
    std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
    alert_->setCallback([cc, weak, firstSeen](AlertView&, int index) {
        RunLoop::main().perform([cc, weak, firstSeen, index] {
            auto s = cc->serverInfo();
            // A changed key of the hosted provider is never taken.
            bool take = index == accept && s && (firstSeen || s->computerType() != 5);
            // take is also false when the record has gone, so the lines below can use s without
            // another test.
            if (!take) {
                cc->hideScreenView();
                return;
            }
            // The new fingerprint becomes the known one and is saved before the connection goes
            // on, so the record no longer counts as first seen. The progress, paused for the
            // question, starts again last.
            s->setSshOldFingerPrint(s->sshNewFingerPrint());
            s->save();
            cc->acceptSSHHostKey();
            if (auto v = weak.lock()) v->resumeProgress();
        });
    });
    alert_->show();
}

// ---------------------------------------------------------------- screen changes

void VNCView::setCursorLocation(int x, int y) {
    // The loading image also serves as the sign that the picture is not revealed yet. Cursor
    // positions that arrive before it has gone are dropped here, not kept for later.
    if (scrollView_ && !loadingImage_) scrollView_->setCursorLocation(x, y);
}

void VNCView::resetView() {
    if (scrollView_) scrollView_->resetView();
}

Rect VNCView::getMainBounds() const {
    Rect b = bounds();
    auto tb = toolbarHandler_ ? toolbarHandler_->toolbar() : nullptr;
    // Only a fully opaque toolbar takes room. With bounds of 1024 by 768 and the toolbar's lower
    // edge at 44, the result starts at y 44 and is 724 high; with the toolbar faded out it is the
    // whole 768.
    if (tb && tb->alpha() == 1) {
        double top = float(tb->frame().maxY());
        return Rect(b.x(), b.y() + top, b.width(), b.height() - top);
    }
    return b;
}

void VNCView::layoutSubviews() {
    // A resized window: the keypad's keys take the new width.
    if (laidOutSize_ == bounds().size) return;
    // Stored before the work below, so that a further layout pass at the same size ends at the
    // test above and does not lay the keypad out again.
    laidOutSize_ = bounds().size;
    if (fullScreenBar_ && fullScreenBar_->isShown()) fullScreenBar_->placeIn(bounds());
    if (remoteHandler_ && !tornDown_) remoteHandler_->rotateRemoteToOrientation(int(Application::shared().statusBarOrientation()));
}

// Before the view is in a window, its own bounds stand in.
Rect VNCView::getWindowBounds() const { return window() ? window()->bounds() : bounds(); }

int VNCView::getMatrixSize() const {
    auto& esm = ExternalScreenManager::sharedExternalScreenManager();
    if (esm.isExternalScreenConnectedAndReady() && esm.connectedScreen()) {
        Size s = esm.connectedScreen()->currentMode().size;
        // Whole-number division: a longer side of 1920 gives 1920 / 512 = 3, plus 1 is 4, and 2048
        // gives 5. So 512 times the result is always more than the longer side, even when that is
        // an exact multiple.
        return int(std::max(s.width, s.height)) / 512 + 1;
    }
    return Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad ? 7 : 5;
}

// ---------------------------------------------------------------- keys

void VNCView::installKeyboardObservers() {
    // The keyboard handler comes first, because the toolbar and the keypad are built with a
    // reference to it. It learns of the toolbar afterwards through setToolbarHandler.
    keyboardHandler_ = std::make_unique<KeyboardHandler>(cc_);
    toolbarHandler_ = std::make_unique<ToolbarHandler>(cc_, *keyboardHandler_, this);
    keyboardHandler_->setToolbarHandler(toolbarHandler_.get());
    remoteHandler_ = std::make_unique<RemoteHandler>(cc_, *keyboardHandler_);
    KeyboardHandler* kh = keyboardHandler_.get();
    RemoteHandler* rh = remoteHandler_.get();
    // The keyboard handler and the toolbar get the same two toggles, so that both ways open and
    // close the same panels.
    keyboardHandler_->setToggleKeyboardAction([kh] { kh->toggleKeyboard(); });
    keyboardHandler_->setToggleRemoteAction([rh] { rh->toggleRemote(); });
    // The toolbar's keypad and keyboard buttons.
    toolbarHandler_->setToggleKeyboardAction([kh] { kh->toggleKeyboard(); });
    toolbarHandler_->setToggleRemoteAction([rh] { rh->toggleRemote(); });
    toolbarHandler_->setHideSoftKeyboardAction([kh] { kh->setKeyboardHidden(true); });
    // Raw key events of the hardware keyboard, while the session is connected, one
    // run-loop turn later (in order with the key commands and the text).
    std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
    Application::shared().setKeyEventObserver([weak](const KeyEvent& e) {
        auto v = weak.lock();
        if (!v || v->tornDown_ || !v->keyboardHandler_ || !v->cc_.connected()) return;
        // Looked up now and carried along in the record, because the event is only lent for the
        // length of this call while the handling comes a turn later. The view's state is tested
        // again then, as the session may have closed in between.
        bool command = Application::shared().keyCommandFor(e) != nullptr;
        HardwareKeyEventRecord r = HardwareKeyEventRecord::fromKeyEvent(e, command);
        RunLoop::main().perform([weak, r] {
            if (auto v = weak.lock(); v && !v->tornDown_ && v->keyboardHandler_) v->keyboardHandler_->handleHardwareKeyboardEvent(r);
        });
    });
    keyObserverInstalled_ = true;
    // A window that loses the keyboard never hears the releases: let go of the modifiers.
    // After the key events already queued, so that a modifier pressed just before is let go.
    resignObserver_ = NotificationCenter::defaultCenter().addObserver(kApplicationWillResignActiveNotification, [weak](const Notification&) {
        RunLoop::main().perform([weak] {
            if (auto v = weak.lock(); v && !v->tornDown_ && v->keyboardHandler_) v->keyboardHandler_->releaseHardwareModifiers();
        });
    });
}

void VNCView::removeKeyboardObservers() {
    // The observer sits in the shared application. The flag keeps the second call, from the
    // destructor after a teardown, from clearing an observer that another view has set since.
    if (keyObserverInstalled_) Application::shared().setKeyEventObserver(nullptr);
    keyObserverInstalled_ = false;
    if (resignObserver_) NotificationCenter::defaultCenter().removeObserver(resignObserver_);
    resignObserver_ = 0;
}

void VNCView::revealFinished() {
    // toolbarHandler_ needs no test of its own, as installKeyboardObservers makes it together with
    // the keyboard handler. The modifier bar is built only here, and until then the toolbar counts
    // no modifiers.
    if (tornDown_ || !keyboardHandler_) return;
    keyboardHandler_->postHandshakeInit();
    toolbarHandler_->initModbarView();
}

std::vector<KeyCommandRef> VNCView::keyCommands() {
    if (tornDown_ || !keyboardHandler_ || !cc_.connected()) return {};
    if (zoomCommands_.empty()) {
        // The desktop's zoom: Ctrl+Alt with =, - and 0 (taken here, never sent).
        std::weak_ptr<int> alive = alive_;
        // The commands are shared objects that can outlive the view. alive_ goes with the view, so
        // its lock must succeed before the captured this may be used.
        auto command = [this, alive](const char* input, std::function<void(VNCView&)> fn) {
            return std::make_shared<KeyCommand>(input, kKeyModifierControl | kKeyModifierAlternate, [this, alive, fn](KeyCommand&) {
                if (alive.lock() && !tornDown_) fn(*this);
            });
        };
        // The two factors undo each other: 1.25 times 0.8 is 1, so a step in followed by a step
        // out returns to the same scale unless a limit stops one of them.
        zoomCommands_ = {command("=", [](VNCView& v) { v.zoomBy(1.25); }), command("-", [](VNCView& v) { v.zoomBy(0.8); }),
                         command("0", [](VNCView& v) { v.zoomToFitAll(); })};
    }
    // A copy, so that the handler's commands are not added to the cached zoom commands again on
    // each call. The handler's list is fetched anew every time.
    std::vector<KeyCommandRef> all = zoomCommands_;
    const auto& handlers = keyboardHandler_->getKeyCommands();
    all.insert(all.end(), handlers.begin(), handlers.end());
    return all;
}

void VNCView::zoomBy(double factor) {
    if (!scrollView_ || scrollView_->quitting()) return;
    scrollView_->zoomAroundPointer(factor);
}

void VNCView::zoomToFitAll() {
    if (!scrollView_ || scrollView_->quitting()) return;
    scrollView_->zoomToFitAll();
}

// ---------------------------------------------------------------- the controller's calls

void VNCView::setMultiMonitorIconShown(bool shown) {
    if (!toolbarHandler_) return;
    if (shown)
        toolbarHandler_->addMultiMonitorIcon();
    else
        toolbarHandler_->removeMultiMonitorIcon();
}

void VNCView::willRotateToInterfaceOrientation(int orientation, double duration) {
    if (scrollView_) scrollView_->willRotateToInterfaceOrientation(orientation, duration);
}

void VNCView::willAnimateRotationToInterfaceOrientation(int orientation, double duration) {
    if (scrollView_) scrollView_->willAnimateRotationToInterfaceOrientation(orientation, duration);
    // A rotation can take the view across the height of 400 at which the modifier buttons change
    // to small fonts, so they are redrawn.
    if (toolbarHandler_) toolbarHandler_->updateButtonStates();
}

void VNCView::didRotateFromInterfaceOrientation(int, bool screenShown) {
    bool quitting = scrollView_ && scrollView_->quitting();
    // Only an image in this view has to follow the rotation; on an external display it is centred
    // in that display's bounds, which do not turn with the device.
    if (!screenShown && !quitting && loadingImage_ && loadingImage_->superview() == this) {
        Rect mb = getMainBounds();
        loadingImage_->setCenter(Point(mb.midX(), mb.midY()));
    }
    if (scrollView_) scrollView_->finishedRotating();
}

void VNCView::didReceiveMemoryWarning() {
    if (loadingImage_ && loadingImage_->superview() == this) removeLoadingImage();
}

// ---------------------------------------------------------------- full screen

void VNCView::setStatusBarHidden(bool hidden) {
    // The two values have opposite senses, so being equal means that a change is wanted: hidden
    // true while the bar is showing toggles, and hidden true in full screen does nothing. That
    // also ends the round when the window reports the full-screen change that the session itself
    // asked for.
    if (hidden == isShowingStatusBar_) toggleStatusBar();
}

void VNCView::toggleStatusBar() {
    // isShowingStatusBar_ still has its old value here: true means the bar is up now and has to
    // go. The call must therefore stay ahead of the flip below.
    if (!statusBarSwitchedOff_) Application::shared().setStatusBarHidden(isShowingStatusBar_, true);
    if (!scrollView_ || scrollView_->quitting() || !toolbarHandler_ || !toolbarHandler_->toolbar()) return;
    // A resize that came with the change (the window manager's full screen) is laid out
    // first: the zoom state saved is that of the picture as it is now.
    layoutIfNeeded();
    scrollView_->saveZoomState();
    isShowingStatusBar_ = !isShowingStatusBar_;
    auto tb = toolbarHandler_->toolbar();
    const double t = float(tb->frame().height());
    auto sv = scrollView_;
    auto touch = touchScrollView_;
    bool onDevice = sv->superview() == this;
    bool showing = isShowingStatusBar_;
    std::weak_ptr<int> alive = alive_;
    // Full screen says how to leave it, and offers the mouse a way out at the top edge.
    if (!showing) {
        // The bar is made at the first full screen and kept for later ones. Its callback holds the
        // view weakly, because the view owns the bar.
        if (!fullScreenBar_) {
            std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
            fullScreenBar_ = std::make_shared<FullScreenBar>([weak] {
                if (auto v = weak.lock(); v && !v->tornDown_) v->setStatusBarHidden(false);
            });
            addSubview(fullScreenBar_);
        }
        fullScreenBar_->showForAWhile();
    } else if (fullScreenBar_) {
        fullScreenBar_->hide();
    }
    View::animate(
        0.5,
        [this, tb, sv, touch, t, onDevice, showing] {
            // The alpha must be set first, because getMainBounds leaves out the toolbar only at
            // alpha 1, and the touch layer's frame further down is taken from it.
            tb->setAlpha(showing ? 1 : 0);
            // (A picture on an external display keeps its frame; the touch layer on the
            // device follows the screen area either way.)
            if (onDevice) {
                // With a toolbar 44 high, a picture at y 44 and 724 high goes to y 0 and 768 in
                // full screen, and back to 44 and 724 afterwards. The lower edge stays at 768 both
                // ways.
                Rect S = sv->frame();
                sv->setFrame(showing ? Rect(S.x(), S.y() + t, S.width(), S.height() - t) : Rect(S.x(), 0, S.width(), S.height() + t));
            }
            if (touch) touch->setFrame(getMainBounds());
            // An open compose box takes the screen area as it now is.
            if (keyboardHandler_ && keyboardHandler_->isComposingText() && keyboardHandler_->composeTextView())
                keyboardHandler_->composeTextView()->setFrame(keyboardHandler_->getComposeTextFrame());
            sv->restoreZoomState();
        },
        [this, alive](bool) {
            // The fade can end after the view has been freed, so alive_ is tested before the
            // member function is called through this.
            if (alive.lock()) statusbarDidFade();
        },
        0, AnimationCurve::EaseInOut, true);
    followFullScreenWithWindow();
}

void VNCView::followFullScreenWithWindow() {
    // The session's full screen and the desktop window's go together (the window system
    // answers with the state it took, which the session already has).
    bool full = !isShowingStatusBar_;
    // The comparison leaves the window alone when it already has the wanted state, as when its own
    // change led here.
    if (Application::shared().isWindowFullScreen() != full) Application::shared().setWindowFullScreen(full);
}

void VNCView::statusbarDidFade() {
    if (!scrollView_ || tornDown_) return;
    // The window may have changed its size meanwhile (the window manager resizes it after
    // it changed its state): a fitted picture fits the size there is now.
    scrollView_->restoreZoomState();
    scrollView_->doZoomFinal();
}

// ---------------------------------------------------------------- messages

void VNCView::showTemporaryText(const std::string& text) { showOverlay(text, false); }

void VNCView::showTemporaryWarning(const std::string& text) {
    // A warning may come from another thread, but views are changed on the main thread only, so it
    // is passed on there. A warning from the main thread shows at once.
    if (!RunLoop::main().isCurrent()) {
        std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
        RunLoop::main().perform([weak, text] {
            if (auto v = weak.lock()) v->showOverlay(text, true);
        });
        return;
    }
    showOverlay(text, true);
}

void VNCView::showOverlay(const std::string& text, bool warning) {
    if (tornDown_) return;
    Rect mb = getMainBounds();
    // The message keeps clear of the keyboard or keypad: an area 724 high with a band of 300
    // leaves 424. If the band takes up everything, a height of 1 is kept, so the area never turns
    // empty or negative.
    double band = scrollView_ ? scrollView_->heightOfDisplayedElements(1) : 0;
    Rect area(mb.x(), mb.y(), mb.width(), std::max(1.0, mb.height() - band));
    auto overlay = std::make_shared<MessageOverlay>(area, text, warning);
    addSubview(overlay);
    overlay->showThenHide(1.5);
}

bool VNCView::keyEvent(const KeyEvent& e) {
    // The answer only claims the key; the sending is done by the key observer from
    // installKeyboardObservers. While there is no connection nothing is claimed.
    if (tornDown_ || !keyboardHandler_ || !cc_.connected()) return false;
    // Keys that the raw road sends are the view's: nothing else types them again.
    return keyboardHandler_->hardwareKeyIsSent(HardwareKeyEventRecord::fromKeyEvent(e, false));
}

void VNCView::insertText(const std::string& utf8) {
    if (tornDown_ || !keyboardHandler_ || !cc_.connected()) return;
    // After the raw events already queued, so that held modifiers reach the server first.
    std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
    RunLoop::main().perform([weak, utf8] {
        if (auto v = weak.lock(); v && !v->tornDown_ && v->keyboardHandler_) v->keyboardHandler_->sendTypedText(utf8);
    });
}

void VNCView::deleteBackward() {
    if (tornDown_ || !keyboardHandler_ || !cc_.connected()) return;
    std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
    // Put off by a turn like typed text, so that a Backspace keeps its place among the letters
    // typed before and after it.
    RunLoop::main().perform([weak] {
        if (auto v = weak.lock(); v && !v->tornDown_ && v->keyboardHandler_) v->keyboardHandler_->sendKey("Backspace", kKeyPressTap);
    });
}

// ---------------------------------------------------------------- RDP certificates

void VNCView::confirmServerCertificate(const CertificatePrompt& prompt, std::function<void(bool)> answer) {
    // Only one certificate question can be open. A second one is refused at once and not queued,
    // as is one that comes after the teardown, so the asker gets its answer in these cases too.
    if (tornDown_ || certificateAnswer_) {
        answer(false);
        return;
    }
    pauseProgressForQuestion();
    std::string title, message;
    // The order is fixed by the texts, which take host, port, issuer and fingerprint as their
    // arguments; all four texts get the same list.
    std::vector<std::string> args = {prompt.host, std::to_string(prompt.port), prompt.issuer, prompt.fingerprint};
    if (prompt.changed) {
        title = L("SECURITY_WARNING");
        message = formatString(L(prompt.gateway ? "RDP_GATEWAY_CERTIFICATE_CHANGED" : "RDP_CERTIFICATE_CHANGED"), args);
    } else {
        title = L("RDP_CERTIFICATE_NEW_TITLE");
        message = formatString(L(prompt.gateway ? "RDP_GATEWAY_CERTIFICATE_NEW" : "RDP_CERTIFICATE_NEW"), args);
    }
    // Kept in the view and not in the alert's callback, so that teardown can still answer no while
    // the alert is open.
    certificateAnswer_ = std::move(answer);
    // A certificate is taken only by choosing Accept itself: Reject, the safe answer, is
    // the default button (Return) and the cancel button (Escape).
    alert_ = AlertView::make(title, message, nullptr, L("Reject"), {L("Accept")});
    const int accept = 1;
    alert_->setSecurityQuestion(true);
    alert_->setPreferredButtonIndex(alert_->cancelButtonIndex());
    if (prompt.changed) alert_->setDestructiveButtonIndex(accept);
    alert_->setTag(401);
    std::weak_ptr<VNCView> weak = std::static_pointer_cast<VNCView>(sharedView());
    alert_->setCallback([weak](AlertView&, int index) {
        auto v = weak.lock();
        if (!v) return;
        if (auto a = std::move(v->certificateAnswer_)) a(index == accept);
        // A refusal does not hide the screen here, as it does for an SSH key; what follows is up
        // to the receiver of the answer. Only Accept brings back the spinner and the disconnect
        // sheet.
        if (index == accept) v->resumeProgress();
    });
    alert_->show();
}

}  // namespace ql
