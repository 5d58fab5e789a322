/*
 * Shows alerts and action sheets, one at a time apart from the panels that controllers host, and
 * keeps the others waiting. show() enters an alert in a list and putOnScreen() gives it a window;
 * a click or a key ends in tapButton(), which tells the delegate and the callback and then
 * dismisses, and that brings up the next one waiting. When another alert comes to the front,
 * frontChanged() notes the time and the keys held, so that input begun earlier does not answer it.
 * AlertController puts such a panel in its own view and hands the tapped action to its dismissal.
 * The lists are shared by the whole process and have no lock: use them on the main thread.
 */
#include "platform/ui/Alert.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/Application.h"
#include "platform/ui/Focus.h"

namespace ql {

namespace {
// Shown and not yet answered, on screen or waiting, in the order they were shown.
std::vector<std::shared_ptr<AlertView>>& shown() {
    static std::vector<std::shared_ptr<AlertView>> v;
    return v;
}
// The alert in front when last looked at (frontChanged).
std::weak_ptr<AlertView>& front() {
    // Weak, so that remembering the front alert does not keep it alive.
    static std::weak_ptr<AlertView> f;
    return f;
}
constexpr double kAlertWidth = 270, kButtonHeight = 44, kSheetButtonHeight = 50;
}  // namespace

// The window that holds one alert over a dimming layer; it takes the keys while the
// alert is up (AlertView::buttonKeyCommands).
class AlertHostWindow : public Window {
public:
    explicit AlertHostWindow(const Rect& f) : Window(f) {}
    // Weak because the alert holds this window (host_): a strong pointer back would keep both
    // alive for ever.
    std::weak_ptr<AlertView> alert;
    std::vector<KeyCommandRef> keyCommands() override { return AlertView::buttonKeyCommands(alert); }
    // Draws nothing itself; the dimming is a view of its own, so that it can fade apart from the
    // panel (putOnScreen).
    void drawRect(GraphicsContext&, const Rect&) override {}
};

// Every alert in existence (main thread), so that a delegate going away can be forgotten.
static std::set<AlertView*>& allAlerts() {
    static std::set<AlertView*> s;
    return s;
}

// Alerts hold their delegate as a plain pointer. A delegate that goes first takes itself out of
// each alert that still names it, so that a later tap or did-dismiss call finds null instead of a
// dangling pointer.
AlertViewDelegate::~AlertViewDelegate() {
    for (AlertView* a : allAlerts())
        if (a->delegate() == this) a->setDelegate(nullptr);
}

AlertView::~AlertView() { allAlerts().erase(this); }

AlertView::AlertView(const std::string& title, const std::string& message, AlertViewDelegate* delegate,
                     const std::string& cancelButtonTitle, const std::vector<std::string>& others)
    : title_(title), message_(message), delegate_(delegate) {
    allAlerts().insert(this);
    // An empty title means no cancel button. With one, it has index 0 and the others follow:
    // cancel "No" and others {"Yes"} give No 0 and Yes 1.
    if (!cancelButtonTitle.empty()) {
        buttons_.push_back(cancelButtonTitle);
        cancelIndex_ = 0;
    }
    for (auto& o : others) buttons_.push_back(o);
    setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
}

// The index returned is the one the delegate and the callback get when this button is tapped.
// Buttons are only ever appended here, so indices given out earlier stay right.
int AlertView::addButton(const std::string& title) {
    buttons_.push_back(title);
    setNeedsLayout();
    return int(buttons_.size()) - 1;
}

std::string AlertView::buttonTitleAtIndex(int i) const {
    return i >= 0 && i < int(buttons_.size()) ? buttons_[i] : std::string();
}

int AlertView::firstOtherButtonIndex() const {
    for (int i = 0; i < int(buttons_.size()); ++i)
        if (i != cancelIndex_ && i != destructiveIndex_) return i;
    return -1;
}

// The button that Return presses when no ring is shown. A preferred index out of range is passed
// over; then comes the first ordinary button, then the cancel button. With only Cancel and a
// destructive Delete this gives Cancel, so Return does not delete. The last line is reached when
// there is neither an ordinary nor a cancel button.
int AlertView::preferredButtonIndex() const {
    if (preferredIndex_ >= 0 && preferredIndex_ < int(buttons_.size())) return preferredIndex_;
    int other = firstOtherButtonIndex();
    if (other >= 0) return other;
    if (cancelIndex_ >= 0) return cancelIndex_;
    return buttons_.empty() ? -1 : 0;
}

// Serves both AlertHostWindow and AlertController. Each command holds the alert weakly and looks
// at its state when the key is pressed, so a command from a list made earlier does nothing once
// the alert has gone or was answered.
std::vector<KeyCommandRef> AlertView::buttonKeyCommands(const std::weak_ptr<AlertView>& alert) {
    auto command = [alert](const char* input, uint32_t mods, void (*fn)(AlertView&)) {
        return std::make_shared<KeyCommand>(input, mods, [alert, fn](KeyCommand&) {
            auto a = alert.lock();
            if (!a || !a->visible_ || a->numberOfButtons() == 0) return;
            // Answered by keys: the window under it shows its focus again.
            KeyboardFocus::shared().keyboardUsed();
            fn(*a);
        });
    };
    // (tapButton passes over an index of -1: no cancel button, no ring.)
    std::vector<KeyCommandRef> out = {
        command("\r", 0, [](AlertView& a) { a.tapButton(a.ringed_ >= 0 ? a.ringed_ : a.preferredButtonIndex()); }),
        // Escape: the cancel button; an alert of one button (a notice, a sheet of only its
        // Cancel) has nothing to choose, so that one.
        command(KeyCommand::inputEscape, 0,
                [](AlertView& a) { a.tapButton(a.cancelButtonIndex() >= 0 ? a.cancelButtonIndex() : a.numberOfButtons() == 1 ? 0 : -1); })};
    // While one of the alert's fields has the focus only Return and Escape are taken: Tab, the
    // arrows and Space are left to the typing.
    auto a = alert.lock();
    if (!a || std::any_of(a->fields_.begin(), a->fields_.end(), [](auto& f) { return f->isFirstResponder(); }))
        return out;
    auto next = [](AlertView& a) { a.moveRing(true); };
    auto previous = [](AlertView& a) { a.moveRing(false); };
    for (const char* input : {"\t", KeyCommand::inputRightArrow, KeyCommand::inputDownArrow}) out.push_back(command(input, 0, next));
    for (const char* input : {KeyCommand::inputLeftArrow, KeyCommand::inputUpArrow}) out.push_back(command(input, 0, previous));
    out.push_back(command("\t", kKeyModifierShift, previous));
    // Unlike Return, Space has no fallback: before the ring is shown ringed_ is -1 and nothing is
    // pressed.
    out.push_back(command(" ", 0, [](AlertView& a) { a.tapButton(a.ringed_); }));
    return out;
}

void AlertView::moveRing(bool forward) {
    // The buttons as they are shown: from the top, then from the left.
    std::vector<Rect> r;
    Rect panel;
    buttonFrames(r, panel);
    std::vector<int> order(r.size());
    std::iota(order.begin(), order.end(), 0);
    // Index order is not the order on screen: with three buttons and the cancel button at index 0,
    // that one is drawn last and the order here is 1, 2, 0.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const Rect &ra = r[size_t(a)], &rb = r[size_t(b)];
        return ra.minY() != rb.minY() ? ra.minY() < rb.minY() : ra.minX() < rb.minX();
    });
    auto at = std::find(order.begin(), order.end(), ringed_);
    // The first key only shows the ring, on the preferred button, and does not move it. An alert
    // without buttons ends here too, with -1, so the remainder below is never taken by zero.
    if (at == order.end()) {
        ringed_ = preferredButtonIndex();
    } else {
        int n = int(order.size()), k = int(at - order.begin());
        // Adding n keeps the remainder from being negative: with three buttons, back from the
        // first (k = 0) gives (-1 % 3 + 3) % 3 = 2, the last.
        ringed_ = order[size_t(((forward ? k + 1 : k - 1) % n + n) % n)];
    }
    setNeedsDisplay();
}

// Makes the fields anew each time, even for the same style: what was typed in the old ones is
// lost, and a pointer got from textFieldAtIndex before must not be used after.
void AlertView::setAlertViewStyle(AlertViewStyle s) {
    style_ = s;
    for (auto& f : fields_) f->removeFromSuperview();
    fields_.clear();
    int n = s == AlertViewStyle::Default ? 0 : s == AlertViewStyle::LoginAndPasswordInput ? 2 : 1;
    for (int i = 0; i < n; ++i) {
        auto f = std::make_shared<TextField>();
        f->setBorderStyle(TextBorderStyle::Line);
        f->setBackgroundColor(Color::whiteColor());
        f->setFont(Font::systemFont(14));
        f->setSecureTextEntry(s == AlertViewStyle::SecureTextInput || (s == AlertViewStyle::LoginAndPasswordInput && i == 1));
        fields_.push_back(f);
        addSubview(f);
    }
    setNeedsLayout();
}

TextField* AlertView::textFieldAtIndex(int i) const {
    return i >= 0 && i < int(fields_.size()) ? fields_[i].get() : nullptr;
}

// The one place that works out the panel and its buttons: drawing, hit testing and the ring's
// order all ask it, so they agree. out[i] belongs to buttons_[i] wherever it lies on screen. An
// alert without text or fields has a head of 20 + 16 = 36; with two buttons the panel is then 270
// by 80 and each button 135 wide.
void AlertView::buttonFrames(std::vector<Rect>& out, Rect& panel) const {
    Rect b = bounds();
    out.clear();
    double w = isSheet_ ? std::min(b.width() - 16, 420.0) : kAlertWidth;
    double textW = w - 32;
    Size ts = title_.empty() ? Size{} : Size{textW, 0};
    auto tl = layoutTextLines(title_, Font::boldSystemFont(17), textW, 0, LineBreakMode::WordWrap);
    auto ml = layoutTextLines(message_, Font::systemFont(13), textW, 0, LineBreakMode::WordWrap);
    double th = title_.empty() ? 0 : tl.size() * textMeasurer().lineHeight(Font::boldSystemFont(17));
    double mh = message_.empty() ? 0 : ml.size() * textMeasurer().lineHeight(Font::systemFont(13));
    (void)ts;
    // Must match layoutSubviews: 34 for each field is its height of 28 and a gap of 6, and the
    // final 16 is the 8 which that method leaves above the fields plus 8 below them.
    double head = 20 + th + (mh > 0 ? 4 + mh : 0) + fields_.size() * 34 + 16;
    // A sheet without any text is its buttons alone, with no empty strip above them.
    if (isSheet_ && title_.empty() && message_.empty()) head = 0;
    int n = int(buttons_.size());
    double bh = isSheet_ ? kSheetButtonHeight : kButtonHeight;
    bool sideBySide = !isSheet_ && n == 2;
    double total = head + (sideBySide ? bh : n * bh);
    double x = b.midX() - w / 2;
    double y = isSheet_ ? b.maxY() - total - 8 : b.midY() - total / 2;
    panel = {x, y, w, total};
    double by = y + head;
    if (sideBySide) {
        // Side by side the buttons keep their index order, left to right; the cancel button is not
        // moved.
        out.push_back({x, by, w / 2, bh});
        out.push_back({x + w / 2, by, w / 2, bh});
        return;
    }
    // Stacked: the cancel button goes last (alerts with three or more buttons, and sheets).
    std::vector<int> order;
    for (int i = 0; i < n; ++i)
        if (i != cancelIndex_) order.push_back(i);
    if (cancelIndex_ >= 0 && cancelIndex_ < n) order.push_back(cancelIndex_);
    // Filled by button index, not by place: for an alert of three buttons with the cancel button
    // at 0, the order is {1, 2, 0}, so out[0] gets the lowest row, at by + 88.
    out.assign(size_t(n), Rect{});
    for (size_t k = 0; k < order.size(); ++k) out[size_t(order[k])] = {x, by + k * bh, w, bh};
}

// An index out of range gives an empty rectangle.
Rect AlertView::buttonRect(int i) const {
    std::vector<Rect> r;
    Rect p;
    buttonFrames(r, p);
    return i >= 0 && i < int(r.size()) ? r[size_t(i)] : Rect{};
}
Rect AlertView::panelRect() const {
    std::vector<Rect> r;
    Rect p;
    buttonFrames(r, p);
    return p;
}

int AlertView::buttonAt(const Point& p) const {
    std::vector<Rect> r;
    Rect panel;
    buttonFrames(r, panel);
    for (int i = 0; i < int(r.size()); ++i)
        if (r[size_t(i)].contains(p)) return i;
    return -1;
}

// Measures the text with the fonts and the width that buttonFrames uses, so that the fields land
// in the room it left for them above the buttons. A change to a font or a gap has to be made in
// both, and in drawRect.
void AlertView::layoutSubviews() {
    Rect p = panelRect();
    double y = p.minY() + 20;
    auto tl = layoutTextLines(title_, Font::boldSystemFont(17), p.width() - 32, 0, LineBreakMode::WordWrap);
    auto ml = layoutTextLines(message_, Font::systemFont(13), p.width() - 32, 0, LineBreakMode::WordWrap);
    if (!title_.empty()) y += tl.size() * textMeasurer().lineHeight(Font::boldSystemFont(17));
    if (!message_.empty()) y += 4 + ml.size() * textMeasurer().lineHeight(Font::systemFont(13));
    y += 8;
    for (auto& f : fields_) {
        f->setFrame({p.minX() + 16, y, p.width() - 32, 28});
        y += 34;
    }
}

void AlertView::drawRect(GraphicsContext& ctx, const Rect&) {
    std::vector<Rect> r;
    Rect p;
    buttonFrames(r, p);
    ctx.fillRoundedRect(p, 12, Color::white(0.97));
    double y = p.minY() + 20;
    double w = p.width() - 32;
    if (!title_.empty()) {
        auto lines = layoutTextLines(title_, Font::boldSystemFont(17), w, 0, LineBreakMode::WordWrap);
        double h = lines.size() * textMeasurer().lineHeight(Font::boldSystemFont(17));
        ctx.drawText(title_, {p.minX() + 16, y, w, h}, Font::boldSystemFont(17), Color::black(), TextAlignment::Center,
                     LineBreakMode::WordWrap, 0, false);
        y += h + 4;
    }
    if (!message_.empty()) {
        auto lines = layoutTextLines(message_, Font::systemFont(13), w, 0, LineBreakMode::WordWrap);
        double h = lines.size() * textMeasurer().lineHeight(Font::systemFont(13));
        ctx.drawText(message_, {p.minX() + 16, y, w, h}, Font::systemFont(13), Color::black(), TextAlignment::Center,
                     LineBreakMode::WordWrap, 0, false);
    }
    for (int i = 0; i < int(r.size()); ++i) {
        Rect br = r[size_t(i)];
        if (i == pressed_) ctx.fillRect(br, Color::white(0.85));
        ctx.fillRect({br.minX(), br.minY(), br.width(), 0.5}, Color::separator());
        // Only the right one of two buttons side by side starts beyond the panel's left edge, so
        // only it gets the upright line.
        if (br.minX() > p.minX()) ctx.fillRect({br.minX(), br.minY(), 0.5, br.height()}, Color::separator());
        Color c = i == destructiveIndex_ ? Color{1, 0.23, 0.19, 1} : Color::tint();
        // Bold shows which button Return presses while no ring is drawn.
        Font f = i == preferredButtonIndex() ? Font::boldSystemFont(17) : Font::systemFont(17);
        ctx.drawText(buttons_[size_t(i)], br.insetBy(8, 0), f, c, TextAlignment::Center);
    }
    // The keyboard's ring, inside the button: clear of its separators and of the panel's
    // rounded corners.
    if (ringed_ >= 0 && ringed_ < int(r.size())) KeyboardFocus::strokeRing(ctx, r[size_t(ringed_)].insetBy(4, 4));
}

// A press that comes too early, or on an alert that is not in front, is recorded as -1, so its
// release does nothing either.
void AlertView::touchesBegan(const TouchSet& t, Event*) {
    pressed_ = t.empty() || !takesPresses() ? -1 : buttonAt(t.front()->locationInView(this));
    setNeedsDisplay();
}

void AlertView::touchesEnded(const TouchSet& t, Event*) {
    int i = t.empty() ? -1 : buttonAt(t.front()->locationInView(this));
    int p = pressed_;
    pressed_ = -1;
    setNeedsDisplay();
    // The release must fall on the button where the press began. The front is asked for again
    // because another alert may have come up while the button was held.
    if (i >= 0 && i == p && topmostAlert().get() == this) tapButton(i);
}

// The newest alert with a window of its own wins over every controller's panel, even one shown
// after it; such a panel is returned only when no alert of the other kind is on screen. Null when
// nothing is.
std::shared_ptr<AlertView> AlertView::topmostAlert() {
    std::shared_ptr<AlertView> panel;
    for (auto it = shown().rbegin(); it != shown().rend(); ++it) {
        if ((*it)->waiting_) continue;
        if (!(*it)->hosted_) return *it;
        if (!panel) panel = *it;
    }
    return panel;
}

// For clicks only. The second click of a double click that began on what was there before would
// otherwise press a button that has just appeared under the pointer. With an interval of 0.5 s, an
// alert in front since 10.0 takes presses from 10.5.
bool AlertView::takesPresses() const {
    return visible_ && !waiting_ && front().lock().get() == this &&
           RunLoop::main().now() - frontSince_ >= Application::shared().doubleClickInterval();
}

// True only for the repeats of a key that was already down when the front alert came up, such as a
// Return still held from the window below. Changes of modifier keys are not looked at.
bool AlertView::isKeyHeldFromBefore(const KeyEvent& e) {
    auto a = front().lock();
    if (!a || e.type == KeyEvent::FlagsChanged) return false;
    auto held = a->keysHeldBefore_.find(e.usage);
    if (held == a->keysHeldBefore_.end()) return false;
    // Let go, or pressed anew (its release went unheard): from now on it is a key like any.
    if (e.type == KeyEvent::KeyUp || !e.isRepeat) {
        a->keysHeldBefore_.erase(held);
        return false;
    }
    return true;
}

// To be called after a change to the list or to an alert's waiting_. When the front is still the
// same it returns at once, so an extra call does not start the waiting time for clicks again.
void AlertView::frontChanged() {
    auto now = topmostAlert();
    auto before = front().lock();
    if (now == before) return;
    front() = now;
    // A press that began on the one in front before goes nowhere.
    if (before) {
        before->pressed_ = -1;
        before->setNeedsDisplay();
    }
    if (!now) return;
    now->pressed_ = -1;
    now->frontSince_ = RunLoop::main().now();
    // Keys down at this moment belong to what was in front before; isKeyHeldFromBefore takes them
    // out again one by one.
    now->keysHeldBefore_ = Application::shared().keysDown();
    now->setNeedsDisplay();
}

// Does nothing while an alert with its own window is up. Security questions go first, then the
// others in the order they were shown: with A, B and C waiting and only B a security question,
// they come as B, A, C.
void AlertView::showNextWaiting() {
    auto& s = shown();
    if (std::any_of(s.begin(), s.end(), [](auto& a) { return !a->waiting_ && !a->hosted_; })) return;
    auto next = std::find_if(s.begin(), s.end(), [](auto& a) { return a->waiting_ && a->securityQuestion_; });
    if (next == s.end()) next = std::find_if(s.begin(), s.end(), [](auto& a) { return a->waiting_; });
    if (next == s.end()) return;
    // A copy of the pointer: the alert stays alive and `a` stays good even if something called
    // from putOnScreen changes the list and so invalidates `next`.
    auto a = *next;
    a->putOnScreen();
}

// The alert must be owned by a shared_ptr. The list then holds it until it is dismissed, so the
// caller need not keep it. A second call while it is shown or waiting does nothing.
void AlertView::show() {
    if (visible_) return;
    auto self = std::static_pointer_cast<AlertView>(shared_from_this());
    visible_ = true;
    // Set before the search below: this alert is already in the list and would otherwise find
    // itself as the one that is up.
    waiting_ = true;
    shown().push_back(self);
    if (!hosted_) {
        // Another alert is up (never more than one, besides the panels of controllers).
        auto& s = shown();
        auto up = std::find_if(s.begin(), s.end(), [](auto& a) { return !a->waiting_ && !a->hosted_; });
        if (up != s.end()) {
            // Only a security question pushes aside an alert that is up, and only one that is not
            // a security question itself. In the other cases this alert stays in the list as
            // waiting until showNextWaiting picks it. The one pushed aside keeps its place and
            // comes back the same way.
            if (!securityQuestion_ || (*up)->securityQuestion_) return;
            (*up)->stepBack();
        }
    }
    putOnScreen();
}

// Takes the alert off the screen without answering it: visible_ stays true, it remains in the list
// and the delegate hears nothing. The fields stay too, with what was typed in them.
void AlertView::stepBack() {
    if (!visible_ || waiting_) return;
    waiting_ = true;
    for (auto& f : fields_)
        if (f->isFirstResponder()) f->resignFirstResponder();
    // The local copy keeps the window alive until the alert has been taken out of it.
    auto host = host_;
    host_ = nullptr;
    if (host) {
        host->setHidden(true);
        removeFromSuperview();
    }
    frontChanged();
}

// Also brings back an alert that stepped back, in a new window; the ring and a press from its
// earlier time on screen are forgotten.
void AlertView::putOnScreen() {
    waiting_ = false;
    ringed_ = -1;
    pressed_ = -1;
    // The controller's view already holds the panel, so no window is made for it.
    if (hosted_) {
        frontChanged();
        return;
    }
    auto self = std::static_pointer_cast<AlertView>(shared_from_this());
    // The alert opens on the screen of the window in use, or on the main one when no window has
    // the keys.
    Window* kw = Application::shared().keyWindow();
    auto screen = kw ? kw->screen() : Screen::mainScreen();
    auto host = std::make_shared<AlertHostWindow>(screen->bounds());
    host->alert = self;
    host->setScreen(screen);
    host->setWindowLevel(WindowLevel::Alert);
    host_ = host;
    // Only the dimming fades in: the panel is opaque from its first frame, so nothing
    // behind it ever shows through its text.
    auto dim = std::make_shared<View>(host->bounds());
    dim->setBackgroundColor(Color::white(0, 0.4));
    dim->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    dim->setUserInteractionEnabled(false);
    // show() may be called from inside an animation: without this the frame and the starting alpha
    // would be animated as well.
    View::performWithoutAnimation([&] {
        setFrame(host->bounds());
        dim->setAlpha(0);
    });
    // The dimming goes in first so that it lies under the alert.
    host->addSubview(dim);
    host->addSubview(self);
    host->makeKeyAndVisible();
    layoutIfNeeded();
    View::animate(0.2, [&] { dim->setAlpha(1); });
    if (!fields_.empty()) fields_.front()->becomeFirstResponder();
    frontChanged();
}

// An index out of range is ignored, which the key commands rely on. The order is delegate,
// callback, dismissal, so both are told while the alert is still up. Either may dismiss it itself,
// as AlertController::tapAction does; the call at the end then finds visible_ false and returns.
void AlertView::tapButton(int index) {
    if (!visible_ || index < 0 || index >= numberOfButtons()) return;
    // The delegate or the callback may let go of the last other pointer to this alert.
    auto keep = shared_from_this();
    if (delegate_) delegate_->alertViewClickedButton(*this, index);
    if (callback_) {
        // Called through a copy, so that a callback that replaces itself is not destroyed while it
        // runs.
        auto cb = callback_;
        cb(*this, index);
    }
    dismissWithClickedButtonIndex(index, true);
}

// An index of -1 means that no button was tapped (AlertController::viewDidDisappear). visible_ is
// cleared first, so a further dismissal from inside the delegate's call returns at once.
void AlertView::dismissWithClickedButtonIndex(int index, bool animated) {
    if (!visible_) return;
    auto self = std::static_pointer_cast<AlertView>(shared_from_this());
    visible_ = false;
    waiting_ = false;
    auto& s = shown();
    // Off the list before the delegate hears of it: an alert shown from alertViewWillDismiss then
    // does not wait behind this one.
    s.erase(std::remove(s.begin(), s.end(), self), s.end());
    for (auto& f : fields_)
        if (f->isFirstResponder()) f->resignFirstResponder();
    if (delegate_) delegate_->alertViewWillDismiss(*this, index);
    auto host = host_;
    host_ = nullptr;
    if (host) {
        host->setHidden(true);
        removeFromSuperview();
    }
    // The next one waiting comes up; or the one left in front is.
    showNextWaiting();
    frontChanged();
    (void)animated;
    // The did-dismiss call comes on a later turn, as the fade-out would end.
    std::weak_ptr<Responder> weak = self;
    RunLoop::main().perform(
        [weak, index] {
            auto a = std::static_pointer_cast<AlertView>(weak.lock());
            // delegate_ is read when the call runs, not when it is set up: a delegate destroyed in
            // between has been cleared and is passed over.
            if (a && a->delegate_) a->delegate_->alertViewDidDismiss(*a, index);
        },
        animated && View::areAnimationsEnabled() ? 0.2 : 0);
    // Keep the alert alive until that call has run.
    RunLoop::main().perform([self] {}, animated && View::areAnimationsEnabled() ? 0.25 : 0);
}

// A copy of the list, with the alerts still waiting for their turn in it as well.
std::vector<std::shared_ptr<AlertView>> AlertView::visibleAlerts() { return shown(); }

// Clears everything without a word to delegates or callbacks, and brings up no waiting alert. It
// walks a copy, which keeps the alerts alive while they are taken apart.
void AlertView::dismissAll() {
    auto copy = shown();
    for (auto& a : copy) {
        a->visible_ = false;
        a->waiting_ = false;
        a->pressed_ = -1;
        if (a->host_) a->host_->setHidden(true);
        a->host_ = nullptr;
        a->removeFromSuperview();
    }
    shown().clear();
    front().reset();
}

// The base gets no cancel title because it would put that button first, at index 0. Here the
// destructive button comes first and the cancel button last: Delete, {Copy, Move} and Cancel get
// 0, 1, 2 and 3.
ActionSheet::ActionSheet(const std::string& title, AlertViewDelegate* delegate, const std::string& cancel,
                         const std::string& destructive, const std::vector<std::string>& others)
    : AlertView(title, "", delegate, "", {}) {
    isSheet_ = true;
    if (!destructive.empty()) {
        buttons_.push_back(destructive);
        destructiveIndex_ = 0;
    }
    for (auto& o : others) buttons_.push_back(o);
    if (!cancel.empty()) {
        buttons_.push_back(cancel);
        cancelIndex_ = int(buttons_.size()) - 1;
    }
}

// ---- AlertController ----------------------------------------------------------------

namespace {

// The parts of `area` that none of `holes` covers, as rectangles.
std::vector<Rect> uncovered(const Rect& area, const std::vector<Rect>& holes) {
    // Cuts the area into bands at the top and bottom edges of the holes, so that a hole covers a
    // band's full height or none of it. For an area of 100 by 100 and a hole from (20, 30) to (40,
    // 50) the bands start at 0, 30 and 50; the middle one leaves a piece 20 wide on the left and
    // one 60 wide on the right, four rectangles in all.
    std::vector<double> ys{area.minY(), area.maxY()};
    for (const Rect& h : holes) {
        // Clamped, a hole wholly above or below the area falls on its edge, and the duplicate is
        // removed below.
        ys.push_back(std::clamp(h.minY(), area.minY(), area.maxY()));
        ys.push_back(std::clamp(h.maxY(), area.minY(), area.maxY()));
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    std::vector<Rect> out;
    for (size_t i = 0; i + 1 < ys.size(); ++i) {
        double y0 = ys[i], y1 = ys[i + 1];
        std::vector<std::pair<double, double>> spans;  // what the holes cover of this band
        for (const Rect& h : holes)
            if (h.minY() <= y0 && h.maxY() >= y1 && h.maxX() > area.minX() && h.minX() < area.maxX())
                spans.emplace_back(std::max(h.minX(), area.minX()), std::min(h.maxX(), area.maxX()));
        std::sort(spans.begin(), spans.end());
        double x = area.minX();
        for (const auto& [a, b] : spans) {
            if (a > x) out.push_back({x, y0, a - x, y1 - y0});
            // The larger of the two, since a span may lie inside an earlier one: after 10 to 50, a
            // span of 20 to 30 must not bring x back to 30.
            x = std::max(x, b);
        }
        if (x < area.maxX()) out.push_back({x, y0, area.maxX() - x, y1 - y0});
    }
    return out;
}

// The dimming behind an alert controller's panel. The presentation's passthrough views
// show through undimmed, and what falls on them passes this view (and the panel in it).
class AlertBackdrop : public View {
public:
    AlertBackdrop(const Rect& frame, const PopoverPresentation& popover) : View(frame), popover_(popover) {}
    bool pointInside(const Point& p, const Event* e) const override {
        if (!View::pointInside(p, e)) return false;
        for (const Rect& h : holes())
            if (h.contains(p)) return false;
        return true;
    }
    void drawRect(GraphicsContext& ctx, const Rect&) override {
        for (const Rect& r : uncovered(bounds(), holes())) ctx.fillRect(r, Color::white(0, 0.4));
    }
    void layoutSubviews() override {
        View::layoutSubviews();
        setNeedsDisplay();  // the passthrough views may have moved with the window
    }

private:
    std::vector<Rect> holes() const {
        std::vector<Rect> out;
        for (const auto& weak : popover_.passthroughViews) {
            auto v = weak.lock();
            // A view that cannot be seen leaves no hole; it would be a bright patch that lets
            // presses through for no visible reason.
            if (!v || !v->window() || v->isHidden() || v->alpha() < 0.01) continue;
            out.push_back(convertRectFrom(v->bounds(), v.get()));
        }
        return out;
    }
    // A reference to the controller's own settings, read at each use, so passthrough views set
    // later count too. The controller must outlive any use of this view.
    const PopoverPresentation& popover_;
};

}  // namespace

AlertController::AlertController(const std::string& title, const std::string& message, AlertControllerStyle style)
    : message_(message), style_(style) {
    ViewController::setTitle(title);
    setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
}

// Before loadView there is no panel and the text is only kept, to be read when the panel is built;
// afterwards it is passed on as well. setMessage and addAction work the same way.
void AlertController::setTitle(const std::string& t) {
    ViewController::setTitle(t);
    if (panel_) panel_->setTitle(t);
}
void AlertController::setMessage(const std::string& m) {
    message_ = m;
    if (panel_) panel_->setMessage(m);
}
void AlertController::addAction(AlertActionRef a) {
    if (!a) return;
    // Actions and the panel's buttons are added in step: button i stands for actions_[i], which
    // tapAction relies on.
    actions_.push_back(a);
    if (panel_) panel_->addButton(a->title());
}
// Only stored here; loadView makes the fields and then runs these functions on them. Until then
// textFields() is empty.
void AlertController::addTextField(std::function<void(TextField&)> configure) { fieldConfigs_.push_back(std::move(configure)); }
std::vector<TextField*> AlertController::textFields() const {
    std::vector<TextField*> out;
    if (panel_)
        for (int i = 0; panel_->textFieldAtIndex(i); ++i) out.push_back(panel_->textFieldAtIndex(i));
    return out;
}

void AlertController::loadView() {
    std::string cancel;
    std::vector<std::string> others;
    if (style_ == AlertControllerStyle::ActionSheet) {
        panel_ = std::make_shared<ActionSheet>(title(), nullptr, "", "", std::vector<std::string>{});
    } else {
        panel_ = std::make_shared<AlertView>(title(), message_, nullptr, "", std::vector<std::string>{});
    }
    // The buttons keep the order of the actions. A cancel action is only marked as such, and
    // buttonFrames decides where it is drawn.
    for (auto& a : actions_) panel_->addButton(a->title());
    for (int i = 0; i < int(actions_.size()); ++i)
        if (actions_[size_t(i)]->style() == AlertActionStyle::Cancel) panel_->setCancelButtonIndex(i);
    if (!fieldConfigs_.empty()) {
        // The panel has at most two fields: a third function finds no field and is not called.
        // With two, the second hides its text unless its function changes that.
        panel_->setAlertViewStyle(fieldConfigs_.size() >= 2 ? AlertViewStyle::LoginAndPasswordInput : AlertViewStyle::PlainTextInput);
        for (size_t i = 0; i < fieldConfigs_.size(); ++i)
            if (fieldConfigs_[i] && panel_->textFieldAtIndex(int(i))) fieldConfigs_[i](*panel_->textFieldAtIndex(int(i)));
    }
    // Has to come before show(), which would otherwise open a separate window for the panel and
    // queue it behind other alerts.
    panel_->setHostedByController(true);
    // The controller owns the panel and the panel owns the callback: a strong pointer here would
    // close the circle and neither would be freed.
    std::weak_ptr<Responder> weak = shared_from_this();
    panel_->setCallback([weak](AlertView&, int i) {
        if (auto self = std::static_pointer_cast<AlertController>(weak.lock())) self->tapAction(i);
    });
    auto root = std::make_shared<AlertBackdrop>(Screen::mainScreen()->bounds(), popover_);
    root->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    panel_->setFrame(root->bounds());
    root->addSubview(panel_);
    setView(root);
    panel_->show();
}

// A hosted panel has no AlertHostWindow to offer its keys, so the controller offers them.
std::vector<KeyCommandRef> AlertController::keyCommands() {
    return panel_ && panel_->isVisible() ? AlertView::buttonKeyCommands(panel_) : std::vector<KeyCommandRef>{};
}

// After a tap the panel has already been dismissed and this does nothing.
void AlertController::viewDidDisappear(bool) {
    // Dismissed by code: the panel leaves the list of alerts on screen.
    if (panel_ && panel_->isVisible()) panel_->dismissWithClickedButtonIndex(-1, false);
}

void AlertController::tapAction(int i) {
    if (i < 0 || i >= int(actions_.size()) || !actions_[size_t(i)]->isEnabled()) return;
    AlertActionRef a = actions_[size_t(i)];
    // Dismissing may drop the last pointer to this controller while the method still runs.
    auto keep = shared_from_this();
    if (panel_) panel_->dismissWithClickedButtonIndex(i, false);
    // The action runs when the dismissal is complete, not here, and the function holds the action
    // itself, so it does not need the controller any more.
    dismissViewController(true, [a] { a->run(); });
}

}  // namespace ql
