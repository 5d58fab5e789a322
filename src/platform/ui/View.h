// Responders and views: the tree of rectangles that the model lays out, hit-tests and
// draws, and the animation blocks whose final values the model takes at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Event.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Graphics.h"

namespace ql {

class View;
class Window;
class ViewController;
using ViewRef = std::shared_ptr<View>;

// Something that can take touches, keys and text; views and view controllers are.
class Responder : public std::enable_shared_from_this<Responder> {
public:
    virtual ~Responder();

    // The next link in the responder chain: a view's controller (for its root view), else
    // its superview; a controller's view's superview; null at the end.
    virtual Responder* nextResponder() const { return nullptr; }

    virtual bool canBecomeFirstResponder() const { return false; }
    virtual bool canResignFirstResponder() const { return true; }
    // Makes this the application's first responder (resigning the previous one). Returns
    // false when this cannot become it or the current one refuses to resign.
    virtual bool becomeFirstResponder();
    virtual bool resignFirstResponder();
    bool isFirstResponder() const;
    // Told by the application after the change has happened.
    virtual void didBecomeFirstResponder() {}
    virtual void didResignFirstResponder() {}

    // Touches; the default passes them along the responder chain.
    virtual void touchesBegan(const TouchSet& touches, Event* event);
    virtual void touchesMoved(const TouchSet& touches, Event* event);
    virtual void touchesEnded(const TouchSet& touches, Event* event);
    virtual void touchesCancelled(const TouchSet& touches, Event* event);

    // Hardware keys reach the first responder first; returns true when handled. The
    // default passes the event along the chain.
    virtual bool keyEvent(const KeyEvent& e);
    // Key commands offered by this responder (asked along the chain on every key down).
    virtual std::vector<KeyCommandRef> keyCommands() { return {}; }
    // Edit actions ("paste:", "copy:", or the responder's own names) offered in menus.
    virtual bool canPerformAction(const std::string& /*action*/) const { return false; }
    // Runs an edit or menu action; the default passes it along the chain. Returns true
    // when someone ran it.
    virtual bool performAction(const std::string& action);

    // Text input. A responder that takes text answers true to acceptsTextInput.
    virtual bool acceptsTextInput() const { return false; }
    virtual void insertText(const std::string& utf8) { (void)utf8; }
    virtual void deleteBackward() {}
    // Composed (input-method) text shown but not yet committed; empty text removes it.
    virtual void setMarkedText(const std::string& utf8, int cursor) { (void)utf8, (void)cursor; }
    virtual void unmarkText() {}
    // Shown instead of the on-screen keyboard, and above it.
    virtual std::shared_ptr<View> inputView() const { return nullptr; }
    virtual std::shared_ptr<View> inputAccessoryView() const { return nullptr; }

    template <class T>
    std::shared_ptr<T> sharedAs() {
        return std::dynamic_pointer_cast<T>(shared_from_this());
    }
};

enum : unsigned {
    kAutoresizingNone = 0,
    kAutoresizingFlexibleLeftMargin = 1,
    kAutoresizingFlexibleWidth = 2,
    kAutoresizingFlexibleRightMargin = 4,
    kAutoresizingFlexibleTopMargin = 8,
    kAutoresizingFlexibleHeight = 16,
    kAutoresizingFlexibleBottomMargin = 32,
};

enum class ContentMode { ScaleToFill, ScaleAspectFit, ScaleAspectFill, Redraw, Center, Top, Bottom, Left, Right };
enum class AnimationCurve { EaseInOut = 0, EaseIn = 1, EaseOut = 2, Linear = 3 };

class View : public Responder {
public:
    View();
    explicit View(const Rect& frame);
    ~View() override;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Geometry. The frame is in the superview's coordinates; the bounds in the view's own.
    virtual Rect frame() const;
    virtual void setFrame(const Rect& f);
    Rect bounds() const { return bounds_; }
    virtual void setBounds(const Rect& b);
    Point center() const { return center_; }
    void setCenter(const Point& c);
    const AffineTransform& transform() const { return transform_; }
    void setTransform(const AffineTransform& t);

    double alpha() const { return alpha_; }
    void setAlpha(double a);
    bool isHidden() const { return hidden_; }
    virtual void setHidden(bool h);
    const Color& backgroundColor() const { return background_; }
    void setBackgroundColor(const Color& c);
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }
    bool clipsToBounds() const { return clips_; }
    void setClipsToBounds(bool c);
    bool isUserInteractionEnabled() const { return interaction_; }
    void setUserInteractionEnabled(bool e) { interaction_ = e; }
    bool isMultipleTouchEnabled() const { return multiTouch_; }
    void setMultipleTouchEnabled(bool e) { multiTouch_ = e; }
    unsigned autoresizingMask() const { return autoresizing_; }
    void setAutoresizingMask(unsigned m) { autoresizing_ = m; }
    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool a) { autoresizesSubviews_ = a; }
    ContentMode contentMode() const { return contentMode_; }
    void setContentMode(ContentMode m);
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool o) { opaque_ = o; }
    // Layer look: rounded corners and a border drawn over the content.
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double r);
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double w);
    const Color& borderColor() const { return borderColor_; }
    void setBorderColor(const Color& c);
    // The accent colour: own, else the superview's, else the default.
    Color tintColor() const;
    void setTintColor(const Color& c);

    // Tree.
    View* superview() const { return superview_; }
    const std::vector<ViewRef>& subviews() const { return subviews_; }
    void addSubview(const ViewRef& v);
    void insertSubview(const ViewRef& v, std::size_t index);
    void insertSubviewAbove(const ViewRef& v, const View* sibling);
    void insertSubviewBelow(const ViewRef& v, const View* sibling);
    void removeFromSuperview();
    void bringSubviewToFront(const View* v);
    void sendSubviewToBack(const View* v);
    void exchangeSubviews(std::size_t i, std::size_t j);
    bool isDescendantOf(const View* v) const;
    // This view or the first descendant (depth first) with the tag.
    View* viewWithTag(int tag);
    virtual Window* window() const;
    ViewRef sharedView() { return std::static_pointer_cast<View>(shared_from_this()); }

    // Hooks around tree changes.
    virtual void willMoveToSuperview(View* newSuperview) { (void)newSuperview; }
    virtual void didMoveToSuperview() {}
    virtual void willMoveToWindow(Window* w) { (void)w; }
    virtual void didMoveToWindow() {}
    virtual void didAddSubview(View* v) { (void)v; }
    virtual void willRemoveSubview(View* v) { (void)v; }

    // Coordinates between views of one window (null: the window's coordinates).
    Point convertPointTo(const Point& p, const View* v) const;
    Point convertPointFrom(const Point& p, const View* v) const;
    Rect convertRectTo(const Rect& r, const View* v) const;
    // Where an input method's window opens for this view's text (window coordinates).
    virtual Rect textInputRect() const { return convertRectTo(bounds(), nullptr); }
    Rect convertRectFrom(const Rect& r, const View* v) const;

    // The deepest visible, interactive view under p (own coordinates); null when p is
    // outside. Views that are hidden, nearly transparent or not interactive take nothing.
    virtual View* hitTest(const Point& p, const Event* e = nullptr);
    virtual bool pointInside(const Point& p, const Event* e = nullptr) const;

    // Drawing. drawRect draws the view's own content in its bounds' coordinates; the
    // default runs the draw callback, if any.
    using DrawCallback = std::function<void(View&, GraphicsContext&, const Rect&)>;
    void setDrawCallback(DrawCallback cb);
    virtual void drawRect(GraphicsContext& ctx, const Rect& r);
    // Marks the view's own area to be drawn again (over what lies under it). Changes of
    // geometry, order, visibility or look change renderGeneration instead, which redraws
    // everything.
    void setNeedsDisplay();
    void setNeedsDisplayInRect(const Rect& r);
    bool needsDisplay() const { return needsDisplay_; }
    void clearNeedsDisplay() { needsDisplay_ = false; }
    // For the renderer: the views marked with setNeedsDisplay since the last call (main
    // thread; the pointers are valid until the next change of the view tree).
    static std::vector<View*> takeViewsNeedingDisplay();
    static bool hasViewsNeedingDisplay();
    // The rectangle r (in this view's bounds) where the renderer draws it at `now`, in its
    // window's screen coordinates and cut to what its ancestors let show; false when none
    // of it shows (hidden, transparent, clipped away, in no window) or when a turned
    // ancestor makes it no rectangle.
    bool screenRect(const Rect& r, double now, Rect& out) const;

    // Layout.
    void setNeedsLayout();
    void layoutIfNeeded();
    virtual void layoutSubviews() {}
    virtual Size sizeThatFits(const Size& s) const { return bounds_.size.width > 0 ? bounds_.size : s; }
    void sizeToFit();

    // The controller whose root view this is (set by the controller).
    ViewController* viewController() const { return controller_; }
    void setViewController(ViewController* vc) { controller_ = vc; }

    Responder* nextResponder() const override;

    // The direct mouse path: a view that answers true receives the pointer's motion, buttons
    // and wheel (in its own coordinates) instead of a touch for the left button.
    virtual bool wantsMouseEvents() const { return false; }
    virtual bool mouseEvent(const MouseEvent& e) { (void)e; return false; }

    // ---- keyboard focus (platform/ui/Focus.h) ----------------------------------------
    // True when the view takes the keyboard focus now; the default takes none.
    virtual bool canBecomeFocused() const { return false; }
    // A key down that reaches the view with the focus after the responders: arrows inside
    // it, Return and Space to activate. True when taken.
    virtual bool focusedKeyEvent(const KeyEvent& e) { (void)e; return false; }
    // Where the focus ring goes, in own coordinates; Tab visits views in the reading order
    // of these rectangles.
    virtual Rect focusRingRect() const { return bounds(); }
    // The focus came or went.
    virtual void focusDidChange(bool focused) { (void)focused; }

    // ---- animations ---------------------------------------------------------------
    // Changes of frame, bounds, centre, transform, alpha and background colour made between
    // begin and commit take their final values at once; the renderer interpolates them over
    // the duration, and the did-stop callback runs on the main run loop once the duration
    // (and delay) has passed on its clock.
    using DidStopCallback = std::function<void(const std::string& animationId, bool finished, void* context)>;
    static void beginAnimations(const std::string& animationId = "", void* context = nullptr);
    static void setAnimationDuration(double seconds);
    static void setAnimationDelay(double seconds);
    static void setAnimationCurve(AnimationCurve c);
    static void setAnimationBeginsFromCurrentState(bool b);
    static void setAnimationDidStopCallback(DidStopCallback cb);
    static void setAnimationWillStartCallback(std::function<void(const std::string& animationId, void* context)> cb);
    static void commitAnimations();
    // Block form; completion(finished) runs as the did-stop callback does.
    static void animate(double duration, const std::function<void()>& changes,
                        std::function<void(bool)> completion = {}, double delay = 0,
                        AnimationCurve curve = AnimationCurve::EaseInOut, bool beginFromCurrentState = false);
    static void setAnimationsEnabled(bool e);
    static bool areAnimationsEnabled();
    static void performWithoutAnimation(const std::function<void()>& changes);
    static bool isInsideAnimationBlock();
    // Ends every animation of this view now (the renderer shows the final values); their
    // did-stop callbacks still run at their time, with finished false.
    void removeAllAnimations();
    bool hasAnimations(double now) const;

    // Values as the renderer shows them at time `now` (the main loop's clock).
    Rect presentationBounds(double now) const;
    Point presentationCenter(double now) const;
    AffineTransform presentationTransform(double now) const;
    double presentationAlpha(double now) const;
    Color presentationBackgroundColor(double now) const;

    // Changes whenever anything that is drawn changed; the renderer compares it.
    static uint64_t renderGeneration();
    static void bumpRenderGeneration();
    // Wakes whoever draws (set with setRenderWakeUp), for changes made on other threads
    // while the main loop sleeps (changed pixels). Any thread.
    static void requestRender();
    // What requestRender calls (the renderer wakes its loop); empty to stop. Any thread.
    static void setRenderWakeUp(std::function<void()> wake);
    // The clock time until which some animation is still moving (the renderer keeps
    // drawing frames until then).
    static double animationsRunningUntil();

    struct PropertyAnimation;

    // True when drawRect paints every pixel of the bounds with opaque colour: what lies
    // under the view there never shows.
    virtual bool coversBoundsOpaquely() const { return false; }

protected:
    // For subclasses: draws nothing of the background when false (controls that paint a
    // shape of their own).
    virtual bool drawsBackground() const { return true; }
    // Autoresizing of the subviews after a size change of this view.
    virtual void resizeSubviews(const Size& oldSize);

private:
    friend void renderViewTree(View& root, GraphicsContext& ctx, double now);
    friend bool paintsBoundsOpaquely(const View& v, double now);
    // Where the view draws in its superview's coordinates at `now`: its presentation
    // bounds, the box they fill, the scale of each axis and the rotation about the centre.
    // False when it has no area (a zero scale).
    struct DrawBox {
        Rect bounds, box;
        double sx = 1, sy = 1, angle = 0;
    };
    bool drawBox(double now, DrawBox& d) const;
    void animateProperty(int prop, const std::vector<double>& from, const std::vector<double>& to);
    std::vector<double> presentation(int prop, const std::vector<double>& model, double now) const;
    void setWindowRecursive(Window* old, Window* neu, bool did);

    View* superview_ = nullptr;
    std::vector<ViewRef> subviews_;
    Point center_;
    Rect bounds_;
    AffineTransform transform_;
    double alpha_ = 1;
    bool hidden_ = false;
    Color background_ = Color::clear();
    int tag_ = 0;
    bool clips_ = false;
    bool interaction_ = true;
    bool multiTouch_ = false;
    unsigned autoresizing_ = 0;
    bool autoresizesSubviews_ = true;
    ContentMode contentMode_ = ContentMode::ScaleToFill;
    bool opaque_ = false;
    double cornerRadius_ = 0, borderWidth_ = 0;
    Color borderColor_ = Color::black();
    bool hasTint_ = false;
    Color tint_;
    DrawCallback draw_;
    bool needsDisplay_ = true;
    bool inDisplayList_ = false;  // listed for takeViewsNeedingDisplay
    bool needsLayout_ = true;
    ViewController* controller_ = nullptr;
    std::vector<std::shared_ptr<PropertyAnimation>> animations_;
};

// Draws a view and its subviews at their presentation values.
void renderViewTree(View& root, GraphicsContext& ctx, double now);
// Adds the areas (screen points) that views of root's tree paint opaquely at `now`, in
// drawing order, for GraphicsContext::setOccluders.
void collectOccluders(View& root, double now, std::vector<GraphicsContext::Occluder>& out);

// Easing of the animation curves, t in [0, 1].
double animationProgress(AnimationCurve c, double t);

}  // namespace ql
