// Alerts and action sheets: a panel with a title, a message and buttons over a dimmed
// window; and the alert controller, presented like a screen.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/TextInput.h"
#include "platform/ui/ViewController.h"

namespace ql {

class AlertView;

// Not owned by its alerts; one that is destroyed is forgotten by every alert that names it,
// so an alert whose button closes its screen calls nothing more on it.
class AlertViewDelegate {
public:
    virtual ~AlertViewDelegate();
    virtual void alertViewClickedButton(AlertView&, int buttonIndex) { (void)buttonIndex; }
    virtual void alertViewWillDismiss(AlertView&, int buttonIndex) { (void)buttonIndex; }
    virtual void alertViewDidDismiss(AlertView&, int buttonIndex) { (void)buttonIndex; }
};

// Action sheets answer through the same calls as alerts.
using ActionSheetDelegate = AlertViewDelegate;

enum class AlertViewStyle { Default = 0, SecureTextInput = 1, PlainTextInput = 2, LoginAndPasswordInput = 3 };

class AlertView : public View {
public:
    AlertView(const std::string& title, const std::string& message, AlertViewDelegate* delegate,
              const std::string& cancelButtonTitle, const std::vector<std::string>& otherButtonTitles);
    ~AlertView() override;
    static std::shared_ptr<AlertView> make(const std::string& title, const std::string& message, AlertViewDelegate* delegate,
                                           const std::string& cancelButtonTitle,
                                           const std::vector<std::string>& otherButtonTitles = {}) {
        return std::make_shared<AlertView>(title, message, delegate, cancelButtonTitle, otherButtonTitles);
    }

    const std::string& title() const { return title_; }
    void setTitle(const std::string& t) { title_ = t; setNeedsLayout(); }
    const std::string& message() const { return message_; }
    void setMessage(const std::string& m) { message_ = m; setNeedsLayout(); }
    void setDelegate(AlertViewDelegate* d) { delegate_ = d; }
    AlertViewDelegate* delegate() const { return delegate_; }
    // Called with the tapped button's index, after the delegate.
    void setCallback(std::function<void(AlertView&, int)> fn) { callback_ = std::move(fn); }
    int addButton(const std::string& title);
    int numberOfButtons() const { return int(buttons_.size()); }
    std::string buttonTitleAtIndex(int i) const;
    int cancelButtonIndex() const { return cancelIndex_; }
    void setCancelButtonIndex(int i) { cancelIndex_ = i; setNeedsLayout(); }
    int firstOtherButtonIndex() const;
    // The default button: drawn in bold, and the one Return picks. Unless set, the first
    // button that is neither the cancel nor a destructive one, else the cancel button.
    int preferredButtonIndex() const;
    void setPreferredButtonIndex(int i) { preferredIndex_ = i; setNeedsDisplay(); }
    int destructiveButtonIndex() const { return destructiveIndex_; }
    // Marks a button as destructive (drawn in red, never the one Return picks).
    void setDestructiveButtonIndex(int i) { destructiveIndex_ = i; setNeedsLayout(); }
    AlertViewStyle alertViewStyle() const { return style_; }
    void setAlertViewStyle(AlertViewStyle s);
    TextField* textFieldAtIndex(int i) const;

    // Shows the alert above every window. Returns at once. One alert is up at a time: one
    // shown while another is up waits (isWaiting) until that one is answered, and those
    // waiting come up in the order they were shown. A security question (a server's
    // certificate, a host key) comes first: it never waits behind an alert that is not one
    // (which steps back and waits until the question is answered) nor sits under one. The
    // panels of alert controllers, presented as screens, come up at once under any alert.
    virtual void show();
    // Marks the alert as a security question (see show); before it is shown.
    void setSecurityQuestion(bool q) { securityQuestion_ = q; }
    bool isSecurityQuestion() const { return securityQuestion_; }
    // Closes it as if the button had been tapped (the clicked call is not made).
    void dismissWithClickedButtonIndex(int index, bool animated);
    // What a tap on button i does: the clicked call, then dismissal.
    void tapButton(int index);
    // The button the keyboard's ring is on, -1 while there is none (see buttonKeyCommands).
    int ringedButtonIndex() const { return ringed_; }
    // Shown and not yet answered: on screen, or waiting for its turn.
    bool isVisible() const { return visible_; }
    bool isWaiting() const { return visible_ && waiting_; }
    // Alerts and sheets shown and not yet answered (on screen or waiting), oldest first.
    static std::vector<std::shared_ptr<AlertView>> visibleAlerts();
    // The alert in front, which takes the presses and the keys: the alert on screen, else
    // the last alert controller's panel on screen. Null when there is none.
    static std::shared_ptr<AlertView> topmostAlert();
    // Whether a press beginning now would act on a button: the alert is the one in front,
    // has been for the desktop's double-click time (Application::doubleClickInterval) on
    // the main loop's clock, and the press begins after it came to the front. So the second
    // click of a double click, or a click meant for what was in front a moment ago, never
    // answers it.
    bool takesPresses() const;
    // A key held down since before the alert in front came to the front: its repeats answer
    // nothing there (the application drops them) until it is let go. Main thread; follows
    // the key's presses and releases.
    static bool isKeyHeldFromBefore(const KeyEvent& e);
    // Removes every alert at once (tests).
    static void dismissAll();

    Rect buttonRect(int i) const;
    Rect panelRect() const;
    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    void touchesBegan(const TouchSet& t, Event* e) override;
    void touchesMoved(const TouchSet&, Event*) override {}
    void touchesEnded(const TouchSet& t, Event* e) override;
    void touchesCancelled(const TouchSet&, Event*) override { pressed_ = -1; setNeedsDisplay(); }

    // Hosting inside a presented controller instead of its own window.
    void setHostedByController(bool h) { hosted_ = h; }

protected:
    bool isSheet_ = false;
    int destructiveIndex_ = -1;
    int preferredIndex_ = -1;
    std::vector<std::string> buttons_;
    int cancelIndex_ = -1;

private:
    friend class AlertHostWindow;
    friend class AlertController;
    void buttonFrames(std::vector<Rect>& out, Rect& panel) const;
    int buttonAt(const Point& p) const;
    // The keys of the alert's window (or of the alert controller that hosts it): Tab,
    // Shift+Tab and the arrows move a ring over the buttons in the order they are shown,
    // round and round; the first of them puts it on the default button. Space, or Return on
    // the ringed button, presses it; without a ring Return presses the default button.
    // Escape presses the cancel button, or the only button of an alert that has one. While
    // a text field of the alert is being edited only Return and Escape are the alert's.
    static std::vector<KeyCommandRef> buttonKeyCommands(const std::weak_ptr<AlertView>& alert);
    void moveRing(bool forward);
    // On screen now (its window made, or in its controller), or off it to wait.
    void putOnScreen();
    void stepBack();
    // The alert that waited longest (a security question before others) comes up when none
    // is on screen; the one in front is noted when it changes.
    static void showNextWaiting();
    static void frontChanged();
    std::string title_, message_;
    AlertViewDelegate* delegate_;
    std::function<void(AlertView&, int)> callback_;
    AlertViewStyle style_ = AlertViewStyle::Default;
    std::vector<std::shared_ptr<TextField>> fields_;
    std::shared_ptr<Window> host_;
    bool visible_ = false, hosted_ = false;
    bool waiting_ = false, securityQuestion_ = false;
    // When it came to the front (main loop's clock), and the keys held down then.
    double frontSince_ = 0;
    std::set<uint16_t> keysHeldBefore_;
    int pressed_ = -1;
    int ringed_ = -1;
};

class ActionSheet : public AlertView {
public:
    ActionSheet(const std::string& title, AlertViewDelegate* delegate, const std::string& cancelButtonTitle,
                const std::string& destructiveButtonTitle, const std::vector<std::string>& otherButtonTitles);
    static std::shared_ptr<ActionSheet> make(const std::string& title, AlertViewDelegate* delegate,
                                             const std::string& cancelButtonTitle, const std::string& destructiveButtonTitle,
                                             const std::vector<std::string>& otherButtonTitles = {}) {
        return std::make_shared<ActionSheet>(title, delegate, cancelButtonTitle, destructiveButtonTitle, otherButtonTitles);
    }
    void showInView(View* v) { (void)v; show(); }
    void showFromRect(const Rect& r, View* v, bool animated) { (void)r, (void)v, (void)animated; show(); }
};

enum class AlertActionStyle { Default = 0, Cancel = 1, Destructive = 2 };
enum class AlertControllerStyle { ActionSheet = 0, Alert = 1 };

class AlertAction {
public:
    AlertAction(const std::string& title, AlertActionStyle style, std::function<void(AlertAction&)> handler)
        : title_(title), style_(style), handler_(std::move(handler)) {}
    const std::string& title() const { return title_; }
    AlertActionStyle style() const { return style_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }
    void run() {
        if (handler_) handler_(*this);
    }

private:
    std::string title_;
    AlertActionStyle style_;
    std::function<void(AlertAction&)> handler_;
    bool enabled_ = true;
};
using AlertActionRef = std::shared_ptr<AlertAction>;

// Where a sheet points on a large screen; kept for callers, the sheet shows at the bottom.
struct PopoverPresentation {
    View* sourceView = nullptr;
    Rect sourceRect;
    // Views that stay usable while the controller is shown: the dimming leaves them out
    // and their touches and clicks reach them.
    std::vector<std::weak_ptr<View>> passthroughViews;
};

class AlertController : public ViewController {
public:
    AlertController(const std::string& title, const std::string& message, AlertControllerStyle style);
    static std::shared_ptr<AlertController> make(const std::string& title, const std::string& message,
                                                 AlertControllerStyle style) {
        return std::make_shared<AlertController>(title, message, style);
    }
    void setTitle(const std::string& t) override;
    const std::string& message() const { return message_; }
    void setMessage(const std::string& m);
    AlertControllerStyle preferredStyle() const { return style_; }
    void addAction(AlertActionRef a);
    const std::vector<AlertActionRef>& actions() const { return actions_; }
    void addTextField(std::function<void(TextField&)> configure = {});
    std::vector<TextField*> textFields() const;
    PopoverPresentation& popoverPresentationController() { return popover_; }
    // What a tap on action i does: dismisses, then runs the action's handler.
    void tapAction(int i);
    AlertView* panel() const { return panel_.get(); }
    // The panel's keys while it is up: the application sends the keys here first then,
    // whatever has the first responder under it (a session's view).
    std::vector<KeyCommandRef> keyCommands() override;
    void loadView() override;
    void viewDidDisappear(bool animated) override;

private:
    std::string message_;
    AlertControllerStyle style_;
    std::vector<AlertActionRef> actions_;
    std::vector<std::function<void(TextField&)>> fieldConfigs_;
    std::shared_ptr<AlertView> panel_;
    PopoverPresentation popover_;
};

}  // namespace ql
