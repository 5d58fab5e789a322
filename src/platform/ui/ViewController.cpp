/*
 * Runs screens and the two containers that hold them, a navigation stack and a set of tabs. Views
 * are loaded on first request, and a small appearance state machine tells each screen when it
 * comes and goes, container first for the start and children after it. Presentation is recorded on
 * the outermost container, so a nested screen shares it. Stack changes go through one transition
 * routine and tab changes through one switch routine, both of which pair each begin call with a
 * later end call. Parent and presenter links are plain pointers, cleared when either side lets go.
 */
#include "platform/ui/ViewController.h"

#include <algorithm>

#include "platform/RunLoop.h"
#include "platform/SysLog.h"
#include "platform/ui/Application.h"
#include "platform/ui/Focus.h"

namespace ql {

namespace {
// The root view of a container: lays the children out whenever its size changes.
class ContainerView : public View {
public:
    explicit ContainerView(ViewController* vc) : vc_(vc) {}
    void layoutSubviews() override {
        if (vc_) vc_->layoutChildViews();
    }
    // Plain because the controller owns its view; a shared pointer here would keep both alive for
    // good.
    ViewController* vc_;
};

// The starting frame for views made before they are in a window: the main screen's bounds, or 320
// by 480 when there is no screen.
Rect defaultFrame() {
    auto s = Screen::mainScreen();
    return s ? s->bounds() : Rect{0, 0, 320, 480};
}
}  // namespace

// ---- ViewController -----------------------------------------------------------------

ViewController::ViewController() = default;

// The view, the children and the presented controller may be held elsewhere and live on, so their
// plain pointers back to this controller are cleared. The view's pointer is left alone when
// another controller has taken the view over.
ViewController::~ViewController() {
    if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
    for (auto& c : children_) c->parent_ = nullptr;
    if (presented_) presented_->presenting_ = nullptr;
}

// The navigation item is created here if need be, but the tab item is only updated when it exists;
// one made later starts from title_ anyway.
void ViewController::setTitle(const std::string& t) {
    title_ = t;
    navigationItem().setTitle(t);
    if (tabItem_) tabItem_->setTitle(t);
}

// Loads on first use. view_ is set before viewDidLoad runs, so that hook can call view() without
// loading again; a loadView that called view() before setView would recurse. When loadView sets
// nothing, a plain view stands in, so the result is not null.
ViewRef ViewController::view() {
    if (!view_) {
        loadView();
        if (!view_) setView(std::make_shared<View>(defaultFrame()));
        viewDidLoad();
    }
    return view_;
}

// The old view forgets this controller before the new one is linked, so a replaced view no longer
// leads the responder chain here.
void ViewController::setView(ViewRef v) {
    if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
    view_ = std::move(v);
    if (view_) view_->setViewController(this);
}

void ViewController::loadView() {
    auto v = std::make_shared<View>(defaultFrame());
    v->setBackgroundColor(Color::whiteColor());
    v->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    setView(v);
}

NavigationItemRef ViewController::navigationItemRef() {
    if (!navItem_) navItem_ = std::make_shared<NavigationItem>(title_);
    return navItem_;
}
NavigationItem& ViewController::navigationItem() { return *navigationItemRef(); }
TabBarItemRef ViewController::tabBarItemRef() {
    if (!tabItem_) tabItem_ = std::make_shared<TabBarItem>(title_);
    return tabItem_;
}
// The qualified call skips NavigationController's version, so this always gives the controller's
// own item and creates it when missing, never the item of a child.
TabBarItem& ViewController::tabBarItem() { return *ViewController::tabBarItemRef(); }
void ViewController::setTabBarItem(TabBarItemRef item) {
    tabItem_ = std::move(item);
    // The tab bar collects its items in layoutChildViews, so a replaced item shows only after that
    // runs again.
    if (auto t = dynamic_cast<TabBarController*>(parent_)) t->layoutChildViews();
}
void ViewController::setToolbarItems(std::vector<BarButtonItemRef> items, bool) {
    toolbarItems_ = std::move(items);
    // refreshBars reads the items of the top screen only, so setting them on a covered screen
    // shows nothing until that screen is on top again.
    if (auto n = dynamic_cast<NavigationController*>(parent_)) n->refreshBars();
}

// Sends only the will-move call; the caller sends didMoveToParentViewController(this) once the
// child is in place. A child that had another parent first leaves it and gets a did-move with null
// on the way. Null, this controller itself and a child already here are ignored. The child's view
// is not added to any view.
void ViewController::addChildViewController(const ViewControllerRef& child) {
    if (!child || child.get() == this) return;
    if (child->parent_ == this) return;
    child->willMoveToParentViewController(this);
    if (child->parent_) child->removeFromParentViewController();
    child->parent_ = this;
    children_.push_back(child);
}

// The mirror of adding: the caller sends the will-move with null beforehand, and the did-move is
// sent here. The view stays where it is, so whoever shows it must take it out.
void ViewController::removeFromParentViewController() {
    ViewController* p = parent_;
    if (!p) return;
    // The parent's list may hold the last reference; without this one the erase could destroy the
    // object before the did-move call.
    auto keep = std::static_pointer_cast<ViewController>(shared_from_this());
    parent_ = nullptr;
    p->children_.erase(std::remove(p->children_.begin(), p->children_.end(), keep), p->children_.end());
    didMoveToParentViewController(nullptr);
}

NavigationController* ViewController::navigationController() const {
    for (ViewController* p = parent_; p; p = p->parent_)
        if (auto n = dynamic_cast<NavigationController*>(p)) return n;
    return nullptr;
}
TabBarController* ViewController::tabBarController() const {
    for (ViewController* p = parent_; p; p = p->parent_)
        if (auto t = dynamic_cast<TabBarController*>(p)) return t;
    return nullptr;
}

// A view in the tree continues with its superview. Otherwise the chain goes on to the parent, then
// to the presenter, and ends with null when there is none.
Responder* ViewController::nextResponder() const {
    if (view_ && view_->superview()) return view_->superview();
    if (parent_) return parent_;
    return presenting_;
}

// The children that share this controller's appearance and rotation calls: those whose loaded view
// lies inside this view. Reading view_ directly keeps the question from loading anything. The
// containers narrow this to the top or the selected child.
std::vector<ViewController*> ViewController::appearanceChildren() const {
    std::vector<ViewController*> out;
    for (auto& c : children_)
        if (c->view_ && view_ && c->view_->isDescendantOf(view_.get())) out.push_back(c.get());
    return out;
}

// Moves to Appearing or Disappearing and sends the will-call, then does the same for the children.
// Repeating the current direction does nothing, but the opposite one is accepted midway: Appearing
// followed by a disappearing call goes to Disappearing, and the end call then sends only
// viewDidDisappear.
void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
    auto keep = shared_from_this();
    if (appearing) {
        if (appear_ == Appeared || appear_ == Appearing) return;
        appear_ = Appearing;
        appearAnimated_ = animated;
        // Loads the view now, so viewDidLoad comes before viewWillAppear.
        view();
        viewWillAppear(animated);
    } else {
        if (appear_ == Disappeared || appear_ == Disappearing) return;
        appear_ = Disappearing;
        appearAnimated_ = animated;
        viewWillDisappear(animated);
    }
    for (auto* c : appearanceChildren()) c->beginAppearanceTransition(appearing, animated);
}

// Completes whichever direction was begun, with the animated flag saved then. Without a begin it
// returns at once, so a surplus end call is harmless and reaches no child.
void ViewController::endAppearanceTransition() {
    auto keep = shared_from_this();
    if (appear_ == Appearing) {
        appear_ = Appeared;
        viewDidAppear(appearAnimated_);
    } else if (appear_ == Disappearing) {
        appear_ = Disappeared;
        viewDidDisappear(appearAnimated_);
    } else {
        return;
    }
    // Children finish before the focus step below, so in nested containers the innermost screen
    // reports first and the outermost last.
    for (auto* c : appearanceChildren()) c->endAppearanceTransition();
    if (presented_ && appear_ == Disappeared) {
        // Nothing: a presented controller keeps its own state.
    }
    if (appear_ == Appeared) {
        // The keyboard focus finds its place on the screen now in front; then the keys that
        // came while it slid in go there.
        KeyboardFocus::shared().screenDidAppear();
        Application::shared().screenDidAppear();
    }
}

// Climbs the parent links to the outermost container. presented_ and presenting_ are set on that
// one, so a screen deep in a stack inside a tab finds the same presentation as the container
// around it.
static ViewController* contextRoot(const ViewController* vc) {
    const ViewController* c = vc;
    while (c->parentViewController()) c = c->parentViewController();
    return const_cast<ViewController*>(c);
}

ViewController* ViewController::presentedViewController() const { return contextRoot(this)->presented_.get(); }

// Puts vc's view over the whole window. A full-screen style makes the presenter disappear, while
// other styles leave it visible and send it no appearance calls. If something is already presented
// or no window is found, it logs and returns without running completion.
void ViewController::presentViewController(const ViewControllerRef& vc, bool animated, std::function<void()> completion) {
    if (!vc) return;
    ViewController* ctx = contextRoot(this);
    if (ctx->presented_) {
        sysLog(LogLevel::Error, "present: the screen already presents another one");
        return;
    }
    Window* w = ctx->view_ ? ctx->view_->window() : nullptr;
    if (!w) w = Application::shared().keyWindow();
    if (!w) {
        sysLog(LogLevel::Error, "present: no window to present in");
        return;
    }
    bool fullScreen = vc->modalStyle_ == ModalPresentationStyle::FullScreen;
    // With animations off the delayed finish would only hold back the did-calls and the
    // completion, so the change takes the immediate path.
    if (!View::areAnimationsEnabled()) animated = false;
    // Both links are set before view() may load the view, so viewDidLoad can already find its
    // presenter.
    ctx->presented_ = vc;
    vc->presenting_ = ctx;
    ViewRef v = vc->view();
    Rect target = w->bounds();
    v->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    // The starting state must not be animated even if the caller is inside an animation block. For
    // a window 480 high, a full-screen view starts at y 480 and slides to 0; other styles start in
    // place at alpha 0 and fade in.
    View::performWithoutAnimation([&] {
        v->setFrame(animated && fullScreen ? target.offsetBy(0, target.height()) : target);
        if (animated && !fullScreen) v->setAlpha(0);
    });
    w->addSubview(v);
    w->layoutIfNeeded();
    if (fullScreen) ctx->beginAppearanceTransition(false, animated);
    vc->beginAppearanceTransition(true, animated);
    // Weak, so that the pending call does not keep either controller alive. If one is gone by then
    // its end call is skipped, and the completion still runs.
    std::weak_ptr<Responder> weakVc = vc, weakCtx = ctx->shared_from_this();
    auto done = [weakVc, weakCtx, fullScreen, completion] {
        auto p = std::static_pointer_cast<ViewController>(weakVc.lock());
        auto c = std::static_pointer_cast<ViewController>(weakCtx.lock());
        if (c && fullScreen) c->endAppearanceTransition();
        if (p) p->endAppearanceTransition();
        if (completion) completion();
    };
    if (animated) {
        View::animate(kTransitionDuration, [&] {
            v->setFrame(target);
            v->setAlpha(1);
        });
        // A timer of the same length as the animation ends the appearance. In the branch below,
        // done runs before presentViewController returns.
        RunLoop::main().perform(done, kTransitionDuration);
    } else {
        done();
    }
}

// Takes away what the outermost container presents and returns the presenter to view. With nothing
// presented and no presenter, only the completion runs.
void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
    ViewController* ctx = contextRoot(this);
    // Lets a presented screen dismiss itself: if A presents B and B calls this, B's root presents
    // nothing, so the work moves to A, whose presented_ is B. If B itself presents C, the same
    // call takes away C and leaves B.
    if (!ctx->presented_ && ctx->presenting_) ctx = ctx->presenting_;
    ViewControllerRef vc = ctx->presented_;
    if (!vc) {
        if (completion) completion();
        return;
    }
    // Whatever vc presents goes first and without animation, so no view stays in the window above
    // a screen that has left.
    if (vc->presentedViewController()) vc->dismissViewController(false);
    if (!View::areAnimationsEnabled()) animated = false;
    bool fullScreen = vc->modalStyle_ == ModalPresentationStyle::FullScreen;
    // Both links are cleared before the callbacks, so the presenter is free to present again at
    // once; the finish step looks at presenting_ to notice that this same screen came back.
    ctx->presented_ = nullptr;
    vc->presenting_ = nullptr;
    vc->beginAppearanceTransition(false, animated);
    if (fullScreen) ctx->beginAppearanceTransition(true, animated);
    // The field, not view(), so that dismissing does not load a view.
    ViewRef v = vc->view_;
    std::weak_ptr<Responder> weakCtx = ctx->shared_from_this();
    // Holds vc and its view strongly: the presenter has just dropped its reference, and both are
    // needed until the slide or fade is over. The presenter is held weakly.
    auto done = [vc, v, weakCtx, fullScreen, completion] {
        // Only remove the view if it was not presented again meanwhile.
        if (v && !vc->presenting_) v->removeFromSuperview();
        vc->endAppearanceTransition();
        if (auto c = std::static_pointer_cast<ViewController>(weakCtx.lock()); c && fullScreen) c->endAppearanceTransition();
        if (completion) completion();
    };
    if (animated && v) {
        Rect f = v->frame();
        View::animate(kTransitionDuration, [&] {
            if (fullScreen)
                v->setFrame(f.offsetBy(0, f.height()));
            else
                v->setAlpha(0);
        });
        RunLoop::main().perform(done, kTransitionDuration);
    } else {
        done();
    }
}

int ViewController::interfaceOrientation() const { return int(Application::shared().statusBarOrientation()); }

// Sends one rotation step to this controller, then to its showing children, then to what it
// presents, which passes it on in the same way. The value o goes through unchanged to every level.
void ViewController::forwardRotation(RotationStep step, int o, double d) {
    auto keep = shared_from_this();
    switch (step) {
        case RotationStep::Will: willRotateToInterfaceOrientation(o, d); break;
        case RotationStep::Animate: willAnimateRotationToInterfaceOrientation(o, d); break;
        case RotationStep::Did: didRotateFromInterfaceOrientation(o); break;
    }
    for (auto* c : appearanceChildren()) c->forwardRotation(step, o, d);
    if (presented_) presented_->forwardRotation(step, o, d);
}

// ---- NavigationController -----------------------------------------------------------

NavigationController::NavigationController(const ViewControllerRef& root) {
    bar_ = std::make_shared<NavigationBar>();
    toolbar_ = std::make_shared<Toolbar>();
    // A plain this, as shared_from_this is not usable in a constructor and a shared capture would
    // make the controller and its bar own each other.
    bar_->setBackHandler([this] { popViewController(true); });
    if (root) {
        addChildViewController(root);
        root->didMoveToParentViewController(this);
        bar_->setItems({root->navigationItemRef()});
    }
}

NavigationBar& NavigationController::navigationBar() { return *bar_; }

// Without an item of its own the stack lends its root screen's item to the tab bar. It is the same
// object, so a new title on the root screen reaches the tab too.
TabBarItemRef NavigationController::tabBarItemRef() {
    if (!hasOwnTabBarItem() && !childViewControllers().empty()) return childViewControllers().front()->tabBarItemRef();
    return ViewController::tabBarItemRef();
}
Toolbar& NavigationController::toolbar() { return *toolbar_; }

void NavigationController::loadView() {
    auto v = std::make_shared<ContainerView>(this);
    v->setFrame(defaultFrame());
    v->setBackgroundColor(Color::whiteColor());
    v->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    v->setClipsToBounds(true);
    // Must come before layoutChildViews, which does nothing until a view is loaded. The top
    // screen's view then goes in at index 0, under both bars.
    setView(v);
    v->addSubview(bar_);
    v->addSubview(toolbar_);
    if (auto top = topViewController()) v->insertSubview(top->view(), 0);
    layoutChildViews();
}

ViewController* NavigationController::topViewController() const {
    return childViewControllers().empty() ? nullptr : childViewControllers().back().get();
}
// The presentation is looked up on the outermost container, so a screen presented by an enclosing
// tab controller counts as well.
ViewController* NavigationController::visibleViewController() const {
    if (auto p = presentedViewController()) return p;
    return topViewController();
}

std::vector<ViewController*> NavigationController::appearanceChildren() const {
    if (auto t = topViewController(); t && t != outgoing_) return {t};
    return {};
}

// The bounds less the bars that show, with the height kept from going negative. In bounds of 320
// by 480 with both bars hidden the content fills all of it.
Rect NavigationController::contentFrame() const {
    if (!isViewLoaded()) return defaultFrame();
    Rect b = const_cast<NavigationController*>(this)->view()->bounds();
    double top = barHidden_ ? 0 : NavigationBar::kHeight;
    double bottom = toolbarHidden_ ? 0 : Toolbar::kHeight;
    return {b.minX(), b.minY() + top, b.width(), std::max(0.0, b.height() - top - bottom)};
}

// The bars are placed without animation. During a transition the top view is left alone, since
// setting its frame would cut the slide short; finishTransition sets it afterwards.
void NavigationController::layoutChildViews() {
    if (!isViewLoaded()) return;
    Rect b = view()->bounds();
    View::performWithoutAnimation([&] {
        bar_->setFrame({b.minX(), b.minY(), b.width(), NavigationBar::kHeight});
        toolbar_->setFrame({b.minX(), b.maxY() - Toolbar::kHeight, b.width(), Toolbar::kHeight});
    });
    bar_->setHidden(barHidden_);
    toolbar_->setHidden(toolbarHidden_);
    if (auto top = topViewController(); top && top->isViewLoaded() && !isInTransition())
        top->view()->setFrame(contentFrame());
}

// Rebuilds the bar from the whole stack in order and the toolbar from the top screen. An enclosing
// tab controller is laid out again because the stack decides whether its tab bar hides.
void NavigationController::refreshBars() {
    std::vector<NavigationItemRef> items;
    for (auto& c : childViewControllers()) items.push_back(c->navigationItemRef());
    bar_->setItems(items);
    if (auto top = topViewController()) toolbar_->setItems(top->toolbarItems());
    if (auto t = tabBarController()) t->layoutChildViews();
}

// Starts at 1, so the root screen's own wish is ignored. One pushed screen that asks for it keeps
// the bar hidden for as long as it is on the stack, even with others above it.
bool NavigationController::wantsBottomBarHidden() const {
    auto& s = childViewControllers();
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i]->hidesBottomBarWhenPushed()) return true;
    return false;
}

void NavigationController::setNavigationBarHidden(bool h, bool) {
    barHidden_ = h;
    layoutChildViews();
}
void NavigationController::setToolbarHidden(bool h, bool) {
    toolbarHidden_ = h;
    layoutChildViews();
}

// Ends the running transition, whether called by its timer, directly for an unanimated change, or
// early by the next change. A sequence of 0 means none is running, and clearing it first makes a
// nested call return at once.
void NavigationController::finishTransition() {
    if (!transitionSeq_) return;
    transitionSeq_ = 0;
    auto keep = shared_from_this();
    // Take the transition's state first: the did-appear and did-disappear calls below may
    // push or pop, which starts a new transition with state of its own.
    ViewRef outView = std::move(outgoingView_);
    outgoingView_ = nullptr;
    ViewController* out = outgoing_;
    outgoing_ = nullptr;
    // A popped screen is no longer a child, so this may be the last reference while its
    // did-disappear call is still to come.
    ViewControllerRef keptOut = std::move(outgoingKeep_);
    outgoingKeep_ = nullptr;
    ViewController* inc = incoming_;
    incoming_ = nullptr;
    ViewControllerRef keptIn = inc ? std::static_pointer_cast<ViewController>(inc->shared_from_this()) : nullptr;
    bool animated = transitionAnimated_;
    // The outgoing view leaves unless it belongs to the screen now on top.
    ViewController* top = topViewController();
    if (outView && !(top && top->isViewLoaded() && top->view() == outView)) outView->removeFromSuperview();
    // Sets the final frame again, because the container may have changed size during the slide
    // while layoutChildViews kept away.
    if (inc && inc->isViewLoaded()) inc->view()->setFrame(contentFrame());
    if (out) out->endAppearanceTransition();
    if (inc) inc->endAppearanceTransition();
    if (delegate_ && inc) delegate_->didShowViewController(*this, inc, animated);
}

// The one path for each stack change. It ends any transition under way, swaps the children,
// updates the bars, then slides the new top in and the old one out. The order matters: the
// children already match the new stack when the delegate and the appearance calls run. With
// forward the new screen comes from the right over the old one; otherwise the old one leaves to
// the right and uncovers it.
void NavigationController::transition(std::vector<ViewControllerRef> stack, bool animated, bool forward) {
    finishTransition();
    auto keep = shared_from_this();
    if (!View::areAnimationsEnabled()) animated = false;
    ViewControllerRef oldTop = childViewControllers().empty() ? nullptr : childViewControllers().back();
    ViewControllerRef newTop = stack.empty() ? nullptr : stack.back();
    // Re-parent: drop the ones that left, add the new ones in order.
    std::vector<ViewControllerRef> old = childViewControllers();
    // Walks a copy, since each removal changes the child list itself.
    for (auto& c : old)
        if (std::find(stack.begin(), stack.end(), c) == stack.end()) {
            c->willMoveToParentViewController(nullptr);
            c->removeFromParentViewController();
        }
    for (auto& c : stack)
        if (c->parentViewController() != this) {
            addChildViewController(c);
            c->didMoveToParentViewController(this);
        }
    // Children keep the stack's order.
    auto& kids = const_cast<std::vector<ViewControllerRef>&>(childViewControllers());
    kids = stack;
    refreshBars();
    // With the same top before and after, only screens underneath changed, so the bars are all
    // there is to update.
    if (oldTop == newTop) return;
    if (delegate_ && newTop) delegate_->willShowViewController(*this, newTop.get(), animated);
    bool visible = appearState() == Appeared || appearState() == Appearing;
    // With no view yet there is nothing to move; loadView inserts whichever screen is on top by
    // then.
    if (!isViewLoaded()) return;
    ViewRef container = view();
    Rect content = contentFrame();
    double w = container->bounds().width();
    outgoing_ = oldTop.get();
    // Keeps a popped screen alive until finishTransition has sent its did-disappear call.
    outgoingKeep_ = oldTop;
    outgoingView_ = oldTop && oldTop->isViewLoaded() ? oldTop->view() : nullptr;
    incoming_ = newTop.get();
    transitionAnimated_ = animated;
    if (visible && oldTop) oldTop->beginAppearanceTransition(false, animated);
    if (newTop) {
        ViewRef nv = newTop->view();
        // For a width of 320, a push starts the new view at x 320 while the old one moves to -96;
        // a pop starts it at -96 while the old one moves to 320. The slower view underneath gives
        // the sense of depth.
        View::performWithoutAnimation([&] { nv->setFrame(animated ? content.offsetBy(forward ? w : -w * 0.3, 0) : content); });
        // A push goes directly under the bar and so above the old view. A pop goes under the old
        // view, which has to cover it until it has slid away.
        if (forward || !outgoingView_)
            container->insertSubviewBelow(nv, bar_.get());
        else
            container->insertSubviewBelow(nv, outgoingView_.get());
        nv->layoutIfNeeded();
        if (visible) newTop->beginAppearanceTransition(true, animated);
    }
    static uint64_t counter = 0;
    // The count is shared by all navigation controllers and is raised before use, so a running
    // transition starts at 1 and is told apart from 0.
    transitionSeq_ = ++counter;
    if (animated) {
        View::animate(kTransitionDuration, [&] {
            if (newTop) newTop->view()->setFrame(content);
            if (outgoingView_) outgoingView_->setFrame(content.offsetBy(forward ? -w * 0.3 : w, 0));
        });
        uint64_t seq = transitionSeq_;
        std::weak_ptr<Responder> weak = shared_from_this();
        RunLoop::main().perform(
            [weak, seq] {
                auto self = std::static_pointer_cast<NavigationController>(weak.lock());
                // Ignores a timer whose transition was already ended early. If number 7 is cut off
                // by number 8, the timer of 7 finds 8, or 0 once that has finished, and leaves it
                // alone.
                if (self && self->transitionSeq_ == seq) self->finishTransition();
            },
            kTransitionDuration);
    } else {
        finishTransition();
    }
    if (!visible) {
        // Nobody sees it: no appearance calls are pending.
        outgoing_ = nullptr;
        incoming_ = nullptr;
    }
}

void NavigationController::setViewControllers(std::vector<ViewControllerRef> vcs, bool animated) {
    // Null entries go first, because the steps that follow call through every entry.
    vcs.erase(std::remove(vcs.begin(), vcs.end(), nullptr), vcs.end());
    transition(std::move(vcs), animated, true);
}

void NavigationController::pushViewController(const ViewControllerRef& vc, bool animated) {
    if (!vc) return;
    for (auto& c : childViewControllers())
        if (c == vc) {
            // The same controller twice would make the stack ambiguous, as children, bar items and
            // the way back are found by identity.
            sysLog(LogLevel::Error, "push: the screen is already on the stack");
            return;
        }
    auto stack = childViewControllers();
    stack.push_back(vc);
    transition(std::move(stack), animated, true);
}

// The root screen stays, so a stack of fewer than two gives null. The returned reference may
// belong to a screen that is still sliding out.
ViewControllerRef NavigationController::popViewController(bool animated) {
    auto stack = childViewControllers();
    if (stack.size() < 2) return nullptr;
    ViewControllerRef top = stack.back();
    stack.pop_back();
    transition(std::move(stack), animated, false);
    return top;
}

std::vector<ViewControllerRef> NavigationController::popToRootViewController(bool animated) {
    auto stack = childViewControllers();
    if (stack.size() < 2) return {};
    std::vector<ViewControllerRef> popped(stack.begin() + 1, stack.end());
    stack.resize(1);
    transition(std::move(stack), animated, false);
    return popped;
}

// Takes off everything above vc, which stays on top: with A, B, C, D and vc being B, it returns C
// and D in that order. If vc is already on top or not in the stack, nothing changes and the result
// is empty.
std::vector<ViewControllerRef> NavigationController::popToViewController(ViewController* vc, bool animated) {
    auto stack = childViewControllers();
    auto it = std::find_if(stack.begin(), stack.end(), [&](const ViewControllerRef& c) { return c.get() == vc; });
    if (it == stack.end() || it + 1 == stack.end()) return {};
    std::vector<ViewControllerRef> popped(it + 1, stack.end());
    stack.erase(it + 1, stack.end());
    transition(std::move(stack), animated, false);
    return popped;
}

// ---- TabBarController ---------------------------------------------------------------

TabBarController::TabBarController() {
    tabBar_ = std::make_shared<TabBar>();
    tabBar_->setSelectHandler([this](int i) { tapTab(i); });
}

TabBar& TabBarController::tabBar() { return *tabBar_; }

void TabBarController::loadView() {
    auto v = std::make_shared<ContainerView>(this);
    v->setFrame(defaultFrame());
    v->setBackgroundColor(Color::whiteColor());
    v->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    setView(v);
    v->addSubview(tabBar_);
    if (auto s = selectedViewController()) v->insertSubview(s->view(), 0);
    layoutChildViews();
}

// Null when the index is -1, the state with no tabs, or lies past the end of the children.
ViewController* TabBarController::selectedViewController() const {
    auto& c = childViewControllers();
    return selected_ >= 0 && selected_ < int(c.size()) ? c[selected_].get() : nullptr;
}

std::vector<ViewController*> TabBarController::appearanceChildren() const {
    if (auto s = selectedViewController()) return {s};
    return {};
}

// Updates the tab bar's items and selection even before the view is loaded, then places the bar
// and the selected view. The view gets the full height when a selected navigation stack wants the
// bar hidden, otherwise the height less the bar's.
void TabBarController::layoutChildViews() {
    std::vector<TabBarItemRef> items;
    for (auto& c : childViewControllers()) items.push_back(c->tabBarItemRef());
    tabBar_->setItems(items);
    tabBar_->setSelectedIndex(selected_);
    if (!isViewLoaded()) return;
    Rect b = view()->bounds();
    auto* nav = dynamic_cast<NavigationController*>(selectedViewController());
    bool hideBar = nav && nav->wantsBottomBarHidden();
    View::performWithoutAnimation([&] { tabBar_->setFrame({b.minX(), b.maxY() - TabBar::kHeight, b.width(), TabBar::kHeight}); });
    tabBar_->setHidden(hideBar);
    if (auto s = selectedViewController(); s && s->isViewLoaded())
        s->view()->setFrame({b.minX(), b.minY(), b.width(), b.height() - (hideBar ? 0 : TabBar::kHeight)});
}

// Replaces all tabs and selects the first. The old screen goes through its whole disappearance
// while it is still a child, before any tab is removed.
void TabBarController::setViewControllers(std::vector<ViewControllerRef> vcs, bool) {
    vcs.erase(std::remove(vcs.begin(), vcs.end(), nullptr), vcs.end());
    ViewController* old = selectedViewController();
    bool visible = appearState() == Appeared || appearState() == Appearing;
    if (old && visible) old->beginAppearanceTransition(false, false);
    if (old && old->isViewLoaded()) old->view()->removeFromSuperview();
    if (old && visible) old->endAppearanceTransition();
    // A copy, because removing a child changes the list being walked.
    for (auto c : std::vector<ViewControllerRef>(childViewControllers())) {
        c->willMoveToParentViewController(nullptr);
        c->removeFromParentViewController();
    }
    for (auto& c : vcs) {
        addChildViewController(c);
        c->didMoveToParentViewController(this);
    }
    // Without this, an old selection of 0 would make show(0) take the new first tab for the one
    // already showing and return before inserting its view.
    selected_ = -1;
    if (!vcs.empty()) show(0);
    else layoutChildViews();
}

// Switches tabs without animation. For a visible controller the calls run in the order old
// will-disappear, new will-appear, old did-disappear, new did-appear, with the views swapped and
// laid out after the first. An index out of range or already selected is ignored.
void TabBarController::show(int i) {
    auto& c = childViewControllers();
    if (i < 0 || i >= int(c.size())) return;
    // A reference of its own, so the incoming screen survives even if a callback changes the
    // children.
    ViewControllerRef keep = c[i];
    ViewController* old = selectedViewController();
    if (old == c[i].get() && selected_ == i) return;
    bool visible = appearState() == Appeared || appearState() == Appearing;
    if (old && visible) old->beginAppearanceTransition(false, false);
    selected_ = i;
    if (isViewLoaded()) {
        if (old && old->isViewLoaded()) old->view()->removeFromSuperview();
        view()->insertSubviewBelow(keep->view(), tabBar_.get());
    }
    layoutChildViews();
    if (isViewLoaded()) keep->view()->layoutIfNeeded();
    if (visible) keep->beginAppearanceTransition(true, false);
    if (old && visible) old->endAppearanceTransition();
    if (visible) keep->endAppearanceTransition();
}

void TabBarController::setSelectedIndex(int i) { show(i); }

void TabBarController::setSelectedViewController(ViewController* vc) {
    auto& c = childViewControllers();
    for (int i = 0; i < int(c.size()); ++i)
        if (c[i].get() == vc) return show(i);
}

// Handles a tap, which unlike setSelectedIndex asks the delegate first and tells it afterwards. A
// tap on the tab already selected returns its navigation stack to the root screen, and the
// delegate hears of that tap too.
void TabBarController::tapTab(int i) {
    auto& c = childViewControllers();
    if (i < 0 || i >= int(c.size())) return;
    ViewControllerRef vc = c[i];
    // The delegate may release this controller or change its tabs during the calls, so both it and
    // the tapped screen are held until the end.
    auto keep = shared_from_this();
    if (delegate_ && !delegate_->shouldSelectViewController(*this, vc.get())) return;
    if (i == selected_) {
        if (auto nav = dynamic_cast<NavigationController*>(vc.get())) nav->popToRootViewController(true);
    } else {
        show(i);
    }
    if (delegate_) delegate_->didSelectViewController(*this, vc.get());
}

}  // namespace ql
