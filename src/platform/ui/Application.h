// The application object (windows, first responder, input dispatch, status bar), screens,
// windows and the clipboard.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace ql {

class ScrollView;

// Notification names (object: the std::shared_ptr<Screen>).
inline constexpr const char* kScreenDidConnectNotification = "ScreenDidConnectNotification";
inline constexpr const char* kScreenDidDisconnectNotification = "ScreenDidDisconnectNotification";
inline constexpr const char* kScreenModeDidChangeNotification = "ScreenModeDidChangeNotification";
// Posted when text input starts or stops (object: bool, true when started).
inline constexpr const char* kTextInputDidChangeNotification = "TextInputDidChangeNotification";
// The main window went full screen or left it (F11, the window manager, or a request of
// the application); object: bool, true when full screen.
inline constexpr const char* kWindowFullScreenDidChangeNotification = "WindowFullScreenDidChangeNotification";
// The user-interface idiom changed with the main window's width (no object).
inline constexpr const char* kUserInterfaceIdiomDidChangeNotification = "UserInterfaceIdiomDidChangeNotification";

// Keyboard notifications (object: KeyboardNotificationInfo). There is no on-screen
// keyboard here: the "keyboard" is the first responder's input view and accessory view,
// shown at the bottom of its screen, and its height is theirs.
inline constexpr const char* kKeyboardWillShowNotification = "KeyboardWillShowNotification";
inline constexpr const char* kKeyboardDidShowNotification = "KeyboardDidShowNotification";
inline constexpr const char* kKeyboardWillHideNotification = "KeyboardWillHideNotification";
inline constexpr const char* kKeyboardDidHideNotification = "KeyboardDidHideNotification";
inline constexpr const char* kKeyboardWillChangeFrameNotification = "KeyboardWillChangeFrameNotification";
inline constexpr const char* kKeyboardDidChangeFrameNotification = "KeyboardDidChangeFrameNotification";

// Life-cycle notifications (no object): the main window gained or lost the focus, was
// minimised or restored, or the application is about to end.
inline constexpr const char* kApplicationDidBecomeActiveNotification = "ApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActiveNotification = "ApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "ApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification = "ApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationWillTerminateNotification = "ApplicationWillTerminateNotification";

enum class ApplicationState { Active = 0, Inactive = 1, Background = 2 };

struct KeyboardNotificationInfo {
    Rect beginFrame, endFrame;  // screen coordinates; a hidden keyboard lies below the screen
    double animationDuration = 0.25;
    AnimationCurve curve = AnimationCurve::EaseInOut;
};

struct ScreenMode {
    Size size;  // pixels
    double pixelAspectRatio = 1;
    bool operator==(const ScreenMode&) const = default;
};

// A display: the main one (the device's own window) and external ones.
class Screen : public std::enable_shared_from_this<Screen> {
public:
    Screen(const Rect& bounds, double scale = 1.0);
    static std::shared_ptr<Screen> mainScreen();
    static std::vector<std::shared_ptr<Screen>> screens();
    // The renderer (or a test) reports displays coming and going.
    static void connectScreen(const std::shared_ptr<Screen>& s);
    static void disconnectScreen(const std::shared_ptr<Screen>& s);
    // Resets to one main screen of the given size (tests, start-up).
    static void resetScreens(const Size& mainSize, double scale = 1.0);

    Rect bounds() const { return bounds_; }
    void setBounds(const Rect& b);  // posts a mode change; resizes full-screen windows
    double scale() const { return scale_; }
    void setScale(double s) { scale_ = s; }
    ScreenMode currentMode() const { return mode_; }
    void setCurrentMode(const ScreenMode& m);
    const std::vector<ScreenMode>& availableModes() const { return modes_; }
    void setAvailableModes(std::vector<ScreenMode> m) { modes_ = std::move(m); }
    ScreenMode preferredMode() const { return modes_.empty() ? mode_ : modes_.front(); }
    // The renderer's identifier of the display (SDL display index), -1 for none.
    int displayIndex() const { return display_; }
    void setDisplayIndex(int d) { display_ = d; }
    const std::string& name() const { return name_; }
    void setName(const std::string& n) { name_ = n; }

private:
    Rect bounds_;
    double scale_;
    ScreenMode mode_;
    std::vector<ScreenMode> modes_;
    int display_ = -1;
    std::string name_;
};

enum class WindowLevel { Normal = 0, StatusBar = 1000, Alert = 2000 };

// How a window's content changes when its root controller is swapped: the new view fades
// in over the old one, or pushes it out of the window from one side.
struct WindowTransition {
    enum class Type { Fade, Push };
    enum class Subtype { FromRight, FromLeft, FromTop, FromBottom };
    Type type = Type::Fade;
    Subtype subtype = Subtype::FromRight;
    double duration = 0.5;
    AnimationCurve curve = AnimationCurve::EaseInOut;
};

class Window : public View {
public:
    explicit Window(const Rect& frame = {});
    ~Window() override;

    std::shared_ptr<Screen> screen() const;
    void setScreen(const std::shared_ptr<Screen>& s);
    std::shared_ptr<ViewController> rootViewController() const { return root_; }
    // Swaps the root controller: the old one's view leaves (disappear calls), the new
    // one's view fills the window (appear calls when the window is visible).
    void setRootViewController(const std::shared_ptr<ViewController>& vc);
    // The same with a transition: the old root view stays in the window (taking no
    // touches) until the transition has run.
    void setRootViewController(const std::shared_ptr<ViewController>& vc, const WindowTransition& transition);
    // The transition of the last swap made with one (for tests); empty type when none.
    const WindowTransition* lastTransition() const { return hasLastTransition_ ? &lastTransition_ : nullptr; }
    void makeKeyAndVisible();
    void makeKeyWindow();
    bool isKeyWindow() const;
    WindowLevel windowLevel() const { return level_; }
    void setWindowLevel(WindowLevel l) { level_ = l; }
    void setHidden(bool h) override;
    Window* window() const override { return const_cast<Window*>(this); }
    // The controller shown on top (the end of the chain of presented controllers).
    ViewController* topmostController() const;
    Responder* nextResponder() const override;
    // The screen changed its size: the window follows when it filled the screen, and the
    // controllers hear of a turn between portrait and landscape.
    void screenBoundsChanged(const Rect& oldBounds, const Rect& newBounds);
    static constexpr double kRotationDuration = 0.3;

private:
    std::shared_ptr<Screen> screen_;
    std::shared_ptr<ViewController> root_;
    WindowLevel level_ = WindowLevel::Normal;
    WindowTransition lastTransition_;
    bool hasLastTransition_ = false;
};
using WindowRef = std::shared_ptr<Window>;

enum class InterfaceIdiom { Phone = 0, Pad = 1 };
enum class InterfaceOrientation { Unknown = 0, Portrait = 1, PortraitUpsideDown = 2, LandscapeRight = 3, LandscapeLeft = 4 };

class Application {
public:
    static Application& shared();

    // Windows that have been shown, bottom to top by level, then order of showing.
    std::vector<WindowRef> windows() const;
    Window* keyWindow() const;
    void setKeyWindow(Window* w);
    void windowVisibilityChanged(Window* w);

    Responder* firstResponder() const;
    // Changes the first responder; asks the old one (unless force) whether it resigns.
    bool setFirstResponder(Responder* r, bool force = false);

    // ---- input, called by the event source (or tests) on the main thread ----
    // One touch changed; location in the window's coordinates.
    void sendTouch(Window& w, int64_t id, TouchPhase phase, const Point& location, double timestamp);
    // Pointer of a mouse: a view that wants mouse events gets them, else the left button
    // acts as a touch (identifier kMouseTouchId) and the wheel scrolls a scroll view.
    void sendMouse(Window& w, MouseEvent e);
    static constexpr int64_t kMouseTouchId = -1;
    // Keys, text and compositions that come while the screen in front of the key window
    // slides in (where screens take the navigation keys and no alert has the keys) wait, in
    // their order, until it has appeared and placed its focus; then they go where they would
    // have gone on that screen. Those after one that brings in another screen wait for that
    // one in turn. They are dropped if that screen does not come to the front or an alert
    // takes the keys meanwhile, so that none reach another screen.
    // Hardware keys: key commands first, then the first responder. True when a key command
    // or a responder took the key (the text the key would type is then not typed); false
    // for a key that waits (its text waits after it, and is dropped if the key is taken).
    bool sendKey(const KeyEvent& e);
    // The key-command input of a key event: its local character when that is printable
    // ASCII, else the character or key the usage names on a US keyboard.
    static std::string keyCommandInput(const KeyEvent& e);
    // The key command of the responder chain from the first responder that this key down
    // fires, or null.
    KeyCommandRef keyCommandFor(const KeyEvent& e);
    // Typed and composed text for the first responder (none while an alert or a sheet is
    // up over it).
    void sendText(const std::string& utf8);
    void sendComposition(const std::string& utf8, int cursor);
    // Called for every key event before it is dispatched (the session's raw key path);
    // while an alert or a sheet is up, only for those that let go of a key or a modifier.
    void setKeyEventObserver(std::function<void(const KeyEvent&)> fn) { keyObserver_ = std::move(fn); }
    // True while the first responder takes text, or a text field has the keyboard focus
    // and its ring without being edited (what is typed there edits it again), or keys wait
    // for a screen sliding in, or the keyboard drives the key window (the focus ring shows:
    // a key may open a screen with a field, and what is typed right after it must be read
    // as text for that field): the event source turns text input on.
    bool wantsTextInput() const;
    // Tells the event source when wantsTextInput() changed (kTextInputDidChangeNotification).
    void updateTextInputState();
    // Where the focused text is, in its window's coordinates (for input-method windows).
    Rect textInputRect() const;
    // The text-input character for a usage with the given modifiers ("" when none).
    static std::string characterForUsage(uint16_t usage, bool shift);
    // The keys (usages) pressed and not yet let go, as sendKey has heard them.
    const std::set<uint16_t>& keysDown() const { return keysDown_; }
    // The desktop's double-click time, in seconds: within it of an alert's coming to the
    // front a press does not answer it. The event source sets the desktop's; by default
    // kDefaultDoubleClickInterval.
    double doubleClickInterval() const { return doubleClickInterval_; }
    void setDoubleClickInterval(double s) { doubleClickInterval_ = s >= 0 ? s : kDefaultDoubleClickInterval; }
    static constexpr double kDefaultDoubleClickInterval = 0.5;
    // Ends touches in progress (a window closed); the views get cancelled calls.
    void cancelAllTouches();
    // Runs layout of every visible window (done after input and before drawing).
    void layoutWindows();
    // A screen appeared (after the keyboard focus has found its place there): input that
    // waited for it goes to it, on a later turn of the main loop.
    void screenDidAppear();

    // ---- environment ----
    InterfaceIdiom userInterfaceIdiom() const { return idiom_; }
    void setUserInterfaceIdiom(InterfaceIdiom i) { idiom_ = i; }
    // A desktop window: the idiom follows the main screen's width, a phone's below
    // kTabletIdiomMinWidth, a tablet's from there on, and changes (before the windows lay
    // themselves out again) when a resize crosses the line. Off by default.
    void setIdiomFollowsScreenWidth(bool on);
    static constexpr double kTabletIdiomMinWidth = 600;
    void mainScreenWidthChanged(double width);
    // After the windows followed a new size of the main screen: the input views follow.
    void mainScreenBoundsChanged();
    const std::string& systemVersion() const { return systemVersion_; }
    void setSystemVersion(const std::string& v) { systemVersion_ = v; }
    bool isStatusBarHidden() const { return statusBarHidden_; }
    void setStatusBarHidden(bool h, bool animated = false);
    int statusBarStyle() const { return statusBarStyle_; }
    void setStatusBarStyle(int s) { statusBarStyle_ = s; }
    // There is no system status bar on this platform: its frame is always empty.
    Rect statusBarFrame() const { return {}; }
    InterfaceOrientation statusBarOrientation() const;
    bool isNetworkActivityIndicatorVisible() const { return networkActivity_; }
    void setNetworkActivityIndicatorVisible(bool v) { networkActivity_ = v; }
    bool isIdleTimerDisabled() const { return idleTimerDisabled_; }
    // While disabled, the desktop's screensaver and display sleep are held off (through the
    // handler the event source installs).
    void setIdleTimerDisabled(bool d);
    void setIdleTimerHandler(std::function<void(bool)> fn) { idleTimerHandler_ = std::move(fn); }
    // The main window's full-screen state on the desktop. A request goes to the window
    // system (the event source's handler), which reports the state the window took, also
    // when the user or the window manager changed it.
    bool isWindowFullScreen() const { return windowFullScreen_; }
    void setWindowFullScreen(bool on);
    void setWindowFullScreenHandler(std::function<void(bool)> fn) { windowFullScreenHandler_ = std::move(fn); }
    void windowFullScreenDidChange(bool on);
    // Opens a web (http, https) or mail address with the desktop's handler (installed by
    // the event source); other schemes are refused.
    bool openURL(const std::string& url);
    static bool canOpenURL(const std::string& url);
    void setURLOpener(std::function<bool(const std::string&)> fn) { urlOpener_ = std::move(fn); }

    // Turns the on-screen keyboard on or off: when on, it is the input view of text
    // responders that have none (for machines with a touch screen and no keyboard).
    void setSoftKeyboardEnabled(bool on);
    bool isSoftKeyboardEnabled() const { return softKeyboardEnabled_; }
    // The on-screen keyboard, made on first use.
    std::shared_ptr<View> softKeyboard();
    // The frame the input views take now (screen coordinates; empty when none).
    Rect keyboardFrame() const { return keyboardShown_ ? keyboardFrame_ : Rect{}; }
    bool isKeyboardShown() const { return keyboardShown_; }
    static constexpr double kKeyboardAnimationDuration = 0.25;

    // Life cycle, reported by the event source; each change posts its notification.
    ApplicationState applicationState() const { return state_; }
    void setApplicationState(ApplicationState s);
    // The application is about to end: the first responder resigns (a field being edited
    // ends its editing as when the user leaves it), then the notification is posted.
    void willTerminate();
    // From willTerminate on: what is shown now is never seen, so what the user is to hear
    // waits for the next start.
    bool isTerminating() const { return terminating_; }

    // Forgets every window, touch and responder (tests).
    void reset();

private:
    void updateInputViews();
    Application() = default;
    struct ActiveTouch {
        std::shared_ptr<Touch> touch;
        bool delivered = true;  // false for extra touches on single-touch views
        Point start;
    };
    void deliver(TouchPhase phase, const std::vector<ActiveTouch*>& changed, double ts);
    // Input that waits for a screen sliding in.
    struct WaitingInput {
        enum class Kind { Key, Text, Composition };
        Kind kind;
        KeyEvent key;
        std::string text;
        int cursor = 0;
    };
    // True when `in` waits (it is queued), false when it goes on now.
    bool waitForScreen(WaitingInput in);
    // The waiting input goes to the screen it waited for, once that one has appeared.
    void deliverWaiting();
    void dropWaiting();
    bool dispatchKey(const KeyEvent& e);
    void dispatchText(const std::string& utf8);
    void dispatchComposition(const std::string& utf8, int cursor);
    ScrollView* scrollTakeover(ActiveTouch& at);

    std::vector<std::weak_ptr<Window>> windows_;
    std::weak_ptr<Window> key_;
    std::weak_ptr<Responder> firstResponder_;
    Responder* firstResponderRaw_ = nullptr;
    std::vector<ActiveTouch> touches_;
    std::function<void(const KeyEvent&)> keyObserver_;
    std::set<uint16_t> keysDown_;
    double doubleClickInterval_ = kDefaultDoubleClickInterval;
    std::deque<WaitingInput> waiting_;
    std::weak_ptr<Responder> waitingFor_;
    bool deliveringWaiting_ = false;
    std::function<bool(const std::string&)> urlOpener_;
    double lastTapTime_ = -1;
    Point lastTapPoint_;
    int lastTapCount_ = 0;
    std::weak_ptr<View> mouseView_;
    uint32_t mouseButtons_ = 0;
    InterfaceIdiom idiom_ = InterfaceIdiom::Pad;
    std::string systemVersion_ = "9.0";
    bool statusBarHidden_ = false;
    int statusBarStyle_ = 0;
    bool networkActivity_ = false;
    bool idleTimerDisabled_ = false;
    std::function<void(bool)> idleTimerHandler_;
    bool windowFullScreen_ = false;
    bool terminating_ = false;
    std::function<void(bool)> windowFullScreenHandler_;
    bool idiomFollowsWidth_ = false;
    bool textInput_ = false;
    std::shared_ptr<Window> keyboardWindow_;
    ViewRef shownInputView_, shownAccessory_;
    bool keyboardShown_ = false;
    Rect keyboardFrame_;
    ApplicationState state_ = ApplicationState::Inactive;
    bool softKeyboardEnabled_ = false;
    std::shared_ptr<View> softKeyboard_;
};

// The edit menu: a row of items above a target rectangle. Tapping an item runs its action
// on the first responder that can perform it.
class MenuController {
public:
    struct Item {
        std::string title;
        std::string action;
    };
    static MenuController& shared();
    void setMenuItems(std::vector<Item> items) { items_ = std::move(items); }
    const std::vector<Item>& menuItems() const { return items_; }
    // The rectangle (in v's coordinates) the menu points at.
    void setTargetRect(const Rect& r, View* v);
    void setMenuVisible(bool visible, bool animated = false);
    bool isMenuVisible() const { return visible_; }
    // Items whose action the responder chain can perform now.
    std::vector<Item> enabledItems() const;
    // What a tap on item i (of the enabled ones) does.
    void tapItem(int i);
    View* menuView() const;

private:
    std::vector<Item> items_;
    Rect target_;
    std::shared_ptr<Window> window_;
    bool visible_ = false;
};

// The general clipboard. The renderer connects it to the desktop's clipboard.
class Pasteboard {
public:
    static Pasteboard& general();
    std::string string() const;
    void setString(const std::string& s);
    bool hasStrings() const { return !string().empty(); }
    void setBackend(std::function<std::string()> get, std::function<void(const std::string&)> set);

private:
    std::string local_;
    std::function<std::string()> get_;
    std::function<void(const std::string&)> set_;
};

}  // namespace ql
