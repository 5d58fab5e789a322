// The session toolbar and the modifier bar.
//
// The toolbar runs across the top of the session view: close, the in-session options, the
// modifier bar, the remote keypad, the soft keyboard, and for a server with several
// displays the display chooser. The modifier bar is a row of four floating buttons below
// it (Shift, Ctrl, and Cmd/Opt on a Mac, Alt/Win elsewhere): a tap holds a modifier for the
// next key or click (one-shot), a second tap within 0.4 s locks it, a tap on a held or
// locked modifier lets it go.
//
// The modifier state (0 off, 1 one-shot, 2 locked) is what the keyboard handler reads for
// every key; it releases one-shot modifiers after a key, keeps them in step with the
// physical modifier keys, and the pointer path releases them after a click. Main thread
// only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "catalogue/SettingsServices.h"
#include "platform/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Controls.h"

namespace ql {

class ConnectionController;
class KeyboardHandler;
class ToolbarHandler;

// A toolbar item's button (options, remote, keyboard, displays) or a modifier button.
// It shows highlighted exactly while its owner says so (needsHighlight), unless
// showSystemHighlight lets a touch highlight it as usual.
class HighlightButton : public Button {
public:
    // A toolbar button (no handler).
    HighlightButton();
    // A modifier button of the bar (index 0 to 3).
    HighlightButton(ToolbarHandler* handler, int index);
    int index() const { return index_; }
    bool needsHighlight() const { return needsHighlight_; }
    void setNeedsHighlight(bool h) { needsHighlight_ = h; }
    bool showSystemHighlight() const { return showSystemHighlight_; }
    void setShowSystemHighlight(bool s) { showSystemHighlight_ = s; }
    // Redraws a modifier button from its modifier's state.
    void updateState();
    void updateHighlight() { setHighlighted(needsHighlight_); }
    void setHighlighted(bool h) override;
    // The session view is under 400 points high: the small fonts.
    bool isSmall() const;
    // The background (locked: blue, else blank) or the key's own image (win.png).
    ImageRef getImageForBackground(bool background) const;
    void touchesEnded(const TouchSet& t, Event* e) override;
    void touchesCancelled(const TouchSet& t, Event* e) override;

private:
    ToolbarHandler* handler_ = nullptr;
    int index_ = 0;
    bool needsHighlight_ = false;
    bool showSystemHighlight_ = false;
};

// The modifier-bar item's button: highlighted while the bar is shown.
class ModbarButton : public Button {
public:
    explicit ModbarButton(ToolbarHandler* handler);
    void touchesMoved(const TouchSet& t, Event* e) override;
    void touchesEnded(const TouchSet& t, Event* e) override;
    void touchesCancelled(const TouchSet& t, Event* e) override;

private:
    ToolbarHandler* handler_;
};

class ToolbarHandler : public ActionSheetDelegate,
                       public ServerViewAdvancedControllerDelegate,
                       public HelpControlsDelegate,
                       public ServerViewMultiMonitorControllerDelegate {
public:
    // Without a session view only the modifier state exists (the keyboard's tests); with
    // one, the toolbar is built into it at once. The key names follow the record's
    // computer type (0 Mac: Cmd and Opt; other types: Alt and Win).
    ToolbarHandler(ConnectionController& cc, KeyboardHandler& keyboardHandler, View* sessionView = nullptr);
    virtual ~ToolbarHandler();
    ToolbarHandler(const ToolbarHandler&) = delete;
    ToolbarHandler& operator=(const ToolbarHandler&) = delete;

    static constexpr int kModifierCount = 4;
    enum State : int { kOff = 0, kOneShot = 1, kLocked = 2 };
    static constexpr double kDoubleTapWindow = 0.4;

    // ---- modifier state ----
    int getModifierForIndex(int index) const;
    // Sets a state without sending or redrawing; returns it.
    int setModifierForIndex(int index, int state);
    // The key name the modifier sends ("Shift", "Ctrl", "Cmd"/"Alt", "Opt"/"Win").
    std::string getModifierTitleForIndex(int index) const;
    // Number of modifiers on the bar: 0 until the bar is built (initModbarView), then 4.
    int totalModifierCount() const { return totalModifierCount_; }
    // A physical modifier changed: an off modifier goes down and locks; any other is
    // toggled by toggleModifierOnOff.
    void toggleModifierStickyOnOff(int index);
    // Off becomes one-shot (key down); one-shot or locked becomes off (key up).
    void toggleModifierOnOff(int index);
    // Sends the modifier's key down (on) or up through the keyboard handler and redraws
    // its button; the state is not changed here.
    void sendModifierKey(int index, bool on);
    // Every one-shot modifier becomes off and its key goes up; locked ones stay. Called
    // after each non-modifier key and after a mouse button is released.
    void clearNonStickyModifiers();
    // The tap logic of a modifier button (one-shot, locked by a second tap within the
    // double-tap window, off).
    void toggleModifier(int index);
    bool isAwaitingDoubleTap(int index) const;

    // ---- the bars ----
    void initToolbar(View& sessionView);
    // Builds the modifier bar (hidden) and enables the items; once the screen is shown.
    void initModbarView();
    void enableToolbarItems();
    void toggleModbarView();
    bool isModbarVisible() const { return isModbarVisible_; }
    void modbarButtonPressed(HighlightButton& sender);
    // Redraws a modifier's button.
    virtual void updateState(int index);
    void updateButtonStates();
    // The keypad and keyboard buttons follow their panels.
    void updatePanelHighlights();
    void addMultiMonitorIcon();
    void removeMultiMonitorIcon();
    bool multiMonitorIconEnabled() const { return multiMonitorIconEnabled_; }

    const std::shared_ptr<Toolbar>& toolbar() const { return toolbar_; }
    const std::array<std::shared_ptr<HighlightButton>, kModifierCount>& modifierButtons() const { return modifierButtons_; }
    const std::shared_ptr<HighlightButton>& keyboardButton() const { return keyboardButton_; }
    const std::shared_ptr<HighlightButton>& remoteButton() const { return remoteButton_; }
    const std::shared_ptr<HighlightButton>& optionsButton() const { return optionsButton_; }
    const std::shared_ptr<HighlightButton>& multiMonitorButton() const { return multiMonitorButton_; }
    const std::shared_ptr<ModbarButton>& modButton() const { return modButton_; }
    const std::shared_ptr<Button>& closeButton() const { return closeButton_; }
    BarButtonItemRef closeItem() const { return closeItem_; }
    BarButtonItemRef optionsItem() const { return optionsItem_; }
    BarButtonItemRef modbarItem() const { return modbarItem_; }
    BarButtonItemRef remoteItem() const { return remoteItem_; }
    BarButtonItemRef keyboardItem() const { return keyboardItem_; }
    BarButtonItemRef multiMonitorItem() const { return multiMonitorItem_; }
    int computerType() const;

    // The keypad's and the soft keyboard's show-and-hide (their owners set them; an item
    // without its action stays disabled).
    void setToggleRemoteAction(std::function<void()> fn) { toggleRemote_ = std::move(fn); }
    void setToggleKeyboardAction(std::function<void()> fn) { toggleKeyboard_ = std::move(fn); }
    void setHideSoftKeyboardAction(std::function<void()> fn) { hideKeyboard_ = std::move(fn); }

    // ---- close and the screens over the session ----
    // Closes the session, after asking when the catalogue's option says so.
    void promptCloseConfirmation();
    void alertViewClickedButton(AlertView& sheet, int index) override;
    void done();
    void showOptions();
    void showMultiMonitorOptions();
    void showGestureHints();
    void doneWasClickedOnAdvancedOptions() override;
    void showGestureHintsFromAdvancedOptions() override;
    void doneWasClickedOnHelpControls() override;
    void didSelectMonitor(const DisplayChoice& choice) override;

protected:
    ConnectionController& cc_;
    KeyboardHandler& keyboardHandler_;
    std::array<int, kModifierCount> modifiers_{};
    std::array<std::string, kModifierCount> modifierTitles_;
    int totalModifierCount_ = 0;

private:
    void modifierTimerExpired(int index);
    void requestFullUpdateIfShown();
    void presentOver(const std::shared_ptr<ViewController>& screen, bool help);

    View* sessionView_ = nullptr;
    std::array<bool, kModifierCount> modifiersIsAwaitingDoubleTap_{};
    std::array<TimerRef, kModifierCount> modifierTimers_;
    std::array<std::shared_ptr<HighlightButton>, kModifierCount> modifierButtons_;
    std::shared_ptr<Toolbar> toolbar_;
    BarButtonItemRef keyboardItem_, remoteItem_, optionsItem_, modbarItem_, flexItem_, closeItem_, multiMonitorItem_;
    bool isModbarVisible_ = false;
    std::shared_ptr<ModbarButton> modButton_;
    std::shared_ptr<HighlightButton> keyboardButton_, optionsButton_, remoteButton_, multiMonitorButton_;
    std::shared_ptr<Button> closeButton_;
    std::shared_ptr<ViewController> svac_, svmmc_, hcc_;
    std::shared_ptr<ActionSheet> closeSheet_;
    std::vector<BarButtonItemRef> tabbarItems_;
    bool multiMonitorIconEnabled_ = false;
    std::function<void()> toggleRemote_, toggleKeyboard_, hideKeyboard_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql
