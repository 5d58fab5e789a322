/*
 * Holds the screens, the windows and the first responder, and routes input to them. Pointer input
 * enters at sendMouse, which offers it to views that want mouse events and turns the rest of
 * button 1 into a touch; sendTouch tracks that touch and deliver hands it to its view. Keys, text
 * and compositions pass waitForScreen, which queues them while a screen slides in, then the
 * dispatch methods, which choose a responder from the alert in front, the first responder and the
 * front screen. The window list, the key window and the first responder are weak references, so
 * calls that may release an object are made with a strong one held. The edit menu finds its
 * targets along the same responder chain.
 */
#include "platform/ui/Application.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/SysLog.h"
#include "platform/TextScan.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Focus.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/SoftKeyboard.h"
#include "platform/ui/TextInput.h"
#include "platform/ui/ViewController.h"

namespace ql {

// ---- Touch / Event ------------------------------------------------------------------

Point Touch::locationInView(const View* v) const {
    // window_ is a raw pointer, usable only while windowRef_ is alive. Once the window has gone,
    // or for a null view, the point comes back in window coordinates as stored.
    if (!v || windowRef_.expired()) return location_;
    return v->convertPointFrom(location_, window_);
}
Point Touch::previousLocationInView(const View* v) const {
    // Same guard as for the current location. Both points are stored in window coordinates and
    // converted on request, so a view that moved between two events sees both by its present
    // position.
    if (!v || windowRef_.expired()) return previous_;
    return v->convertPointFrom(previous_, window_);
}
TouchSet Event::touchesForView(const View* v) const {
    TouchSet out;
    // The set holds raw pointers. They stay good during the event because deliver holds every
    // touch in it until the handlers have returned.
    for (auto* t : all_)
        if (t->view() == v) out.push_back(t);
    return out;
}

// ---- Screen -------------------------------------------------------------------------

namespace {
struct ScreenRegistry {
    std::vector<std::shared_ptr<Screen>> screens;
};
// The first entry is the main screen. An empty registry is filled here with a 1024 x 768 screen at
// scale 1, so screens.front() is valid for every caller.
ScreenRegistry& registry() {
    static ScreenRegistry r;
    if (r.screens.empty()) r.screens.push_back(std::make_shared<Screen>(Rect{0, 0, 1024, 768}, 1.0));
    return r;
}
}  // namespace

Screen::Screen(const Rect& bounds, double scale) : bounds_(bounds), scale_(scale) {
    // The mode counts pixels while the bounds count points: 1024 x 768 points at scale 2 give a
    // mode of 2048 x 1536.
    mode_.size = {bounds.width() * scale, bounds.height() * scale};
    modes_.push_back(mode_);
}

std::shared_ptr<Screen> Screen::mainScreen() { return registry().screens.front(); }
std::vector<std::shared_ptr<Screen>> Screen::screens() { return registry().screens; }

void Screen::connectScreen(const std::shared_ptr<Screen>& s) {
    auto& r = registry();
    // Null and a screen already connected are ignored, so a display is listed once and announced
    // once.
    if (!s || std::find(r.screens.begin(), r.screens.end(), s) != r.screens.end()) return;
    r.screens.push_back(s);
    NotificationCenter::defaultCenter().post(kScreenDidConnectNotification, s);
}

void Screen::disconnectScreen(const std::shared_ptr<Screen>& s) {
    auto& r = registry();
    // The main screen cannot be disconnected. That keeps the registry from running empty and
    // leaves a front screen for the windows that have to move.
    if (!s || s == r.screens.front()) return;
    auto it = std::find(r.screens.begin(), r.screens.end(), s);
    if (it == r.screens.end()) return;
    r.screens.erase(it);
    // Windows on the display move back to the main screen.
    for (auto& w : Application::shared().windows())
        if (w->screen() == s) w->setScreen(r.screens.front());
    // Posted after the windows have moved, so an observer finds none of the visible ones on the
    // screen that went.
    NotificationCenter::defaultCenter().post(kScreenDidDisconnectNotification, s);
}

// Starts over with a single main screen. Nothing is posted and no window is moved: a window made
// earlier goes on holding its old Screen.
void Screen::resetScreens(const Size& mainSize, double scale) {
    auto& r = registry();
    r.screens.clear();
    r.screens.push_back(std::make_shared<Screen>(Rect{0, 0, mainSize.width, mainSize.height}, scale));
}

// Order matters here: the idiom is settled first, so that the windows lay themselves out under the
// right one; then the windows take the new size, then the keyboard, and observers are told last.
// Equal bounds do nothing.
void Screen::setBounds(const Rect& b) {
    if (b == bounds_) return;
    Rect old = bounds_;
    bounds_ = b;
    mode_.size = {b.width() * scale_, b.height() * scale_};
    // A strong reference, needed to compare with the shared pointers of the windows, and holding
    // the screen while their layout code runs.
    auto self = shared_from_this();
    if (self == mainScreen()) Application::shared().mainScreenWidthChanged(b.width());
    for (auto& w : Application::shared().windows())
        if (w->screen() == self) w->screenBoundsChanged(old, b);
    // The keyboard's bars keep to the bottom edge and the width of the screen.
    if (self == mainScreen()) Application::shared().mainScreenBoundsChanged();
    NotificationCenter::defaultCenter().post(kScreenModeDidChangeNotification, self);
}

// Changes the mode alone: bounds and windows are left as they are, and the notification goes out
// even when the mode is the same.
void Screen::setCurrentMode(const ScreenMode& m) {
    mode_ = m;
    NotificationCenter::defaultCenter().post(kScreenModeDidChangeNotification, shared_from_this());
}

// ---- Window -------------------------------------------------------------------------

Window::Window(const Rect& frame) : View(frame.isEmpty() ? Screen::mainScreen()->bounds() : frame) {
    // An empty frame has been replaced by the main screen's bounds above, so a window made without
    // a frame fills that screen.
    screen_ = Screen::mainScreen();
    // The base class is called directly: a new window is hidden without telling the application,
    // and enters its list only when it is shown.
    View::setHidden(true);
}

Window::~Window() = default;

std::shared_ptr<Screen> Window::screen() const { return screen_; }
void Window::setScreen(const std::shared_ptr<Screen>& s) {
    // Null means the main screen, so screen_ is not null after this call.
    screen_ = s ? s : Screen::mainScreen();
    bumpRenderGeneration();
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow() == this; }

void Window::makeKeyWindow() { Application::shared().setKeyWindow(this); }

// Shown before it takes the keys, so that the window is already in the application's list, and its
// root controller has appeared, when it becomes key.
void Window::makeKeyAndVisible() {
    setHidden(false);
    makeKeyWindow();
}

// The application is told on every call, even without a change, which also prunes its list. The
// root controller hears of an appearance or a disappearance only when the hidden state really
// changes.
void Window::setHidden(bool h) {
    bool was = isHidden();
    View::setHidden(h);
    Application::shared().windowVisibilityChanged(this);
    if (was == h || !root_) return;
    root_->beginAppearanceTransition(!h, false);
    root_->endAppearanceTransition();
}

void Window::setRootViewController(const std::shared_ptr<ViewController>& vc) {
    // Setting the same controller again must not take its view out and put it back, with the
    // appearance calls that would bring.
    if (vc == root_) return;
    auto old = root_;
    bool visible = !isHidden();
    if (old) {
        // Appearance calls are made only in a visible window. In a hidden one the new controller
        // gets them later, from setHidden, when the window is shown.
        if (visible) old->beginAppearanceTransition(false, false);
        if (old->isViewLoaded()) old->view()->removeFromSuperview();
        if (visible) old->endAppearanceTransition();
    }
    root_ = vc;
    if (vc) {
        ViewRef v = vc->view();
        v->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        // The caller may be inside an animation block; without this the new view would be seen
        // growing to the window's size.
        View::performWithoutAnimation([&] { v->setFrame(bounds()); });
        // At the bottom, so that other views added straight to the window stay above the root's
        // view.
        insertSubview(v, 0);
        // Laid out before the appearance calls, so that the controller finds its views at their
        // final sizes.
        v->layoutIfNeeded();
        if (visible) {
            vc->beginAppearanceTransition(true, false);
            vc->endAppearanceTransition();
        }
    }
}

// The plain setter does the whole change first, and what follows is only for the eye: the old view
// is put back for the length of the animation. The calls to the controllers are therefore the same
// with and without a transition.
void Window::setRootViewController(const std::shared_ptr<ViewController>& vc, const WindowTransition& t) {
    if (vc == root_) return;
    // Recorded even when nothing will be animated, for instance in a hidden window.
    lastTransition_ = t;
    hasLastTransition_ = true;
    // Held here because the call below takes the old view out of the window and drops the old
    // root.
    ViewRef oldView = root_ && root_->isViewLoaded() ? root_->view() : nullptr;
    setRootViewController(vc);
    ViewRef newView = vc ? vc->view() : nullptr;
    if (!oldView || !newView || isHidden() || !View::areAnimationsEnabled() || t.duration <= 0) return;
    // The old view shows until the transition ends, above the new one for a fade's start.
    bool interaction = oldView->isUserInteractionEnabled();
    View::performWithoutAnimation([&] {
        oldView->setFrame(bounds());
        // A fade puts the old view under the new one, which starts clear and fades in over it. The
        // other types put the old view on top.
        if (t.type == WindowTransition::Type::Fade) {
            insertSubviewBelow(oldView, newView.get());
            newView->setAlpha(0);
        } else {
            insertSubviewAbove(oldView, newView.get());
        }
    });
    // The leaving view must not answer touches while it is still seen. Its own setting is given
    // back when the animation ends.
    oldView->setUserInteractionEnabled(false);
    const Rect b = bounds();
    // The offset the new view comes from. In a window 800 wide, FromRight gives (800, 0): with a
    // push the new view starts 800 to the right, and the old one ends 800 to the left of its
    // place.
    Point from(0, 0);
    switch (t.subtype) {
        case WindowTransition::Subtype::FromRight: from = Point(b.width(), 0); break;
        case WindowTransition::Subtype::FromLeft: from = Point(-b.width(), 0); break;
        case WindowTransition::Subtype::FromTop: from = Point(0, -b.height()); break;
        case WindowTransition::Subtype::FromBottom: from = Point(0, b.height()); break;
    }
    const Point newCenter = newView->center(), oldCenter = oldView->center();
    // Only a push moves the new view. For a type that is neither push nor fade it is already in
    // its place, and the old view slides off above it.
    if (t.type == WindowTransition::Type::Push)
        View::performWithoutAnimation([&] { newView->setCenter(newCenter + from); });
    // Weak, so that the completion does not keep a window or a view alive, and finds null if
    // either went during the animation.
    std::weak_ptr<View> weakOld = oldView, weakWindow = sharedView();
    View::animate(
        t.duration,
        [&] {
            if (t.type == WindowTransition::Type::Fade) {
                newView->setAlpha(1);
            } else {
                newView->setCenter(newCenter);
                oldView->setCenter(oldCenter - from);
            }
        },
        [weakOld, weakWindow, oldCenter, interaction](bool) {
            auto old = weakOld.lock();
            auto w = weakWindow.lock();
            if (!old) return;
            // Unless the old view came back as the root meanwhile, it leaves.
            if (w && old->superview() == w.get()) {
                auto* win = static_cast<Window*>(w.get());
                // Asking isViewLoaded first keeps this check from having to load the view of a
                // root that has none yet.
                bool isRoot = win->rootViewController() && win->rootViewController()->isViewLoaded() &&
                              win->rootViewController()->view() == old;
                if (!isRoot) old->removeFromSuperview();
            }
            // The view's own state is put back even after it has left: its controller may show the
            // same view again, which would otherwise come up off to the side and deaf to touches.
            View::performWithoutAnimation([&] { old->setCenter(oldCenter); });
            old->setUserInteractionEnabled(interaction);
        },
        0, t.curve);
}

// Follows the chain of presented controllers from the root, without looking inside tab bar or
// navigation controllers. Null when the window has no root.
ViewController* Window::topmostController() const {
    ViewController* vc = root_.get();
    while (vc && vc->presentedViewController()) vc = vc->presentedViewController();
    return vc;
}

// The responder chain ends at the window, so a search for a key command or for an edit action
// stops here.
Responder* Window::nextResponder() const { return nullptr; }

void Window::screenBoundsChanged(const Rect& oldB, const Rect& newB) {
    // Only a window that filled the old screen follows the new size. A smaller one, such as the
    // edit menu, keeps its frame.
    if (frame().size != oldB.size) return;
    // Rotation and layout run controllers' code, which may release the last other reference to
    // this window.
    auto keep = shared_from_this();
    bool wasLandscape = oldB.width() > oldB.height(), isLandscape = newB.width() > newB.height();
    ViewController* top = topmostController();
    // A rotation is a change of shape, not of size: 1024 x 768 to 800 x 600 only resizes, 1024 x
    // 768 to 768 x 1024 rotates. A square counts as portrait. The topmost controller decides, but
    // the calls go in at the root.
    bool rotate = root_ && wasLandscape != isLandscape && top && top->shouldAutorotate();
    int from = int(wasLandscape ? InterfaceOrientation::LandscapeRight : InterfaceOrientation::Portrait);
    int to = int(isLandscape ? InterfaceOrientation::LandscapeRight : InterfaceOrientation::Portrait);
    if (rotate && top) {
        unsigned mask = top->supportedInterfaceOrientations();
        // For a landscape screen either landscape direction will do; for a portrait one the
        // upright orientation itself must be supported. Otherwise the window is resized without
        // the rotation calls.
        unsigned bit = isLandscape ? (kOrientationMaskLandscapeLeft | kOrientationMaskLandscapeRight) : kOrientationMaskPortrait;
        rotate = (mask & bit) != 0;
    }
    // The steps come in a fixed order: Will before the frame changes, Animate inside the animation
    // block so that what it changes moves along, Did once the duration has passed.
    if (rotate) root_->forwardRotation(ViewController::RotationStep::Will, to, kRotationDuration);
    View::beginAnimations("rotation");
    // Without a rotation the duration is 0, so a plain resize is not animated.
    View::setAnimationDuration(rotate ? kRotationDuration : 0);
    setFrame({0, 0, newB.width(), newB.height()});
    layoutIfNeeded();
    if (rotate) root_->forwardRotation(ViewController::RotationStep::Animate, to, kRotationDuration);
    View::commitAnimations();
    if (rotate) {
        // The root may be replaced before the rotation ends, so it is looked up again then. Did is
        // given the orientation that was left, while Will and Animate are given the new one.
        std::weak_ptr<Responder> weak = root_;
        RunLoop::main().perform(
            [weak, from] {
                if (auto r = std::static_pointer_cast<ViewController>(weak.lock()))
                    r->forwardRotation(ViewController::RotationStep::Did, from, 0);
            },
            kRotationDuration);
    }
}

// ---- Application --------------------------------------------------------------------

Application& Application::shared() {
    // Never deleted, so delayed blocks that captured this pointer, and objects destroyed at exit,
    // can still reach it.
    static Application* app = new Application();
    return *app;
}

// The visible windows from back to front, as strong references: a caller may go through the result
// while windows are shown, hidden or released.
std::vector<WindowRef> Application::windows() const {
    std::vector<WindowRef> out;
    for (auto& w : windows_)
        if (auto s = w.lock()) out.push_back(s);
    // A stable sort, so that windows of one level keep the order in which they were shown, the
    // latest in front.
    std::stable_sort(out.begin(), out.end(),
                     [](const WindowRef& a, const WindowRef& b) { return int(a->windowLevel()) < int(b->windowLevel()); });
    return out;
}

// The pointer is not owning: it is good only as long as something else holds the window.
Window* Application::keyWindow() const { return key_.lock().get(); }

void Application::setKeyWindow(Window* w) {
    if (!w) {
        key_.reset();
        return;
    }
    // Puts a visible window in the list before it becomes key.
    windowVisibilityChanged(w);
    key_ = std::static_pointer_cast<Window>(w->shared_from_this());
}

// Keeps the list of windows equal to those that are visible: a shown one is added at the end once,
// a hidden one is taken out. When the hidden one was key, the keys pass to another window.
void Application::windowVisibilityChanged(Window* w) {
    // The list is weak, so destroyed windows leave expired entries. They are cleared here rather
    // than by the window's destructor.
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [](auto& x) { return x.expired(); }), windows_.end());
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& x) { return x.lock().get() == w; });
    if (!w->isHidden()) {
        if (it == windows_.end()) windows_.push_back(std::static_pointer_cast<Window>(w->shared_from_this()));
    } else {
        if (it != windows_.end()) windows_.erase(it);
        if (keyWindow() == w) {
            key_.reset();
            // The topmost remaining window becomes key: an alert still up under the one that
            // went, else a normal window (never the on-screen keyboard's).
            auto ws = windows();
            // Backwards, because windows() puts the front window last. If only windows of the
            // status bar level remain, no window is key.
            for (auto r = ws.rbegin(); r != ws.rend(); ++r)
                if ((*r)->windowLevel() != WindowLevel::StatusBar) {
                    key_ = *r;
                    break;
                }
            View::bumpRenderGeneration();
            // Back to a window of screens: its focus finds its place (a screen may have come
            // in or gone while the alert had the keys).
            if (Window* kw = keyWindow(); kw && kw->windowLevel() != WindowLevel::Alert && kw->rootViewController())
                KeyboardFocus::shared().keyWindowDidReturn();
            return;
        }
    }
    View::bumpRenderGeneration();
}

Responder* Application::firstResponder() const {
    // The raw pointer is read only while the weak reference is alive, so a responder that was
    // destroyed reads as null.
    if (firstResponder_.expired()) return nullptr;
    return firstResponderRaw_;
}

// Returns whether r holds the focus afterwards. The old responder may refuse unless force is set.
// Null for r leaves nobody focused, which puts the keyboard away.
bool Application::setFirstResponder(Responder* r, bool force) {
    Responder* cur = firstResponder();
    if (cur == r) return true;
    // Keeps the old responder alive through its own resign call, whose handlers may release it.
    auto keepOld = cur ? cur->shared_from_this() : nullptr;
    if (cur && !force && !cur->canResignFirstResponder()) return false;
    // Cleared before the old responder is told, so that its handlers see no first responder and
    // may set another one.
    firstResponder_.reset();
    firstResponderRaw_ = nullptr;
    if (cur) cur->didResignFirstResponder();
    // Then the nested call has done the rest already, and going on would take the focus away
    // again.
    if (firstResponder()) return firstResponder() == r;  // the old one handed the focus on
    if (r) {
        firstResponder_ = r->weak_from_this();
        firstResponderRaw_ = r;
        r->didBecomeFirstResponder();
    }
    updateTextInputState();
    updateInputViews();
    View::bumpRenderGeneration();
    return true;
}

void Application::setSoftKeyboardEnabled(bool on) {
    if (on == softKeyboardEnabled_) return;
    softKeyboardEnabled_ = on;
    updateInputViews();
}

std::shared_ptr<View> Application::softKeyboard() {
    if (!softKeyboard_) softKeyboard_ = std::make_shared<SoftKeyboard>();
    return softKeyboard_;
}

// Compares what the first responder needs (an input view, an accessory bar) with what is up, and
// moves the keyboard window to match. The WillChangeFrame and Will notifications go out at once,
// the Did ones after the animation. Called whenever the focus, the soft keyboard setting or the
// main screen's bounds change.
void Application::updateInputViews() {
    Responder* r = firstResponder();
    ViewRef input = r ? r->inputView() : nullptr;
    ViewRef acc = r ? r->inputAccessoryView() : nullptr;
    // The application's own keyboard stands in only for a responder that takes text and brings no
    // input view of its own.
    if (!input && r && r->acceptsTextInput() && softKeyboardEnabled_) {
        input = softKeyboard();
        // It starts on what the field takes (digits for a number).
        KeyboardType type = KeyboardType::Default;
        if (auto* f = dynamic_cast<TextField*>(r)) type = f->keyboardType();
        else if (auto* tv = dynamic_cast<TextView*>(r)) type = tv->keyboardType();
        // The type is set again only when the keyboard newly comes up or the type differs, so a
        // mere refresh for the same field leaves the keyboard as it is.
        if (input != shownInputView_ || !keyboardShown_ || static_cast<SoftKeyboard*>(input.get())->keyboardType() != type)
            static_cast<SoftKeyboard*>(input.get())->setKeyboardType(type);
    }
    double ih = input ? input->frame().height() : 0, ah = acc ? acc->frame().height() : 0;
    // An accessory bar alone is enough to show the window: with no input view and a bar 44 high,
    // the keyboard is those 44 points.
    bool show = r && r->acceptsTextInput() && ih + ah > 0;
    Window* kw = keyWindow();
    auto screen = kw ? kw->screen() : Screen::mainScreen();
    Rect sb = screen->bounds();
    // Along the bottom edge, the accessory above the keys. On a screen of 1024 x 768 with keys 216
    // high and a bar of 44, the frame is x 0, y 508, 1024 x 260.
    Rect shown{0, sb.height() - ih - ah, sb.width(), ih + ah};
    if (!show && !keyboardShown_) return;
    // Same frame and same views: nothing moves, and no notification is posted. Moving between two
    // fields that share a keyboard ends here.
    if (show && keyboardShown_ && shown == keyboardFrame_ && input == shownInputView_ && acc == shownAccessory_) return;
    auto& nc = NotificationCenter::defaultCenter();
    KeyboardNotificationInfo info;
    info.animationDuration = kKeyboardAnimationDuration;
    bool appearing = show && !keyboardShown_;
    Rect old = keyboardFrame_;
    // A keyboard that comes in starts just below the screen's bottom edge at its full height; one
    // that leaves ends there.
    info.beginFrame = keyboardShown_ ? old : Rect{0, sb.height(), sb.width(), shown.height()};
    info.endFrame = show ? shown : Rect{0, sb.height(), sb.width(), old.height()};
    if (!keyboardWindow_) {
        keyboardWindow_ = std::make_shared<Window>(info.beginFrame);
        // At this level it lies over normal windows, and windowVisibilityChanged passes it over
        // when it looks for a new key window.
        keyboardWindow_->setWindowLevel(WindowLevel::StatusBar);
    }
    keyboardWindow_->setScreen(screen);
    if (show) {
        // Views shared by the old and the new responder stay where they are; only those being
        // replaced are removed.
        if (shownInputView_ && shownInputView_ != input) shownInputView_->removeFromSuperview();
        if (shownAccessory_ && shownAccessory_ != acc) shownAccessory_->removeFromSuperview();
        View::performWithoutAnimation([&] {
            if (appearing) keyboardWindow_->setFrame(info.beginFrame);
            // A screen of another width (a resized window): the window takes the width first,
            // so that the bars set to it below are not widened once more with the window.
            Rect kf = keyboardWindow_->frame();
            if (kf.width() != shown.width()) keyboardWindow_->setFrame({kf.x(), kf.y(), shown.width(), kf.height()});
            if (acc) {
                acc->setFrame({0, 0, shown.width(), ah});
                acc->setAutoresizingMask(kAutoresizingFlexibleWidth);
                keyboardWindow_->addSubview(acc);
            }
            if (input) {
                input->setFrame({0, ah, shown.width(), ih});
                input->setAutoresizingMask(kAutoresizingFlexibleWidth);
                keyboardWindow_->addSubview(input);
            }
        });
        keyboardWindow_->setHidden(false);
        shownInputView_ = input;
        shownAccessory_ = acc;
    }
    // Set before the notifications go out: an observer that changes the focus comes back into this
    // method, which must then compare with the new state.
    keyboardShown_ = show;
    keyboardFrame_ = show ? shown : Rect{};
    View::animate(kKeyboardAnimationDuration, [&] { keyboardWindow_->setFrame(info.endFrame); });
    nc.post(kKeyboardWillChangeFrameNotification, info);
    nc.post(show ? kKeyboardWillShowNotification : kKeyboardWillHideNotification, info);
    std::weak_ptr<Window> weakWin = keyboardWindow_;
    // By the time this runs the keyboard may have been asked for again. The views are taken away
    // only if this was a hide and the keyboard is still hidden; the Did notifications are posted
    // either way.
    RunLoop::main().perform(
        [this, info, show, weakWin] {
            auto& c = NotificationCenter::defaultCenter();
            // Hiding ends with the views taken away, unless the keyboard came back meanwhile.
            if (!show && !keyboardShown_) {
                if (auto w = weakWin.lock()) w->setHidden(true);
                if (shownInputView_) shownInputView_->removeFromSuperview();
                if (shownAccessory_) shownAccessory_->removeFromSuperview();
                shownInputView_ = nullptr;
                shownAccessory_ = nullptr;
            }
            c.post(kKeyboardDidChangeFrameNotification, info);
            c.post(show ? kKeyboardDidShowNotification : kKeyboardDidHideNotification, info);
        },
        kKeyboardAnimationDuration);
    (void)appearing;
}

namespace {
// The screen the keys go to: the front screen of the key window, where screens take the
// navigation keys and no alert has the keys. Null elsewhere.
ViewController* keysScreen(const Application& app) {
    if (!KeyboardFocus::isNavigationEnabled()) return nullptr;
    Window* kw = app.keyWindow();
    if (!kw || kw->windowLevel() == WindowLevel::Alert) return nullptr;
    if (dynamic_cast<AlertController*>(kw->topmostController())) return nullptr;
    ViewController* front = KeyboardFocus::frontController();
    // The front controller may belong to another window than the one with the keys; its view's
    // window tells.
    if (!front || !front->isViewLoaded() || front->view()->window() != kw) return nullptr;
    return front;
}
}  // namespace

// Tells the event source whether to produce text. It must say yes a little early, since text that
// was not asked for when the key was pressed cannot be had later.
bool Application::wantsTextInput() const {
    Responder* r = firstResponder();
    if (r && r->acceptsTextInput()) return true;
    // Input still waiting may lead into a field, so text goes on being read until the queue is
    // empty.
    if (!waiting_.empty()) return true;
    // A key may open a screen whose field takes what is typed right after it: the event
    // source reads that as text already, before the key is handled.
    if (ViewController* s = keysScreen(*this); s && (s->isAppearing() || KeyboardFocus::shared().isRingVisible()))
        return true;
    return KeyboardFocus::shared().typingTarget() != nullptr;
}

void Application::updateTextInputState() {
    bool want = wantsTextInput();
    // Called after nearly every step of input and layout, so only a real change is posted.
    if (want == textInput_) return;
    textInput_ = want;
    NotificationCenter::defaultCenter().post(kTextInputDidChangeNotification, want);
}

Rect Application::textInputRect() const {
    auto* v = dynamic_cast<View*>(firstResponder());
    // A first responder that is not a view, such as a controller, has no place on screen and gives
    // an empty rectangle.
    if (!v) return {};
    return v->textInputRect();
}

// Builds one event holding every touch that is down and hands each changed touch to its view.
// Callers that go on afterwards must look their touch up again, because a handler may have changed
// touches_.
void Application::deliver(TouchPhase phase, const std::vector<ActiveTouch*>& changed, double ts) {
    Event ev;
    ev.timestamp_ = ts;
    // The touches live at least as long as the event, whatever the handlers do.
    std::vector<std::shared_ptr<Touch>> hold;
    for (auto& a : touches_) {
        ev.all_.push_back(a.touch.get());
        hold.push_back(a.touch);
    }
    std::vector<std::pair<std::shared_ptr<Touch>, bool>> targets;
    // Copied out before the first handler runs: the pointers in changed point into touches_, and a
    // handler that adds or removes a touch would leave them dangling.
    for (auto* a : changed) targets.emplace_back(a->touch, a->delivered);
    for (auto& [touch, delivered] : targets) {
        // A touch that its view does not take is still tracked and listed in the event, but calls
        // nobody.
        if (!delivered) continue;
        // A strong copy, so that the view outlives its own handler.
        auto view = touch->view_;
        if (!view) continue;
        TouchSet set{touch.get()};
        switch (phase) {
            case TouchPhase::Began: view->touchesBegan(set, &ev); break;
            case TouchPhase::Moved:
            case TouchPhase::Stationary: view->touchesMoved(set, &ev); break;
            case TouchPhase::Ended: view->touchesEnded(set, &ev); break;
            case TouchPhase::Cancelled: view->touchesCancelled(set, &ev); break;
        }
    }
}

// Finds the scroll view that should take over a drag begun on a view inside it: the nearest one
// above the touched view that can move in that direction. Null leaves the touch where it is.
ScrollView* Application::scrollTakeover(ActiveTouch& at) {
    View* v = at.touch->view_.get();
    if (!v) return nullptr;
    Point d = at.touch->location_ - at.start;
    // A finger may wander a little during a tap. Measured from where it went down, (6, 7) is about
    // 9.2 and stays a tap; (6, 8) is 10 and may become a scroll.
    if (std::hypot(d.x, d.y) < 10) return nullptr;
    for (View* p = v->superview(); p; p = p->superview())
        if (auto* s = dynamic_cast<ScrollView*>(p)) {
            if (s->canDragWith(d)) return s;
        }
    return nullptr;
}

// Follows one touch, named by its id, from Began to Ended or Cancelled. The view is chosen once,
// at Began; later phases go to that view wherever the finger is, unless a scroll view takes the
// touch over.
void Application::sendTouch(Window& w, int64_t id, TouchPhase phase, const Point& loc, double ts) {
    auto it = std::find_if(touches_.begin(), touches_.end(), [&](const ActiveTouch& a) { return a.touch->id_ == id; });
    if (phase == TouchPhase::Began) {
        // The id is still down, so its end was not seen. The old touch is cancelled first, so that
        // an id names one touch at a time.
        if (it != touches_.end()) sendTouch(w, id, TouchPhase::Cancelled, it->touch->location_, ts);
        // A touch anywhere but on the edit menu closes it.
        auto& menu = MenuController::shared();
        if (menu.isMenuVisible() && (!menu.menuView() || menu.menuView()->window() != &w)) menu.setMenuVisible(false);
        View* hit = w.hitTest(loc);
        // Told of each press, also of one that hits no view, in which case hit is null.
        KeyboardFocus::shared().pointerPressed(hit);
        auto t = std::make_shared<Touch>();
        t->id_ = id;
        t->phase_ = TouchPhase::Began;
        t->timestamp_ = ts;
        t->location_ = t->previous_ = loc;
        t->window_ = &w;
        t->windowRef_ = w.sharedView();
        t->view_ = hit ? hit->sharedView() : nullptr;
        Point dp = loc - lastTapPoint_;
        // Taps add up when the press comes within 0.35 seconds of the last tap's end and less than
        // 25 points from it: a second tap after 0.2 seconds, 10 points away, counts 2; after 0.4
        // seconds it counts 1. A negative lastTapTime_ means there is no tap to follow.
        t->tapCount_ = (lastTapTime_ >= 0 && ts - lastTapTime_ < 0.35 && std::hypot(dp.x, dp.y) < 25) ? lastTapCount_ + 1 : 1;
        ActiveTouch at;
        at.touch = t;
        at.start = loc;
        // A second finger inside a zoomable scroll view that already has one makes a pinch:
        // the scroll view takes both touches.
        ScrollView* pinch = nullptr;
        for (View* p = hit; p && !pinch; p = p->superview())
            if (auto* s = dynamic_cast<ScrollView*>(p); s && s->canZoom()) pinch = s;
        if (pinch) {
            for (auto& o : touches_) {
                View* ov = o.touch->view_.get();
                // Passed over: touches that no view was taking, those the scroll view already has,
                // and those outside it.
                if (!o.delivered || !ov || ov == pinch || !ov->isDescendantOf(pinch)) continue;
                // To the views this is a touch that ends in one and starts in another: the old
                // view hears Cancelled, so it can drop its pressed look, and the scroll view hears
                // Began. The touch's real phase is put back afterwards.
                deliver(TouchPhase::Cancelled, {&o}, ts);
                o.touch->view_ = pinch->sharedView();
                auto ph = o.touch->phase_;
                o.touch->phase_ = TouchPhase::Began;
                deliver(TouchPhase::Began, {&o}, ts);
                o.touch->phase_ = ph;
            }
            bool hasOther = false;
            // A first finger alone stays with the view it hit. The new touch goes to the scroll
            // view only if that view holds another one.
            for (auto& o : touches_) hasOther |= o.touch->view_.get() == pinch;
            if (hasOther) {
                t->view_ = pinch->sharedView();
                hit = pinch;
            }
        }
        // A view without multiple touch gets one finger at a time. A second one on it is tracked
        // as not delivered, so its moves and its end are swallowed too.
        if (hit && !hit->isMultipleTouchEnabled() && hit != pinch)
            for (auto& o : touches_)
                if (o.delivered && o.touch->view_.get() == hit) at.delivered = false;
        // In this event only the new touch has changed; the others must read as resting.
        for (auto& o : touches_) o.touch->phase_ = TouchPhase::Stationary;
        touches_.push_back(at);
        deliver(TouchPhase::Began, {&touches_.back()}, ts);
        return;
    }
    // The touch was never begun, or has been cancelled or cleared since: the rest of its events
    // are dropped.
    if (it == touches_.end()) return;
    // Handlers may take the entry out of touches_; the touch itself must last until the end of
    // this call.
    auto keep = it->touch;
    Touch& t = *keep;
    t.previous_ = t.location_;
    t.location_ = loc;
    t.timestamp_ = ts;
    t.phase_ = phase;
    for (auto& o : touches_)
        if (o.touch != keep) o.touch->phase_ = TouchPhase::Stationary;
    if (phase == TouchPhase::Moved) {
        if (it->delivered) {
            if (ScrollView* s = scrollTakeover(*it)) {
                // A scroll view takes the drag from the view under the finger.
                auto sv = s->sharedView();
                // The view under the finger hears Cancelled, so that no button fires when the
                // finger lifts. The scroll view then hears Began, and below the same Moved, so it
                // does not lose this step.
                deliver(TouchPhase::Cancelled, {&*it}, ts);
                // The iterator may be invalid after any handler, so the entry is searched for
                // again by its touch after each delivery.
                it = std::find_if(touches_.begin(), touches_.end(), [&](const ActiveTouch& a) { return a.touch == keep; });
                if (it == touches_.end()) return;
                t.view_ = sv;
                t.phase_ = TouchPhase::Began;
                deliver(TouchPhase::Began, {&*it}, ts);
                t.phase_ = TouchPhase::Moved;
            }
        }
        it = std::find_if(touches_.begin(), touches_.end(), [&](const ActiveTouch& a) { return a.touch == keep; });
        if (it != touches_.end()) deliver(TouchPhase::Moved, {&*it}, ts);
        return;
    }
    // Ended or cancelled. The handlers may change the list of touches: keep what is needed.
    Point start = it->start;
    deliver(phase, {&*it}, ts);
    if (phase == TouchPhase::Ended) {
        Point d = t.location_ - start;
        // Less than 25 points from where it began counts as a tap and may start a double tap. A
        // longer drag clears the record, so the next press counts 1 again.
        if (std::hypot(d.x, d.y) < 25) {
            lastTapTime_ = ts;
            lastTapPoint_ = t.location_;
            lastTapCount_ = t.tapCount_;
        } else {
            lastTapTime_ = -1;
        }
    }
    // Removed only after delivery, so that the event for the lift still lists this touch.
    it = std::find_if(touches_.begin(), touches_.end(), [&](const ActiveTouch& a) { return a.touch == keep; });
    if (it != touches_.end()) touches_.erase(it);
    layoutWindows();
}

void Application::cancelAllTouches() {
    // A copy, because each cancelled touch leaves touches_ during the loop. Touches whose window
    // has gone have nobody to tell and fall to the clear below.
    auto copy = touches_;
    for (auto& a : copy) {
        auto w = std::static_pointer_cast<Window>(a.touch->windowRef_.lock());
        if (w) sendTouch(*w, a.touch->id_, TouchPhase::Cancelled, a.touch->location_, a.touch->timestamp_);
    }
    touches_.clear();
}

// A view that wants mouse events, or the nearest such view above the one under the pointer, is
// asked first. If there is none, or it declines, button 1 acts as a finger and the wheel scrolls.
void Application::sendMouse(Window& w, MouseEvent e) {
    Point winLoc = e.location;
    // A view that took a button press keeps the pointer until all buttons are up.
    ViewRef target = mouseView_.lock();
    // With a button held the earlier target stays, so a drag that leaves the view still belongs to
    // it. A button coming up does not pick a new target either, unless there is none.
    if (!target || (mouseButtons_ == 0 && e.type != MouseEvent::ButtonUp)) {
        target = nullptr;
        for (View* v = w.hitTest(winLoc); v; v = v->superview())
            if (v->wantsMouseEvents()) {
                target = v->sharedView();
                break;
            }
    }
    // One bit for each button, numbered from 1: button 1 is bit 0, button 3 is bit 2, the value 4.
    // Updated before the event is passed on, so e.buttons includes a press and excludes a release.
    if (e.type == MouseEvent::ButtonDown) mouseButtons_ |= 1u << (e.button - 1);
    if (e.type == MouseEvent::ButtonUp) mouseButtons_ &= ~(1u << (e.button - 1));
    e.buttons = mouseButtons_;
    // The target may have left this window since the press; the event then takes the way of
    // touches.
    if (target && target->window() == &w) {
        MouseEvent local = e;
        local.location = target->convertPointFrom(winLoc, &w);
        // Set before the call, since the handler may itself remove the view. Letting go of the
        // last button frees the pointer.
        mouseView_ = mouseButtons_ ? target : nullptr;
        if (target->mouseEvent(local)) {
            layoutWindows();
            return;
        }
    }
    // No view took the event, so none may keep the pointer for the ones that follow.
    mouseView_.reset();
    switch (e.type) {
        case MouseEvent::ButtonDown:
            if (e.button == 1) sendTouch(w, kMouseTouchId, TouchPhase::Began, winLoc, e.timestamp);
            break;
        case MouseEvent::Moved:
            // Moves with button 1 up are no touch, as a finger does not hover.
            if (mouseButtons_ & 1) sendTouch(w, kMouseTouchId, TouchPhase::Moved, winLoc, e.timestamp);
            break;
        case MouseEvent::ButtonUp:
            if (e.button == 1) sendTouch(w, kMouseTouchId, TouchPhase::Ended, winLoc, e.timestamp);
            break;
        case MouseEvent::Wheel:
            // The innermost scroll view under the pointer that can move that way.
            for (View* v = w.hitTest(winLoc); v; v = v->superview())
                if (auto* s = dynamic_cast<ScrollView*>(v); s && s->canScrollByWheel(e.wheelX, e.wheelY)) {
                    s->scrollByWheel(e.wheelX, e.wheelY);
                    break;
                }
            break;
    }
    layoutWindows();
}

namespace {
// Turns a USB HID key position into the string that key commands are compared with.
std::string commandInput(uint16_t usage) {
    if (usage >= kHidA && usage < kHidA + 26) return std::string(1, char('a' + usage - kHidA));
    // HID numbers the digit row 1 to 9 and then 0, so 30 is "1", 38 is "9", and 39 needs a line of
    // its own.
    if (usage >= 30 && usage <= 38) return std::string(1, char('1' + usage - 30));
    if (usage == 39) return "0";
    switch (usage) {
        case kHidReturn:
        case kHidKeypadEnter: return "\r";
        case kHidEscape: return KeyCommand::inputEscape;
        case kHidBackspace: return "\b";
        case kHidTab: return "\t";
        case kHidSpace: return " ";
        case 45: return "-";
        case 46: return "=";
        case 47: return "[";
        case 48: return "]";
        case 49: return "\\";
        case 51: return ";";
        case 52: return "'";
        case 53: return "`";
        case 54: return ",";
        case 55: return ".";
        case 56: return "/";
        case kHidUp: return KeyCommand::inputUpArrow;
        case kHidDown: return KeyCommand::inputDownArrow;
        case kHidLeft: return KeyCommand::inputLeftArrow;
        case kHidRight: return KeyCommand::inputRightArrow;
        default: break;
    }
    // A modifier alone has the empty input, which lets a command with an empty input answer to a
    // modifier press.
    if (usage >= kHidLeftControl && usage <= kHidRightGui) return "";
    return "\x01";  // matches no command
}
}  // namespace

// What a key types on a US layout. Usage 31 is the second digit key, so the index is 1: "2" plain,
// "@" with shift. Keys that type nothing give an empty string.
std::string Application::characterForUsage(uint16_t usage, bool shift) {
    if (usage >= kHidA && usage < kHidA + 26) return std::string(1, char((shift ? 'A' : 'a') + usage - kHidA));
    static const char* digits = "1234567890";
    static const char* shifted = "!@#$%^&*()";
    if (usage >= 30 && usage <= 39) return std::string(1, (shift ? shifted : digits)[usage - 30]);
    static const struct {
        uint16_t u;
        char plain, shifted;
    } punct[] = {{44, ' ', ' '}, {45, '-', '_'}, {46, '=', '+'}, {47, '[', '{'}, {48, ']', '}'}, {49, '\\', '|'},
                 {51, ';', ':'}, {52, '\'', '"'}, {53, '`', '~'}, {54, ',', '<'}, {55, '.', '>'}, {56, '/', '?'}};
    for (auto& p : punct)
        if (p.u == usage) return std::string(1, shift ? p.shifted : p.plain);
    return "";
}

std::string Application::keyCommandInput(const KeyEvent& e) {
    // The character the user's layout gives wins over the key's position: a key in the place of A
    // that types q yields "q". Space, control characters and anything outside ASCII go by
    // position.
    if (e.character > 0x20 && e.character < 0x7F && e.usage != kHidSpace) return std::string(1, char(e.character));
    return commandInput(e.usage);
}

namespace {
// An alert or a sheet up in front, which takes the keys while it is up: its window of its
// own, or the alert controller presented in front of the key window's screens. Null when
// there is none. Nothing it covers hears what is typed.
Responder* alertInFront(Application& app) {
    Window* kw = app.keyWindow();
    if (kw && kw->windowLevel() == WindowLevel::Alert) return kw;
    if (auto* ac = kw ? dynamic_cast<AlertController*>(kw->topmostController()) : nullptr;
        ac && ac->panel() && ac->panel()->isVisible())
        return ac;
    return nullptr;
}

// That alert, unless the first responder is one of its own views (a field of it).
Responder* alertOverFirstResponder(Application& app) {
    Responder* alert = alertInFront(app);
    auto* fv = dynamic_cast<View*>(app.firstResponder());
    // With no first responder, or one that is not a view, the alert in front gets the keys.
    if (!alert || !fv) return alert;
    if (auto* ac = dynamic_cast<AlertController*>(alert)) return fv->isDescendantOf(ac->panel()) ? nullptr : alert;
    return fv->window() == alert ? nullptr : alert;
}

// A modifier event of a modifier key (Shift, Control, Alt, the logo keys) that went down.
bool modifierWentDown(const KeyEvent& e) {
    if (e.type != KeyEvent::FlagsChanged) return false;
    uint32_t bit = 0;
    switch (e.usage) {
        case kHidLeftShift:
        case kHidRightShift: bit = kKeyModifierShift; break;
        case kHidLeftControl:
        case kHidRightControl: bit = kKeyModifierControl; break;
        case kHidLeftAlt: bit = kKeyModifierAlternate; break;
        case kHidLeftGui:
        case kHidRightGui: bit = kKeyModifierCommand; break;
        default: break;
    }
    // The flags describe the state after the event, so the key's own bit being set means that it
    // went down; without it the key was let go.
    return bit && (e.modifierFlags & bit);
}

// The responder that keys go to first: the first responder, an alert on top (in a window
// of its own, or an alert controller presented in front), or the key window's topmost
// controller.
Responder* keyResponder(Application& app) {
    // An alert displaces the first responder unless the focus is in the alert's own field, where
    // typing must go on working.
    Responder* start = app.firstResponder();
    if (Responder* alert = alertOverFirstResponder(app)) start = alert;
    if (!start)
        if (Window* kw = app.keyWindow()) {
            // The screen in front (inside tab bar and navigation controllers), where screens
            // take keys.
            ViewController* top = KeyboardFocus::isNavigationEnabled() ? KeyboardFocus::frontController() : nullptr;
            // Without such a screen the topmost presented controller takes the keys, and in a
            // window without controllers the window itself.
            if (!top) top = kw->topmostController();
            start = top ? static_cast<Responder*>(top) : static_cast<Responder*>(kw);
        }
    return start;
}
}  // namespace

// Walks up the responder chain and takes the first command that fits, so a view's own command goes
// before one of its controller. The modifiers must match exactly: a command for Control+C does not
// answer Control+Shift+C.
KeyCommandRef Application::keyCommandFor(const KeyEvent& e) {
    Responder* start = keyResponder(*this);
    if (!start) return nullptr;
    // Key commands fire on a key going down; a modifier pressed alone counts with the
    // empty input.
    if (e.type != KeyEvent::KeyDown && !modifierWentDown(e)) return nullptr;
    std::string input = keyCommandInput(e);
    uint32_t flags = e.modifierFlags & kKeyModifierDeviceMask;
    // The commands are built by the responders' own code, which may let go of the one the walk
    // started from.
    std::shared_ptr<Responder> keepStart = start->shared_from_this();
    for (Responder* r = start; r; r = r->nextResponder())
        for (auto& cmd : r->keyCommands())
            if (cmd && cmd->input() == input && (cmd->modifierFlags() & kKeyModifierDeviceMask) == flags) return cmd;
    return nullptr;
}

// Returns true when the input was queued and must not be dispatched now. waiting_ holds input for
// one screen, waitingFor_, and keeps it in the order typed.
bool Application::waitForScreen(WaitingInput in) {
    ViewController* screen = keysScreen(*this);
    if (!waiting_.empty()) {
        // As long as something waits for this screen, later input joins the queue even if the
        // screen has arrived; dispatched at once, it would overtake what was typed before it.
        if (screen && screen == waitingFor_.lock().get()) {
            waiting_.push_back(std::move(in));
            // Come while the screen's waiting input was on its way: it follows.
            if (!screen->isAppearing()) RunLoop::main().perform([] { Application::shared().deliverWaiting(); });
            return true;
        }
        // That screen went, or an alert has the keys: nothing of it reaches another screen.
        dropWaiting();
    }
    // During delivery input goes straight through, otherwise it would be put back in the queue it
    // came from.
    if (deliveringWaiting_ || !screen || !screen->isAppearing()) return false;
    waitingFor_ = screen->weak_from_this();
    waiting_.push_back(std::move(in));
    updateTextInputState();
    return true;
}

void Application::screenDidAppear() {
    // Through the run loop, so that the appearance calls still under way finish before the first
    // key arrives.
    if (!waiting_.empty()) RunLoop::main().perform([] { Application::shared().deliverWaiting(); });
    updateTextInputState();
}

// Hands over the queued input one at a time. Each item may change what is on screen, so the
// receiver is checked again after every one.
void Application::deliverWaiting() {
    if (waiting_.empty() || deliveringWaiting_) return;
    ViewController* screen = keysScreen(*this);
    if (!screen || screen != waitingFor_.lock().get()) {
        dropWaiting();
        return;
    }
    // Still sliding in: its appearance brings them.
    if (screen->isAppearing()) return;
    // A key may lead back here through an appearance or a nested event; the flag keeps one loop at
    // work.
    deliveringWaiting_ = true;
    while (!waiting_.empty()) {
        // Taken out before it is dispatched, because the handlers may add to the queue or clear
        // it.
        WaitingInput in = std::move(waiting_.front());
        waiting_.pop_front();
        switch (in.kind) {
            case WaitingInput::Kind::Key:
                // As the event source does: the text right after a key that was taken is
                // that key's, and is not typed.
                if (dispatchKey(in.key) && in.key.type == KeyEvent::KeyDown && !waiting_.empty() &&
                    waiting_.front().kind == WaitingInput::Kind::Text)
                    waiting_.pop_front();
                break;
            case WaitingInput::Kind::Text: dispatchText(in.text); break;
            case WaitingInput::Kind::Composition: dispatchComposition(in.text, in.cursor); break;
        }
        if (waiting_.empty()) break;
        // A key that brought in another screen: the rest waits for that one. A key that
        // gave the keys to an alert or to a session: the rest is dropped.
        ViewController* now = keysScreen(*this);
        if (!now) {
            waiting_.clear();
        } else if (now->isAppearing()) {
            // The rest stays queued under the new screen's name; its screenDidAppear starts the
            // delivery again.
            waitingFor_ = now->weak_from_this();
            break;
        }
    }
    deliveringWaiting_ = false;
    if (waiting_.empty()) waitingFor_.reset();
    updateTextInputState();
}

// Input meant for a screen that has gone is thrown away whole, so that no part of it lands in
// whatever took its place.
void Application::dropWaiting() {
    waiting_.clear();
    waitingFor_.reset();
    updateTextInputState();
}

bool Application::sendKey(const KeyEvent& e) {
    // Noted on arrival, even if the key itself has to wait: the set tells which keys are down now.
    if (e.type == KeyEvent::KeyDown) keysDown_.insert(e.usage);
    else if (e.type == KeyEvent::KeyUp) keysDown_.erase(e.usage);
    // A queued key is reported as not taken, since nobody knows yet. The event source then sends
    // the key's text as well, and deliverWaiting drops it if the key turns out to be taken.
    if (waitForScreen({WaitingInput::Kind::Key, e, {}, 0})) return false;
    return dispatchKey(e);
}

// A key is offered in a fixed order: the observer, key commands, the responder's own handler,
// plain editing, and last the keyboard focus. The result says whether it was taken.
bool Application::dispatchKey(const KeyEvent& e) {
    // While an alert is up, what it covers (a session's raw keys) hears no key, only a key or
    // a modifier let go, so that none pressed before the alert came stays down behind it.
    if (keyObserver_ && (!alertInFront(*this) || e.type == KeyEvent::KeyUp ||
                         (e.type == KeyEvent::FlagsChanged && !modifierWentDown(e))))
        keyObserver_(e);
    // A key held since before the alert in front came: its repeats answer nothing there.
    if (alertInFront(*this) && AlertView::isKeyHeldFromBefore(e)) return true;
    // A command uses the key up: it is neither passed to the responder nor typed.
    if (auto cmd = keyCommandFor(e)) {
        cmd->fire();
        layoutWindows();
        return true;
    }
    Responder* start = keyResponder(*this);
    if (!start) return false;
    // The key may close the very screen that handles it.
    auto keep = start->shared_from_this();
    bool handled = start->keyEvent(e);
    bool typed = false;
    if (!handled && e.type == KeyEvent::KeyDown && start->acceptsTextInput() &&
        !(e.modifierFlags & (kKeyModifierControl | kKeyModifierCommand))) {
        // Backspace, Return and Tab are carried out here because they come as keys. Other
        // characters arrive through sendText, so typed goes back to false for them.
        typed = true;
        if (e.usage == kHidBackspace) start->deleteBackward();
        else if (e.usage == kHidReturn || e.usage == kHidKeypadEnter) start->insertText("\n");
        else if (e.usage == kHidTab) start->insertText("\t");
        else typed = false;
    }
    // Keys nobody took move the keyboard focus (Tab, the arrows, Return, Escape).
    if (!handled && !typed) handled = KeyboardFocus::shared().handleKey(e);
    layoutWindows();
    return handled;
}

// Where typed or composed text goes: the first responder, else the text field that has the
// keyboard focus and its ring without being edited, which edits again from where its caret
// was. Nowhere while an alert or a sheet is up, unless into a field of its own.
static Responder* textResponder(Application& app) {
    if (alertOverFirstResponder(app)) return nullptr;
    Responder* r = app.firstResponder();
    if (r && r->acceptsTextInput()) return r;
    // A first responder that takes no text keeps the typing to itself; the ringed field is tried
    // only when nobody has the focus.
    if (r) return nullptr;
    return KeyboardFocus::shared().resumeTyping();
}

void Application::sendText(const std::string& utf8) {
    // Empty text is dropped before it can enter the queue.
    if (utf8.empty() || waitForScreen({WaitingInput::Kind::Text, {}, utf8, 0})) return;
    dispatchText(utf8);
}

void Application::dispatchText(const std::string& utf8) {
    Responder* r = textResponder(*this);
    if (!r) return;
    auto keep = r->shared_from_this();
    r->insertText(utf8);
    layoutWindows();
}

void Application::sendComposition(const std::string& utf8, int cursor) {
    // Unlike sendText this lets an empty string through, because that is how a composition ends.
    if (waitForScreen({WaitingInput::Kind::Composition, {}, utf8, cursor})) return;
    dispatchComposition(utf8, cursor);
}

void Application::dispatchComposition(const std::string& utf8, int cursor) {
    // With no first responder there is nothing to clear, and going on would make textResponder
    // start editing the ringed field again.
    if (utf8.empty() && !firstResponder()) return;
    Responder* r = textResponder(*this);
    // A composition that ends while an alert is up still takes away what its field under
    // the alert showed of it.
    if (!r && utf8.empty() && firstResponder() && firstResponder()->acceptsTextInput()) r = firstResponder();
    if (!r) return;
    auto keep = r->shared_from_this();
    r->setMarkedText(utf8, cursor);
}

void Application::layoutWindows() {
    // windows() returns strong references in a list of its own, so layout code may show, hide or
    // release windows during the loop.
    for (auto& w : windows()) w->layoutIfNeeded();
    // A field with the focus may have gone with its screen (or come back).
    updateTextInputState();
}

// The Will notifications are posted while the old state still holds, the Did ones after the
// change. From Background to Active observers hear WillEnterForeground and then DidBecomeActive;
// from Active to Background, WillResignActive and then DidEnterBackground.
void Application::setApplicationState(ApplicationState s) {
    if (s == state_) return;
    ApplicationState old = state_;
    auto& nc = NotificationCenter::defaultCenter();
    // Platform order: active <-> inactive <-> background.
    if (old == ApplicationState::Active) nc.post(kApplicationWillResignActiveNotification);
    if (old == ApplicationState::Background) nc.post(kApplicationWillEnterForegroundNotification);
    state_ = s;
    if (s == ApplicationState::Background) nc.post(kApplicationDidEnterBackgroundNotification);
    if (s == ApplicationState::Active) nc.post(kApplicationDidBecomeActiveNotification);
}

void Application::setIdiomFollowsScreenWidth(bool on) {
    idiomFollowsWidth_ = on;
    // Takes effect at once for the present width. Turning it off leaves the idiom as it last was.
    if (on) mainScreenWidthChanged(Screen::mainScreen()->bounds().width());
}

void Application::mainScreenWidthChanged(double width) {
    if (!idiomFollowsWidth_) return;
    // A width equal to the limit already counts as a tablet. Only a change of idiom is posted, so
    // dragging a window's edge stays quiet until it crosses the limit.
    InterfaceIdiom idiom = width < kTabletIdiomMinWidth ? InterfaceIdiom::Phone : InterfaceIdiom::Pad;
    if (idiom == idiom_) return;
    idiom_ = idiom;
    View::bumpRenderGeneration();
    NotificationCenter::defaultCenter().post(kUserInterfaceIdiomDidChangeNotification);
}

void Application::mainScreenBoundsChanged() {
    // With the keyboard hidden there is nothing to place; the next one shown reads the new bounds
    // itself.
    if (keyboardShown_) updateInputViews();
}

void Application::setIdleTimerDisabled(bool d) {
    // The handler hears only changes.
    if (d == idleTimerDisabled_) return;
    idleTimerDisabled_ = d;
    if (idleTimerHandler_) idleTimerHandler_(d);
}

void Application::setWindowFullScreen(bool on) {
    // With a handler set, the state is not touched here: it changes when windowFullScreenDidChange
    // is called. Without one the request is taken as done.
    if (windowFullScreenHandler_) windowFullScreenHandler_(on);
    else windowFullScreenDidChange(on);
}

void Application::windowFullScreenDidChange(bool on) {
    if (on == windowFullScreen_) return;
    windowFullScreen_ = on;
    NotificationCenter::defaultCenter().post(kWindowFullScreenDidChangeNotification, on);
}

void Application::willTerminate() {
    // What is being typed is kept as leaving its field keeps it: the field ends its editing
    // (its delegate takes the text under its own rules) before anyone hears of the end.
    terminating_ = true;
    // terminating_ is set already, so whatever runs as the field ends its editing can tell that
    // the application is closing.
    if (Responder* r = firstResponder()) r->resignFirstResponder();
    NotificationCenter::defaultCenter().post(kApplicationWillTerminateNotification);
}

void Application::setStatusBarHidden(bool h, bool) {
    statusBarHidden_ = h;
    View::bumpRenderGeneration();
}

InterfaceOrientation Application::statusBarOrientation() const {
    // Derived from the main screen's shape; a square screen counts as portrait.
    Rect b = Screen::mainScreen()->bounds();
    return b.width() > b.height() ? InterfaceOrientation::LandscapeRight : InterfaceOrientation::Portrait;
}

bool Application::canOpenURL(const std::string& url) {
    // Only web and mail addresses go to the desktop's handler: a page or a server must not
    // make it open files or start other programs.
    const std::string lower = asciiLowercase(url.substr(0, 8));
    bool scheme = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("mailto:", 0) == 0;
    if (!scheme || url.size() > 8192) return false;
    // The cast matters where char is signed: the UTF-8 byte 0xC3 must compare as 195, not as -61,
    // which would be refused as a control character.
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

bool Application::openURL(const std::string& url) {
    if (!canOpenURL(url)) {
        // The refused text itself is not written to the log.
        sysLog(LogLevel::Error, "openURL: refused an address that is not a web or mail address");
        return false;
    }
    if (!urlOpener_) {
        sysLog(LogLevel::Info, "openURL: no handler for " + url);
        return false;
    }
    return urlOpener_(url);
}

// Puts the shared state back to its start. Nobody is told: a first responder is forgotten without
// its resign call, and the handlers that were set, such as the URL opener, are not cleared here.
void Application::reset() {
    waiting_.clear();
    waitingFor_.reset();
    deliveringWaiting_ = false;
    KeyboardFocus::shared().reset();
    // Hidden before it is released, so that it leaves the list of windows in the usual way.
    if (keyboardWindow_) keyboardWindow_->setHidden(true);
    keyboardWindow_ = nullptr;
    shownInputView_ = nullptr;
    shownAccessory_ = nullptr;
    keyboardShown_ = false;
    keyboardFrame_ = {};
    softKeyboardEnabled_ = false;
    MenuController::shared().setMenuVisible(false);
    touches_.clear();
    keysDown_.clear();
    doubleClickInterval_ = kDefaultDoubleClickInterval;
    windows_.clear();
    key_.reset();
    firstResponder_.reset();
    firstResponderRaw_ = nullptr;
    mouseView_.reset();
    mouseButtons_ = 0;
    lastTapTime_ = -1;
    lastTapCount_ = 0;
    textInput_ = false;
    statusBarHidden_ = false;
    state_ = ApplicationState::Inactive;
    windowFullScreen_ = false;
    terminating_ = false;
    idiomFollowsWidth_ = false;
}

// ---- Pasteboard ---------------------------------------------------------------------

Pasteboard& Pasteboard::general() {
    static Pasteboard p;
    return p;
}
// A backend, once set, is the one source for reading; the local copy serves only without it.
std::string Pasteboard::string() const { return get_ ? get_() : local_; }
void Pasteboard::setString(const std::string& s) {
    // Written in both places, so the last text set here is still there when the backend is taken
    // away by passing empty functions.
    local_ = s;
    if (set_) set_(s);
}
void Pasteboard::setBackend(std::function<std::string()> get, std::function<void(const std::string&)> set) {
    get_ = std::move(get);
    set_ = std::move(set);
}

}  // namespace ql

namespace ql {

// ---- MenuController -----------------------------------------------------------------

namespace {
// The strip of the edit menu: one row of titles. items is filled first, then layoutItems computes
// the rectangles that drawing and hit testing share.
class MenuBar : public View {
public:
    std::vector<MenuController::Item> items;
    std::vector<Rect> rects;
    void layoutItems() {
        rects.clear();
        double x = 0;
        Font f = Font::systemFont(14);
        for (auto& i : items) {
            // Each title gets 12 points of room on both sides. Titles 40 and 30 wide give cells of
            // 64 and 54, the second starting at 64, and a bar 118 wide.
            double w = textSize(i.title, f).width + 24;
            rects.push_back({x, 0, w, 36});
            x += w;
        }
        setBounds({0, 0, x, 36});
    }
    void drawRect(GraphicsContext& ctx, const Rect&) override {
        ctx.fillRoundedRect(bounds(), 7, Color::white(0.1, 0.92));
        for (size_t i = 0; i < items.size(); ++i) {
            ctx.drawText(items[i].title, rects[i], Font::systemFont(14), Color::whiteColor(), TextAlignment::Center);
            // A thin line before each item but the first, 24 high and centred in the 36 of the
            // bar.
            if (i > 0) ctx.fillRect({rects[i].minX(), 6, 1, 24}, Color::white(1, 0.3));
        }
    }
    // Empty on purpose: an item is picked where the finger lifts, wherever on the bar it went
    // down.
    void touchesBegan(const TouchSet&, Event*) override {}
    void touchesMoved(const TouchSet&, Event*) override {}
    void touchesCancelled(const TouchSet&, Event*) override {}
    void touchesEnded(const TouchSet& t, Event*) override {
        if (t.empty()) return;
        Point p = t.front()->locationInView(this);
        for (size_t i = 0; i < rects.size(); ++i)
            if (rects[i].contains(p)) {
                // This closes the menu, which drops the window and its hold on this bar, so
                // nothing of the bar is used afterwards.
                MenuController::shared().tapItem(int(i));
                return;
            }
    }
};

// The nearest responder, from the first responder up, that can carry out the action; null if
// nobody can.
Responder* performerFor(const std::string& action) {
    for (Responder* r = Application::shared().firstResponder(); r; r = r->nextResponder())
        if (r->canPerformAction(action)) return r;
    return nullptr;
}
}  // namespace

MenuController& MenuController::shared() {
    static MenuController m;
    return m;
}

// The target is kept in screen coordinates, since the menu gets a window of its own. A rectangle
// at (110, 70) in a window whose origin is (200, 100) becomes (310, 170). Without a view r is
// taken as it is.
void MenuController::setTargetRect(const Rect& r, View* v) {
    target_ = v ? v->convertRectTo(r, nullptr) : r;
    if (v && v->window()) target_ = target_.offsetBy(v->window()->frame().x(), v->window()->frame().y());
}

// Worked out anew on each call, so the result depends on the first responder of that moment.
std::vector<MenuController::Item> MenuController::enabledItems() const {
    std::vector<Item> out;
    for (auto& i : items_)
        if (performerFor(i.action)) out.push_back(i);
    return out;
}

View* MenuController::menuView() const {
    return window_ && !window_->subviews().empty() ? window_->subviews().front().get() : nullptr;
}

// The menu's window is made anew each time it is shown and let go when it is hidden. It is never
// made key, so the field being edited keeps the focus and the keys.
void MenuController::setMenuVisible(bool visible, bool) {
    if (!visible) {
        visible_ = false;
        if (window_) window_->setHidden(true);
        window_ = nullptr;
        return;
    }
    auto items = enabledItems();
    // A menu without items is not shown.
    if (items.empty()) return;
    auto bar = std::make_shared<MenuBar>();
    bar->items = items;
    bar->layoutItems();
    Rect sb = Screen::mainScreen()->bounds();
    double w = bar->bounds().width();
    // Centred on the target and kept on the screen: a middle at 30 and a bar 118 wide would start
    // at -29, so it starts at 0. The inner max keeps the upper limit from falling below the lower
    // one, which std::clamp does not allow, when the bar is wider than the screen.
    double x = std::clamp(target_.midX() - w / 2, 0.0, std::max(0.0, sb.width() - w));
    // Above the target with a gap of 8 (36 + 8 = 44). A target at y 30 has no room for that, so
    // the bar goes 8 below it.
    double y = target_.minY() - 44 >= 0 ? target_.minY() - 44 : target_.maxY() + 8;
    if (window_) window_->setHidden(true);
    window_ = std::make_shared<Window>(Rect{x, y, w, 36});
    window_->setWindowLevel(WindowLevel::StatusBar);
    bar->setFrame({0, 0, w, 36});
    window_->addSubview(bar);
    window_->setHidden(false);
    visible_ = true;
}

void MenuController::tapItem(int i) {
    // Read before the menu closes, to match the index to the items as they are now. An index out
    // of range only closes the menu.
    auto items = enabledItems();
    setMenuVisible(false);
    if (i < 0 || i >= int(items.size())) return;
    if (Responder* r = performerFor(items[size_t(i)].action)) {
        // The action may remove the responder that performs it.
        auto keep = r->shared_from_this();
        r->performAction(items[size_t(i)].action);
    }
}

}  // namespace ql
