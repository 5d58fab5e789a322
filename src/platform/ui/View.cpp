/*
 * Keeps the tree of views, passes input along the responder chain, animates properties and draws
 * the tree. A property setter stores the new model value at once and gives old and new to
 * animateProperty, which records an animation if a block is open; drawing then asks for the
 * presentation value at a given time. Size changes mark a view for layout, which layoutIfNeeded
 * carries out later. The stack of open blocks, the render generation, the display list and the
 * wake-up callback are shared by all views; of these only the generation is atomic and only the
 * callback is locked.
 */
#include "platform/ui/View.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Focus.h"
#include "platform/ui/ViewController.h"

namespace ql {

// ---- Responder ----------------------------------------------------------------------

Responder::~Responder() = default;

// A responder that already has the focus gets true without being asked again. Otherwise it must
// agree first, and the application has the last word.
bool Responder::becomeFirstResponder() {
    auto& app = Application::shared();
    if (app.firstResponder() == this) return true;
    if (!canBecomeFirstResponder()) return false;
    return app.setFirstResponder(this);
}

// True also when this responder did not have the focus, since there is nothing to give up.
bool Responder::resignFirstResponder() {
    auto& app = Application::shared();
    if (app.firstResponder() != this) return true;
    if (!canResignFirstResponder()) return false;
    return app.setFirstResponder(nullptr);
}

bool Responder::isFirstResponder() const { return Application::shared().firstResponder() == this; }

// The default for touches is to hand them to the next responder. An override that does not call
// this version ends the chain there; at the end of the chain the touch is dropped.
void Responder::touchesBegan(const TouchSet& t, Event* e) {
    if (auto n = nextResponder()) n->touchesBegan(t, e);
}
void Responder::touchesMoved(const TouchSet& t, Event* e) {
    if (auto n = nextResponder()) n->touchesMoved(t, e);
}
void Responder::touchesEnded(const TouchSet& t, Event* e) {
    if (auto n = nextResponder()) n->touchesEnded(t, e);
}
void Responder::touchesCancelled(const TouchSet& t, Event* e) {
    if (auto n = nextResponder()) n->touchesCancelled(t, e);
}
// False means that no responder up the chain took the action; keyEvent works the same way.
bool Responder::performAction(const std::string& action) {
    if (auto n = nextResponder()) return n->performAction(action);
    return false;
}

bool Responder::keyEvent(const KeyEvent& e) {
    if (auto n = nextResponder()) return n->keyEvent(e);
    return false;
}

// ---- animation blocks ---------------------------------------------------------------

namespace {
// Tells apart the animations in a view's one list; at most one of each kind is meant to be live at
// a time.
enum Prop { kBounds = 0, kCenter = 1, kTransform = 2, kAlpha = 3, kBackground = 4 };

// Shared by a block and the animations recorded in it. It outlives the block, because the
// animations and the posted callbacks hold it too, and it carries the news of an interruption to
// the stop callback.
struct AnimationGroup {
    std::string id;
    void* context = nullptr;
    bool interrupted = false;
};

// The settings of one open block. They are read at the moment a property changes, so a setting
// made later in the block does not affect changes already recorded.
struct Block {
    std::string id;
    void* context = nullptr;
    double duration = 0.2;
    double delay = 0;
    AnimationCurve curve = AnimationCurve::EaseInOut;
    bool fromCurrent = false;
    View::DidStopCallback didStop;
    std::function<void(const std::string&, void*)> willStart;
    std::shared_ptr<AnimationGroup> group = std::make_shared<AnimationGroup>();
};

// A stack: the last entry is the innermost open block, and the setters and animateProperty use
// only that one.
std::vector<Block>& blocks() {
    static std::vector<Block> b;
    return b;
}
bool& animationsEnabled() {
    static bool e = true;
    return e;
}
// A value that differs from one read earlier means that something affecting the picture has
// changed. setNeedsDisplay does not raise it; redraw requests go through the display list.
std::atomic<uint64_t> generation{1};
// The latest end time of the animations recorded so far, on the main run loop's clock. It only
// rises: interrupting or removing an animation does not bring it down.
double runningUntil = 0;

double nowMain() { return RunLoop::main().now(); }
}  // namespace

// One running change of one property. The start is an absolute time with the delay already added;
// from and to hold the values in the order used by vec().
struct View::PropertyAnimation {
    int prop;
    std::vector<double> from, to;
    double start, duration;
    AnimationCurve curve;
    std::shared_ptr<AnimationGroup> group;
    bool removed = false;
};

// Maps elapsed time to progress, both from 0 to 1. At t = 0.25, EaseIn gives 0.0625, EaseOut
// 0.4375 and EaseInOut 0.15625.
double animationProgress(AnimationCurve c, double t) {
    t = std::clamp(t, 0.0, 1.0);
    switch (c) {
        case AnimationCurve::Linear: return t;
        case AnimationCurve::EaseIn: return t * t;
        case AnimationCurve::EaseOut: return 1 - (1 - t) * (1 - t);
        case AnimationCurve::EaseInOut: return t * t * (3 - 2 * t);
    }
    return t;
}

uint64_t View::renderGeneration() { return generation.load(); }
double View::animationsRunningUntil() { return runningUntil; }
void View::bumpRenderGeneration() { ++generation; }

namespace {
std::mutex& renderWakeMutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& renderWake() {
    static std::function<void()> f;
    return f;
}
}  // namespace

void View::setRenderWakeUp(std::function<void()> wake) {
    std::lock_guard<std::mutex> g(renderWakeMutex());
    renderWake() = std::move(wake);
}

void View::requestRender() {
    // The callback is copied under the lock and called after its release, so it may itself call
    // setRenderWakeUp without blocking on the mutex.
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> g(renderWakeMutex());
        wake = renderWake();
    }
    if (wake) wake();
}

// Needs a matching commitAnimations; until then, property changes on any view belong to this
// block. A nested block takes over the timing but not the callbacks, and it has its own group, so
// it reports its end separately.
void View::beginAnimations(const std::string& id, void* context) {
    Block b;
    if (!blocks().empty()) {
        // Nested blocks inherit the timing of the enclosing one.
        const Block& outer = blocks().back();
        b.duration = outer.duration;
        b.delay = outer.delay;
        b.curve = outer.curve;
        b.fromCurrent = outer.fromCurrent;
    }
    b.id = id;
    b.context = context;
    b.group->id = id;
    b.group->context = context;
    blocks().push_back(std::move(b));
}
// Like the other block setters, does nothing when no block is open. It must come before the
// property changes it is meant for.
void View::setAnimationDuration(double s) {
    if (!blocks().empty()) blocks().back().duration = std::max(0.0, s);
}
void View::setAnimationDelay(double s) {
    if (!blocks().empty()) blocks().back().delay = std::max(0.0, s);
}
void View::setAnimationCurve(AnimationCurve c) {
    if (!blocks().empty()) blocks().back().curve = c;
}
void View::setAnimationBeginsFromCurrentState(bool b) {
    if (!blocks().empty()) blocks().back().fromCurrent = b;
}
void View::setAnimationDidStopCallback(DidStopCallback cb) {
    if (!blocks().empty()) blocks().back().didStop = std::move(cb);
}
void View::setAnimationWillStartCallback(std::function<void(const std::string&, void*)> cb) {
    if (!blocks().empty()) blocks().back().willStart = std::move(cb);
}
bool View::isInsideAnimationBlock() { return !blocks().empty(); }

// Closes the innermost block. The animations were already recorded while the properties were being
// set; what remains is to schedule the callbacks.
void View::commitAnimations() {
    if (blocks().empty()) return;
    Block b = std::move(blocks().back());
    blocks().pop_back();
    // With a delay of 0.1 and a duration of 0.2 the stop callback is due after 0.3 seconds. With
    // animations turned off it is due without delay.
    double total = animationsEnabled() ? b.delay + b.duration : 0;
    auto group = b.group;
    if (b.willStart) {
        auto ws = b.willStart;
        RunLoop::main().perform([ws, group] { ws(group->id, group->context); }, animationsEnabled() ? b.delay : 0);
    }
    if (b.didStop) {
        auto ds = b.didStop;
        // The interrupted flag is read when the callback runs, not now, so an interruption during
        // the animation still counts. The time alone triggers it, even if the block changed no
        // property.
        RunLoop::main().perform([ds, group] { ds(group->id, !group->interrupted, group->context); }, total);
    }
    bumpRenderGeneration();
}

// Sets all the timing values itself, so inside another block nothing of the outer timing is kept.
// The completion receives false if an animation of this block was interrupted.
void View::animate(double duration, const std::function<void()>& changes, std::function<void(bool)> completion,
                   double delay, AnimationCurve curve, bool fromCurrent) {
    beginAnimations();
    setAnimationDuration(duration);
    setAnimationDelay(delay);
    setAnimationCurve(curve);
    setAnimationBeginsFromCurrentState(fromCurrent);
    if (completion)
        setAnimationDidStopCallback([completion](const std::string&, bool finished, void*) { completion(finished); });
    if (changes) changes();
    commitAnimations();
}

void View::setAnimationsEnabled(bool e) { animationsEnabled() = e; }
bool View::areAnimationsEnabled() { return animationsEnabled(); }
void View::performWithoutAnimation(const std::function<void()>& changes) {
    // The earlier setting is put back rather than simply true, so calls can be nested.
    bool was = animationsEnabled();
    animationsEnabled() = false;
    if (changes) changes();
    animationsEnabled() = was;
}

// Called by the setters after they have stored the new model value; from is the value before.
// Without an open block the new value shows at once.
void View::animateProperty(int prop, const std::vector<double>& from, const std::vector<double>& to) {
    bumpRenderGeneration();
    if (blocks().empty() || !animationsEnabled()) {
        // A plain change ends a running animation of that property.
        for (auto& a : animations_)
            if (a->prop == prop && !a->removed) {
                a->removed = true;
                a->group->interrupted = true;
            }
        return;
    }
    const Block& b = blocks().back();
    // Nothing to animate: the model value already stands. This also keeps a zero duration out of
    // the division in presentation().
    if (b.duration <= 0 || from == to) return;
    double now = nowMain();
    auto a = std::make_shared<PropertyAnimation>();
    a->prop = prop;
    // Starts from what is on screen now, so a reversed movement does not jump. The old model value
    // is passed because the stored one has already changed, and this must happen before the loop
    // below marks the running animation as removed, as presentation() skips those.
    a->from = b.fromCurrent ? presentation(prop, from, now) : from;
    a->to = to;
    a->start = now + b.delay;
    a->duration = b.duration;
    a->curve = b.curve;
    a->group = b.group;
    for (auto& old : animations_)
        if (old->prop == prop && !old->removed) {
            old->removed = true;
            // An animation that has already run its full time was not interrupted, so its block
            // still reports that it finished.
            if (old->start + old->duration > now) old->group->interrupted = true;
        }
    // Finished animations of other properties are dropped too, which keeps the list from growing.
    animations_.erase(std::remove_if(animations_.begin(), animations_.end(),
                                     [&](const std::shared_ptr<PropertyAnimation>& x) {
                                         return x->removed || x->start + x->duration <= now;
                                     }),
                      animations_.end());
    animations_.push_back(a);
    runningUntil = std::max(runningUntil, a->start + a->duration);
}

// Gives the value to show at the given time: the model value if no animation of this property is
// live or the newest one has ended, otherwise a value on the way to it.
std::vector<double> View::presentation(int prop, const std::vector<double>& model, double now) const {
    for (auto it = animations_.rbegin(); it != animations_.rend(); ++it) {
        const auto& a = **it;
        if (a.prop != prop || a.removed) continue;
        if (now >= a.start + a.duration) return model;
        // During the delay the view keeps showing the starting value.
        double t = now <= a.start ? 0 : animationProgress(a.curve, (now - a.start) / a.duration);
        std::vector<double> v(model.size());
        // The six values of a transform are blended together by the transform's own lerp, not one
        // by one.
        if (prop == kTransform && a.from.size() == 6 && a.to.size() == 6) {
            AffineTransform f{a.from[0], a.from[1], a.from[2], a.from[3], a.from[4], a.from[5]};
            AffineTransform g{a.to[0], a.to[1], a.to[2], a.to[3], a.to[4], a.to[5]};
            AffineTransform m = lerp(f, g, t);
            v = {m.a, m.b, m.c, m.d, m.tx, m.ty};
        } else {
            for (size_t i = 0; i < v.size() && i < a.from.size() && i < a.to.size(); ++i) v[i] = lerp(a.from[i], a.to[i], t);
        }
        // The target may have moved on since: blend towards the current model value.
        for (size_t i = 0; i < v.size() && i < a.to.size(); ++i) v[i] += (model[i] - a.to[i]) * t;
        return v;
    }
    return model;
}

// The model values stay as they are, so the view shows its final state at once, and the stop
// callbacks report an interruption.
void View::removeAllAnimations() {
    for (auto& a : animations_) {
        a->removed = true;
        a->group->interrupted = true;
    }
    animations_.clear();
    bumpRenderGeneration();
}

// An animation still waiting for its delay counts as well, since only the end time is tested.
bool View::hasAnimations(double now) const {
    for (auto& a : animations_)
        if (!a->removed && now < a->start + a->duration) return true;
    return false;
}

namespace {
// The order of the numbers must match the order in which the presentation functions below read
// them back.
std::vector<double> vec(const Rect& r) { return {r.origin.x, r.origin.y, r.size.width, r.size.height}; }
std::vector<double> vec(const Point& p) { return {p.x, p.y}; }
std::vector<double> vec(const AffineTransform& t) { return {t.a, t.b, t.c, t.d, t.tx, t.ty}; }
std::vector<double> vec(const Color& c) { return {c.r, c.g, c.b, c.a}; }
}  // namespace

Rect View::presentationBounds(double now) const {
    auto v = presentation(kBounds, vec(bounds_), now);
    return {v[0], v[1], v[2], v[3]};
}
Point View::presentationCenter(double now) const {
    auto v = presentation(kCenter, vec(center_), now);
    return {v[0], v[1]};
}
AffineTransform View::presentationTransform(double now) const {
    auto v = presentation(kTransform, vec(transform_), now);
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}
double View::presentationAlpha(double now) const { return presentation(kAlpha, {alpha_}, now)[0]; }
Color View::presentationBackgroundColor(double now) const {
    auto v = presentation(kBackground, vec(background_), now);
    return {v[0], v[1], v[2], v[3]};
}

// ---- View ---------------------------------------------------------------------------

View::View() = default;
// Goes through setFrame, so a view made inside an animation block may record an animation from its
// default geometry.
View::View(const Rect& f) { setFrame(f); }

namespace {
// Plain pointers that own nothing; a view in the list takes itself out when it is destroyed. The
// flag inDisplayList_ must agree with membership here.
std::vector<View*>& viewsNeedingDisplay() {
    static std::vector<View*> v;
    return v;
}
}  // namespace

View::~View() {
    // Other owners may keep a subview alive after its parent, so its pointer back must not be left
    // dangling.
    for (auto& s : subviews_) s->superview_ = nullptr;
    if (inDisplayList_) {
        auto& list = viewsNeedingDisplay();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
}

// The frame is not stored but derived from centre, bounds size and transform: centre (50, 50) and
// size 20 by 10 give an origin of (40, 45).
Rect View::frame() const {
    Rect r{center_.x - bounds_.size.width / 2, center_.y - bounds_.size.height / 2, bounds_.size.width,
           bounds_.size.height};
    if (transform_.isIdentity()) return r;
    // The transform acts about the centre.
    Rect local{-bounds_.size.width / 2, -bounds_.size.height / 2, bounds_.size.width, bounds_.size.height};
    return transform_.apply(local).offsetBy(center_.x, center_.y);
}

void View::setFrame(const Rect& f) {
    Rect n{f.minX(), f.minY(), std::abs(f.width()), std::abs(f.height())};
    Size size = n.size;
    if (!transform_.isIdentity()) {
        // Keep the transform; the untransformed size is what fits the frame.
        double sx = std::hypot(transform_.a, transform_.b), sy = std::hypot(transform_.c, transform_.d);
        // With a scale of 2, a frame 100 wide needs bounds 50 wide. A scale of zero cannot be
        // divided by, so the frame's size is used as it is.
        if (sx > 0) size.width = n.width() / sx;
        if (sy > 0) size.height = n.height() / sy;
    }
    Point c{n.midX(), n.midY()};
    if (c != center_) {
        auto old = vec(center_);
        center_ = c;
        animateProperty(kCenter, old, vec(center_));
    }
    // Only the size comes from the frame. The bounds origin, which shifts the view's own
    // coordinates, is kept.
    if (size != bounds_.size) setBounds({bounds_.origin, size});
}

// Moving only the origin shifts the content without a new layout. On a change of size the subviews
// are first resized by their masks, and layoutSubviews runs later, so it has the last say over
// their frames.
void View::setBounds(const Rect& b) {
    if (b == bounds_) return;
    Size oldSize = bounds_.size;
    auto old = vec(bounds_);
    bounds_ = b;
    animateProperty(kBounds, old, vec(bounds_));
    if (oldSize != b.size) {
        needsDisplay_ = true;
        if (autoresizesSubviews_) resizeSubviews(oldSize);
        setNeedsLayout();
    }
}

void View::setCenter(const Point& c) {
    if (c == center_) return;
    auto old = vec(center_);
    center_ = c;
    animateProperty(kCenter, old, vec(center_));
}

void View::setTransform(const AffineTransform& t) {
    if (t == transform_) return;
    auto old = vec(transform_);
    transform_ = t;
    animateProperty(kTransform, old, vec(transform_));
}

void View::setAlpha(double a) {
    // Clamped before the comparison, so setting 1.5 on an opaque view counts as no change.
    a = std::clamp(a, 0.0, 1.0);
    if (a == alpha_) return;
    double old = alpha_;
    alpha_ = a;
    animateProperty(kAlpha, {old}, {alpha_});
}

void View::setHidden(bool h) {
    if (h == hidden_) return;
    hidden_ = h;
    bumpRenderGeneration();
}

void View::setBackgroundColor(const Color& c) {
    if (c == background_) return;
    auto old = vec(background_);
    background_ = c;
    animateProperty(kBackground, old, vec(background_));
}

void View::setClipsToBounds(bool c) {
    clips_ = c;
    bumpRenderGeneration();
}
void View::setContentMode(ContentMode m) {
    contentMode_ = m;
    setNeedsDisplay();
}
void View::setCornerRadius(double r) {
    cornerRadius_ = r;
    bumpRenderGeneration();
}
void View::setBorderWidth(double w) {
    borderWidth_ = w;
    bumpRenderGeneration();
}
void View::setBorderColor(const Color& c) {
    borderColor_ = c;
    bumpRenderGeneration();
}
// The nearest view up the tree with a tint of its own decides; without one the default tint
// applies.
Color View::tintColor() const {
    for (const View* v = this; v; v = v->superview_)
        if (v->hasTint_) return v->tint_;
    return Color::tint();
}
void View::setTintColor(const Color& c) {
    hasTint_ = true;
    tint_ = c;
    setNeedsDisplay();
}

// Shares the change in size among the flexible parts in proportion to their old lengths. If the
// width grows from 100 to 140 and a subview at 10 to 70 has both side margins flexible, the
// margins 10 and 30 share the extra 40, so the left one gets 10 and the subview moves to 20.
void View::resizeSubviews(const Size& oldSize) {
    double dw = bounds_.size.width - oldSize.width, dh = bounds_.size.height - oldSize.height;
    if (dw == 0 && dh == 0) return;
    for (auto& s : subviews_) {
        unsigned m = s->autoresizing_;
        // With no flexible part the subview keeps its frame, and so its distance from the top
        // left.
        if (m == 0) continue;
        Rect f = s->frame();
        auto distribute = [](double delta, double lead, double size, double trail, bool fl, bool fs, bool ft,
                             double& outLead, double& outSize) {
            double total = (fl ? lead : 0) + (fs ? size : 0) + (ft ? trail : 0);
            int n = int(fl) + int(fs) + int(ft);
            outLead = 0;
            outSize = 0;
            if (n == 0) return;
            // Flexible parts that add up to nothing give no proportion to go by, so each gets an
            // equal share.
            if (total <= 0) {
                if (fl) outLead = delta / n;
                if (fs) outSize = delta / n;
                return;
            }
            if (fl) outLead = delta * lead / total;
            if (fs) outSize = delta * size / total;
        };
        double ox, ow, oy, oh;
        distribute(dw, f.minX(), f.width(), oldSize.width - f.maxX(), m & kAutoresizingFlexibleLeftMargin,
                   m & kAutoresizingFlexibleWidth, m & kAutoresizingFlexibleRightMargin, ox, ow);
        distribute(dh, f.minY(), f.height(), oldSize.height - f.maxY(), m & kAutoresizingFlexibleTopMargin,
                   m & kAutoresizingFlexibleHeight, m & kAutoresizingFlexibleBottomMargin, oy, oh);
        // The parent may shrink by more than the subview can give, and setFrame would turn a
        // negative size into a positive one.
        s->setFrame({f.minX() + ox, f.minY() + oy, std::max(0.0, f.width() + ow), std::max(0.0, f.height() + oh)});
    }
}

void View::addSubview(const ViewRef& v) { insertSubview(v, subviews_.size()); }

void View::insertSubview(const ViewRef& v, std::size_t index) {
    // A view may not go into itself or into one of its own descendants, as that would make a loop
    // in the tree and the walks up through superview_ would not end.
    if (!v || v.get() == this || isDescendantOf(v.get())) return;
    // Another owner, so that the view cannot be destroyed while it is in no subview list.
    ViewRef keep = v;
    Window* oldWindow = v->window();
    Window* newWindow = window();
    if (v->superview_ == this) {
        auto it = std::find(subviews_.begin(), subviews_.end(), v);
        std::size_t cur = std::size_t(it - subviews_.begin());
        subviews_.erase(it);
        // The index was counted with the view still in the list. Moving A to index 2 in A, B, C
        // leaves B, C after the removal, so index 1 is right and gives B, A, C.
        if (index > cur) --index;
        subviews_.insert(subviews_.begin() + std::min(index, subviews_.size()), v);
        bumpRenderGeneration();
        return;
    }
    // The views are told before the tree changes and again after it, and only if the window really
    // differs. Both windows were looked up beforehand, since window() follows the links that
    // change here.
    if (oldWindow != newWindow) v->setWindowRecursive(oldWindow, newWindow, false);
    v->willMoveToSuperview(this);
    if (v->superview_) v->removeFromSuperview();
    v->superview_ = this;
    subviews_.insert(subviews_.begin() + std::min(index, subviews_.size()), v);
    v->didMoveToSuperview();
    if (oldWindow != newWindow) v->setWindowRecursive(oldWindow, newWindow, true);
    didAddSubview(v.get());
    bumpRenderGeneration();
}

// If the sibling is not a subview, the view goes on top; insertSubviewBelow puts it at the very
// back instead.
void View::insertSubviewAbove(const ViewRef& v, const View* sibling) {
    for (std::size_t i = 0; i < subviews_.size(); ++i)
        if (subviews_[i].get() == sibling) return insertSubview(v, i + 1);
    addSubview(v);
}

void View::insertSubviewBelow(const ViewRef& v, const View* sibling) {
    for (std::size_t i = 0; i < subviews_.size(); ++i)
        if (subviews_[i].get() == sibling) return insertSubview(v, i);
    insertSubview(v, 0);
}

void View::removeFromSuperview() {
    View* sup = superview_;
    if (!sup) return;
    // The parent's list may hold the last reference, and this function goes on using the view
    // after it has been erased there.
    ViewRef keep = sharedView();
    Window* oldWindow = window();
    if (oldWindow) setWindowRecursive(oldWindow, nullptr, false);
    sup->willRemoveSubview(this);
    willMoveToSuperview(nullptr);
    auto& sv = sup->subviews_;
    sv.erase(std::remove(sv.begin(), sv.end(), keep), sv.end());
    // Cleared before the second round of notices, so window() already answers null in them for a
    // view taken out of a window.
    superview_ = nullptr;
    didMoveToSuperview();
    if (oldWindow) setWindowRecursive(oldWindow, nullptr, true);
    bumpRenderGeneration();
}

// Runs twice for each move: with did false before the tree changes and with true afterwards. A
// view is told before its subviews.
void View::setWindowRecursive(Window* old, Window* neu, bool did) {
    if (did) {
        didMoveToWindow();
        if (!neu) {
            // Leaving the window gives up the keyboard focus.
            auto& app = Application::shared();
            if (Responder* fr = app.firstResponder()) {
                auto* fv = dynamic_cast<View*>(fr);
                // Comparing with this view alone is enough, because the walk reaches each view of
                // the subtree in turn.
                if (fv == this) app.setFirstResponder(nullptr, true);
            }
        }
    } else {
        willMoveToWindow(neu);
    }
    // Walks over a copy, because the notices may add or remove subviews. The copy also keeps those
    // subviews alive meanwhile.
    for (auto& s : std::vector<ViewRef>(subviews_)) s->setWindowRecursive(old, neu, did);
}

// The end of the list is the front: drawing goes forwards through it and hit testing backwards.
// Only the order changes, so no move notices are sent.
void View::bringSubviewToFront(const View* v) {
    for (std::size_t i = 0; i < subviews_.size(); ++i)
        if (subviews_[i].get() == v) {
            auto keep = subviews_[i];
            subviews_.erase(subviews_.begin() + i);
            subviews_.push_back(keep);
            bumpRenderGeneration();
            return;
        }
}

void View::sendSubviewToBack(const View* v) {
    for (std::size_t i = 0; i < subviews_.size(); ++i)
        if (subviews_[i].get() == v) {
            auto keep = subviews_[i];
            subviews_.erase(subviews_.begin() + i);
            subviews_.insert(subviews_.begin(), keep);
            bumpRenderGeneration();
            return;
        }
}

void View::exchangeSubviews(std::size_t i, std::size_t j) {
    if (i < subviews_.size() && j < subviews_.size()) {
        std::swap(subviews_[i], subviews_[j]);
        bumpRenderGeneration();
    }
}

// A view counts as its own descendant.
bool View::isDescendantOf(const View* v) const {
    for (const View* p = this; p; p = p->superview_)
        if (p == v) return true;
    return false;
}

// Searches depth first, starting with this view, so with duplicate tags the first one found on the
// way down wins.
View* View::viewWithTag(int tag) {
    if (tag_ == tag) return this;
    for (auto& s : subviews_)
        if (View* f = s->viewWithTag(tag)) return f;
    return nullptr;
}

// The topmost view decides: if it is not a Window, the tree is not in one and the answer is null.
Window* View::window() const {
    const View* v = this;
    while (v->superview_) v = v->superview_;
    return dynamic_cast<Window*>(const_cast<View*>(v));
}

Responder* View::nextResponder() const {
    // A view with a controller passes events to it first instead of going straight to the
    // superview.
    if (controller_) return controller_;
    return superview_;
}

// Local point -> superview point.
static Point toSuper(const View& v, const Point& p) {
    // The transform acts about the middle of the bounds, so the point is measured from there. With
    // bounds 20 by 10 at the origin, centre (50, 50) and a scale of 2, the point (0, 0) becomes
    // (-10, -5), then (-20, -10), then (30, 40).
    Rect b = v.bounds();
    Point q{p.x - b.origin.x - b.size.width / 2, p.y - b.origin.y - b.size.height / 2};
    Point t = v.transform().apply(q);
    return {t.x + v.center().x, t.y + v.center().y};
}
static Point fromSuper(const View& v, const Point& p) {
    Rect b = v.bounds();
    // The steps of toSuper undone in reverse order.
    Point q{p.x - v.center().x, p.y - v.center().y};
    Point t = v.transform().inverted().apply(q);
    return {t.x + b.origin.x + b.size.width / 2, t.y + b.origin.y + b.size.height / 2};
}

// A point in the root's coordinates (a window's own, or the topmost view's).
static Point toRoot(const View* v, Point p) {
    // Stops at the root without applying the root's own position. A null view leaves the point as
    // it is, so null stands for root coordinates.
    for (; v && v->superview(); v = v->superview()) p = toSuper(*v, p);
    return p;
}
static Point fromRoot(const View* v, Point p) {
    std::vector<const View*> chain;
    for (; v && v->superview(); v = v->superview()) chain.push_back(v);
    // The chain was gathered from the view upwards, but the conversion has to start just below the
    // root.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = fromSuper(**it, p);
    return p;
}

// Goes through the root, so the result has a meaning only if both views are in the same tree.
Point View::convertPointTo(const Point& p, const View* v) const { return fromRoot(v, toRoot(this, p)); }
Point View::convertPointFrom(const Point& p, const View* v) const { return fromRoot(this, toRoot(v, p)); }
Rect View::convertRectTo(const Rect& r, const View* v) const {
    // Two opposite corners are converted and then sorted, because a negative scale can swap them.
    Point a = convertPointTo(r.origin, v), b = convertPointTo({r.maxX(), r.maxY()}, v);
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}
Rect View::convertRectFrom(const Rect& r, const View* v) const {
    Point a = convertPointFrom(r.origin, v), b = convertPointFrom({r.maxX(), r.maxY()}, v);
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}

bool View::pointInside(const Point& p, const Event*) const { return bounds_.contains(p); }

// Finds the frontmost view under the point, given in this view's coordinates. A hidden, inactive
// or nearly invisible view takes its whole subtree out of the search, and a subview is not reached
// outside its parent's area. The alpha tested is the model value, not the one being animated.
View* View::hitTest(const Point& p, const Event* e) {
    if (hidden_ || !interaction_ || alpha_ < 0.01) return nullptr;
    if (!pointInside(p, e)) return nullptr;
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        View* s = it->get();
        if (View* hit = s->hitTest(fromSuper(*s, p), e)) return hit;
    }
    return this;
}

void View::setDrawCallback(DrawCallback cb) {
    draw_ = std::move(cb);
    setNeedsDisplay();
}
void View::drawRect(GraphicsContext& ctx, const Rect& r) {
    if (draw_) draw_(*this, ctx, r);
}
void View::setNeedsDisplay() {
    needsDisplay_ = true;
    // The flag keeps a view from being listed twice, however often it asks before the list is
    // taken.
    if (!inDisplayList_) {
        inDisplayList_ = true;
        viewsNeedingDisplay().push_back(this);
    }
}

bool View::hasViewsNeedingDisplay() { return !viewsNeedingDisplay().empty(); }

// Empties the shared list and clears the flags, so the views can ask again. The returned pointers
// own nothing, and a view destroyed afterwards does not disappear from this copy.
std::vector<View*> View::takeViewsNeedingDisplay() {
    std::vector<View*> out;
    out.swap(viewsNeedingDisplay());
    for (View* v : out) v->inDisplayList_ = false;
    return out;
}

// Splits the animated geometry into a box, a scale and an angle, for drawing and for screenRect
// alike. False means that the view is scaled to nothing and has no area to draw.
bool View::drawBox(double now, DrawBox& d) const {
    d.bounds = presentationBounds(now);
    Point c = presentationCenter(now);
    AffineTransform t = presentationTransform(now);
    if (superview_ == nullptr && dynamic_cast<const Window*>(this)) {
        // A window draws at its own origin.
        c = {d.bounds.size.width / 2, d.bounds.size.height / 2};
        t = AffineTransform{};
    }
    // Scale and translation are drawn directly; a rotation goes through a layer.
    d.angle = std::atan2(t.b, t.a);
    d.sx = std::hypot(t.a, t.b);
    d.sy = std::hypot(t.c, t.d);
    // Without rotation the scales are taken with their signs, so a vertical flip survives; hypot
    // would have made it positive.
    if (std::abs(d.angle) < 1e-9) {
        d.sx = t.a;
        d.sy = t.d;
        d.angle = 0;
    }
    if (d.sx == 0 || d.sy == 0) return false;
    // With centre (50, 50), bounds 20 by 10 and a scale of 2 the box is at (30, 40) and measures
    // 40 by 20.
    d.box = {c.x + t.tx - d.sx * d.bounds.size.width / 2, c.y + t.ty - d.sy * d.bounds.size.height / 2,
             d.sx * d.bounds.size.width, d.sy * d.bounds.size.height};
    return true;
}

// Carries a rectangle up through the tree to where it shows on screen. It fails if a view on the
// way is hidden, nearly transparent or rotated, if clipping leaves nothing, or if the tree has no
// window. The output is written only on success.
bool View::screenRect(const Rect& r, double now, Rect& out) const {
    Rect cur = r;
    const View* v = this;
    for (;; v = v->superview_) {
        if (v->hidden_ || v->presentationAlpha(now) <= 0.001) return false;
        DrawBox d;
        if (!v->drawBox(now, d) || d.angle != 0) return false;
        // Into the superview's coordinates, as renderViewTree draws.
        Point a{d.box.minX() + (cur.minX() - d.bounds.minX()) * d.sx, d.box.minY() + (cur.minY() - d.bounds.minY()) * d.sy};
        Point b{d.box.minX() + (cur.maxX() - d.bounds.minX()) * d.sx, d.box.minY() + (cur.maxY() - d.bounds.minY()) * d.sy};
        cur = {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
        // The root cuts off what lies outside it even if it is not set to clip.
        if (v->clips_ || !v->superview_)
            cur = cur.intersection({d.box.minX(), d.box.minY(), std::abs(d.box.width()), std::abs(d.box.height())});
        if (cur.isEmpty()) return false;
        if (!v->superview_) break;
    }
    auto* w = dynamic_cast<const Window*>(v);
    if (!w) return false;
    // drawBox places a window at its own origin, so its position on screen is added only here.
    Rect f = w->frame();
    out = cur.offsetBy(f.x(), f.y());
    return true;
}
void View::setNeedsDisplayInRect(const Rect&) { setNeedsDisplay(); }

void View::setNeedsLayout() {
    needsLayout_ = true;
    bumpRenderGeneration();
}

void View::layoutIfNeeded() {
    if (needsLayout_) {
        // Cleared before the call, so a request for layout made during layoutSubviews is kept for
        // the next pass.
        needsLayout_ = false;
        layoutSubviews();
    }
    // Subviews come after their parent, which may just have resized them. The copy allows a layout
    // to add or remove subviews.
    for (auto& s : std::vector<ViewRef>(subviews_)) s->layoutIfNeeded();
}

// Keeps the top left corner of the frame where it is and changes only the size.
void View::sizeToFit() {
    Size s = sizeThatFits({bounds_.size.width, bounds_.size.height});
    Rect f = frame();
    setFrame({f.minX(), f.minY(), s.width, s.height});
}

// ---- rendering ----------------------------------------------------------------------

// A view paints all of its bounds with opaque colour: by its own account (the remote
// screen's tiles), or with an opaque rectangular background, which is drawn first.
bool paintsBoundsOpaquely(const View& v, double now) {
    if (v.coversBoundsOpaquely()) return true;
    // Rounded corners leave part of the bounds unpainted, so such a background does not count.
    return v.drawsBackground() && v.cornerRadius_ <= 0 && v.presentationBackgroundColor(now).a >= 1;
}

// Gathers the opaque areas before drawing, in the order in which renderViewTree visits the views.
void collectOccluders(View& v, double now, std::vector<GraphicsContext::Occluder>& out) {
    if (v.isHidden()) return;
    if (paintsBoundsOpaquely(v, now) && v.presentationAlpha(now) >= 0.999) {
        // Inside a see-through view, it hides only what that view's group draws under it.
        const View* group = nullptr;
        // The nearest see-through ancestor is the group. The limit of 0.999 must match the one in
        // renderViewTree, or the groups named here would not be the ones entered there.
        for (const View* p = v.superview(); p && !group; p = p->superview())
            if (p->presentationAlpha(now) < 0.999) group = p;
        Rect r;
        if (v.screenRect(v.bounds(), now, r)) {
            // The pixels its drawing paints: its area in whole pixels, by the rule all drawing
            // follows (pixelAligned). Taken a hair's breadth inside, since the drawing sums
            // the same transforms in another order and may land on the other side of a
            // pixel's middle in the last digits: a pixel counted is always one it paints.
            Rect px = pixelAligned(r.insetBy(1e-6, 1e-6));
            if (!px.isEmpty()) out.push_back({&v, px, group});
        }
    }
    for (auto& s : v.subviews()) collectOccluders(*s, now, out);
}

// Draws a view and then its subviews, back to front, using the animated values for the given time.
// Each save, group and layer opened here is closed in reverse order before the function returns.
void renderViewTree(View& v, GraphicsContext& ctx, double now) {
    if (v.hidden_) return;
    double a = v.presentationAlpha(now);
    if (a <= 0.001) return;
    View::DrawBox d;
    if (!v.drawBox(now, d)) return;
    // From here on, fills are no longer hidden by this view: it draws on top of them.
    if (paintsBoundsOpaquely(v, now)) ctx.occluderDrawn(&v);
    const Rect& b = d.bounds;
    const Rect& box = d.box;
    double sx = d.sx, sy = d.sy, angle = d.angle;
    bool layered = false;
    if (angle != 0) {
        // The layer must hold the whole unrotated box.
        layered = ctx.beginLayer(ctx.toDevice(box));
    }
    ctx.save();
    // Together with the scale and the shift below this maps the bounds onto the box. With the box
    // at (30, 40), a scale of 2 and a bounds origin of (0, 5), the local point (3, 8) lands at
    // (36, 46).
    ctx.translate(box.minX(), box.minY());
    ctx.scale(sx, sy);
    // While a scale animates, its text is stretched from the size it had, not rendered anew
    // at every step's size.
    if (sy != 1 && sy > 0 && v.hasAnimations(now)) ctx.stretchTextBy(sy);
    ctx.translate(-b.origin.x, -b.origin.y);
    // Stays in force until the last restore, so it fades the subviews along with the view.
    ctx.multiplyAlpha(a);
    // A see-through view's group: opaque views in it hide what it draws under them.
    const bool group = a < 0.999;
    if (group) ctx.enterGroup(&v);
    if (v.drawsBackground()) {
        Color bg = v.presentationBackgroundColor(now);
        if (!bg.isClear()) {
            if (v.cornerRadius_ > 0)
                ctx.fillRoundedRect(b, v.cornerRadius_, bg);
            else
                ctx.fillRect(b, bg);
        }
    }
    // A second saved state holds the clip, so that it can end before the border is drawn.
    ctx.save();
    if (v.clips_) ctx.clipTo(b);
    // With nothing visible left, the view's own drawing and its whole subtree are skipped, and
    // needsDisplay_ stays set.
    if (!ctx.clipRect().isEmpty()) {
        v.drawRect(ctx, b);
        v.needsDisplay_ = false;
        for (auto& s : std::vector<ViewRef>(v.subviews_)) renderViewTree(*s, ctx, now);
    }
    // Drops the view's own clip; the border and the focus ring come after the subviews and so lie
    // on top of them.
    ctx.restore();
    if (v.borderWidth_ > 0) ctx.strokeRect(b, v.borderWidth_, v.borderColor_);
    KeyboardFocus::shared().drawRing(v, ctx);
    if (group) ctx.leaveGroup();
    ctx.restore();
    // The rotation is applied to the finished layer. If beginLayer returned false there is none to
    // end.
    if (layered) ctx.endLayer(angle);
}

}  // namespace ql
