// View controllers: one per screen, with the navigation and tab containers and modal
// presentation. Appearance calls (will/did appear and disappear) follow the real moves of
// the views; with animation the "did" calls come after the transition's duration on the
// main run loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Bars.h"
#include "platform/ui/View.h"

namespace ql {

class NavigationController;
class TabBarController;
using ViewControllerRef = std::shared_ptr<ViewController>;

enum class ModalPresentationStyle { FullScreen = 0, OverFullScreen = 5 };
// Orientation masks.
enum : unsigned {
    kOrientationMaskPortrait = 2,
    kOrientationMaskLandscapeRight = 8,
    kOrientationMaskPortraitUpsideDown = 4,
    kOrientationMaskLandscapeLeft = 16,
    kOrientationMaskAll = 30,
};

class ViewController : public Responder {
public:
    static constexpr double kTransitionDuration = 0.35;
    ViewController();
    ~ViewController() override;

    const std::string& title() const { return title_; }
    // Also titles the navigation item and the tab item.
    virtual void setTitle(const std::string& t);

    // The root view, loaded (loadView, then viewDidLoad) on first use.
    ViewRef view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(ViewRef v);
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool animated) { (void)animated; }
    virtual void viewDidAppear(bool animated) { (void)animated; }
    virtual void viewWillDisappear(bool animated) { (void)animated; }
    virtual void viewDidDisappear(bool animated) { (void)animated; }
    virtual void viewWillLayoutSubviews() {}
    virtual void didReceiveMemoryWarning() {}
    // True between did-appear and will-disappear.
    bool isVisible() const { return appear_ == Appeared; }
    // True between will-appear and did-appear: the screen is sliding in.
    bool isAppearing() const { return appear_ == Appearing; }

    NavigationItem& navigationItem();
    NavigationItemRef navigationItemRef();
    TabBarItem& tabBarItem();
    // The item shown in a tab bar; a navigation controller without its own shows its root's.
    virtual TabBarItemRef tabBarItemRef();
    void setTabBarItem(TabBarItemRef item);
    const std::vector<BarButtonItemRef>& toolbarItems() const { return toolbarItems_; }
    void setToolbarItems(std::vector<BarButtonItemRef> items, bool animated = false);

    // Containment.
    ViewController* parentViewController() const { return parent_; }
    const std::vector<ViewControllerRef>& childViewControllers() const { return children_; }
    void addChildViewController(const ViewControllerRef& child);
    void removeFromParentViewController();
    virtual void willMoveToParentViewController(ViewController* p) { (void)p; }
    virtual void didMoveToParentViewController(ViewController* p) { (void)p; }
    NavigationController* navigationController() const;
    TabBarController* tabBarController() const;

    // Modal presentation. The presented controller's view covers the window.
    void presentViewController(const ViewControllerRef& vc, bool animated, std::function<void()> completion = {});
    void presentModalViewController(const ViewControllerRef& vc, bool animated) { presentViewController(vc, animated); }
    // Dismisses what this controller (or its context) presents, or this controller itself
    // when it is presented.
    void dismissViewController(bool animated, std::function<void()> completion = {});
    void dismissModalViewController(bool animated) { dismissViewController(animated); }
    ViewController* presentedViewController() const;
    ViewController* presentingViewController() const { return presenting_; }
    ModalPresentationStyle modalPresentationStyle() const { return modalStyle_; }
    void setModalPresentationStyle(ModalPresentationStyle s) { modalStyle_ = s; }

    bool hidesBottomBarWhenPushed() const { return hidesBottomBar_; }
    void setHidesBottomBarWhenPushed(bool h) { hidesBottomBar_ = h; }
    unsigned edgesForExtendedLayout() const { return edges_; }
    void setEdgesForExtendedLayout(unsigned e) { edges_ = e; }
    // Whether the keys of screens under this controller (as a window's root) move a
    // keyboard focus (Tab, the arrows, Return, Escape); a screen that sends every key
    // elsewhere says no.
    virtual bool allowsKeyboardNavigation() const { return true; }
    virtual bool shouldAutorotate() { return true; }
    virtual unsigned supportedInterfaceOrientations() { return kOrientationMaskAll; }
    virtual bool shouldAutorotateToInterfaceOrientation(int orientation) { (void)orientation; return true; }
    // Rotation: when the screen turns between portrait and landscape (on this platform,
    // when the window changes its aspect), in this order; the middle call runs inside the
    // rotation's animation block. Containers pass them to their visible children and to
    // what they present.
    virtual void willRotateToInterfaceOrientation(int orientation, double duration) { (void)orientation, (void)duration; }
    virtual void willAnimateRotationToInterfaceOrientation(int orientation, double duration) {
        (void)orientation, (void)duration;
    }
    virtual void didRotateFromInterfaceOrientation(int fromOrientation) { (void)fromOrientation; }
    int interfaceOrientation() const;
    // Runs the three rotation calls down the tree (used by the window).
    enum class RotationStep { Will, Animate, Did };
    void forwardRotation(RotationStep step, int orientation, double duration);

    Responder* nextResponder() const override;

    // ---- appearance plumbing for containers ----
    void beginAppearanceTransition(bool appearing, bool animated);
    void endAppearanceTransition();
    // The children that appear and disappear with this controller.
    virtual std::vector<ViewController*> appearanceChildren() const;
    // The frame the root view gets inside its container, after bars.
    virtual void layoutChildViews() {}

protected:
    bool hasOwnTabBarItem() const { return tabItem_ != nullptr; }
    enum AppearState { Disappeared, Appearing, Appeared, Disappearing };
    AppearState appearState() const { return appear_; }

private:
    friend class Window;
    std::string title_;
    ViewRef view_;
    NavigationItemRef navItem_;
    TabBarItemRef tabItem_;
    std::vector<BarButtonItemRef> toolbarItems_;
    ViewController* parent_ = nullptr;
    std::vector<ViewControllerRef> children_;
    ViewControllerRef presented_;
    ViewController* presenting_ = nullptr;
    ModalPresentationStyle modalStyle_ = ModalPresentationStyle::FullScreen;
    bool hidesBottomBar_ = false;
    unsigned edges_ = 15;
    AppearState appear_ = Disappeared;
    bool appearAnimated_ = false;
};

class NavigationControllerDelegate {
public:
    virtual ~NavigationControllerDelegate() = default;
    virtual void willShowViewController(NavigationController&, ViewController*, bool animated) { (void)animated; }
    virtual void didShowViewController(NavigationController&, ViewController*, bool animated) { (void)animated; }
};

class NavigationController : public ViewController {
public:
    explicit NavigationController(const ViewControllerRef& root = nullptr);
    static std::shared_ptr<NavigationController> make(const ViewControllerRef& root) {
        return std::make_shared<NavigationController>(root);
    }

    const std::vector<ViewControllerRef>& viewControllers() const { return childViewControllers(); }
    void setViewControllers(std::vector<ViewControllerRef> vcs, bool animated = false);
    ViewController* topViewController() const;
    // The top controller, or what it presents.
    ViewController* visibleViewController() const;
    void pushViewController(const ViewControllerRef& vc, bool animated);
    ViewControllerRef popViewController(bool animated);
    std::vector<ViewControllerRef> popToRootViewController(bool animated);
    std::vector<ViewControllerRef> popToViewController(ViewController* vc, bool animated);

    NavigationBar& navigationBar();
    TabBarItemRef tabBarItemRef() override;
    bool isNavigationBarHidden() const { return barHidden_; }
    void setNavigationBarHidden(bool h, bool animated = false);
    Toolbar& toolbar();
    bool isToolbarHidden() const { return toolbarHidden_; }
    void setToolbarHidden(bool h, bool animated = false);
    void setDelegate(NavigationControllerDelegate* d) { delegate_ = d; }
    // True while a pushed or popped screen is still sliding.
    bool isInTransition() const { return transitionSeq_ != 0; }

    void loadView() override;
    std::vector<ViewController*> appearanceChildren() const override;
    void layoutChildViews() override;
    // Whether the tab bar should hide for the current stack.
    bool wantsBottomBarHidden() const;
    // A child changed its toolbar items or navigation item.
    void refreshBars();

private:
    void transition(std::vector<ViewControllerRef> newStack, bool animated, bool forward);
    void finishTransition();
    Rect contentFrame() const;

    std::shared_ptr<NavigationBar> bar_;
    std::shared_ptr<Toolbar> toolbar_;
    bool barHidden_ = false, toolbarHidden_ = true;
    NavigationControllerDelegate* delegate_ = nullptr;
    // A transition in progress: the outgoing view stays until it ends.
    ViewRef outgoingView_;
    ViewController* outgoing_ = nullptr;
    ViewControllerRef outgoingKeep_;
    ViewController* incoming_ = nullptr;
    bool transitionAnimated_ = false;
    uint64_t transitionSeq_ = 0;
};

class TabBarControllerDelegate {
public:
    virtual ~TabBarControllerDelegate() = default;
    virtual bool shouldSelectViewController(TabBarController&, ViewController*) { return true; }
    virtual void didSelectViewController(TabBarController&, ViewController*) {}
};

class TabBarController : public ViewController {
public:
    TabBarController();
    const std::vector<ViewControllerRef>& viewControllers() const { return childViewControllers(); }
    void setViewControllers(std::vector<ViewControllerRef> vcs, bool animated = false);
    int selectedIndex() const { return selected_; }
    // Programmatic selection; the delegate is not asked.
    void setSelectedIndex(int i);
    ViewController* selectedViewController() const;
    void setSelectedViewController(ViewController* vc);
    TabBar& tabBar();
    void setDelegate(TabBarControllerDelegate* d) { delegate_ = d; }
    TabBarControllerDelegate* delegate() const { return delegate_; }
    // What a tap on tab i does: asks the delegate, selects (a second tap on a navigation
    // tab pops it to its root), tells the delegate.
    void tapTab(int i);

    void loadView() override;
    std::vector<ViewController*> appearanceChildren() const override;
    void layoutChildViews() override;

private:
    void show(int i);
    std::shared_ptr<TabBar> tabBar_;
    int selected_ = -1;
    TabBarControllerDelegate* delegate_ = nullptr;
};

}  // namespace ql
