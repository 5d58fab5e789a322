// The session's modifier state: the four modifier keys of the modifier bar (0 Shift,
// 1 Ctrl, 2 Cmd on a Mac and Alt elsewhere, 3 Opt on a Mac and Win elsewhere), each off (0),
// held for the next key (1, one-shot) or locked (2). The keyboard handler reads it for
// every key, releases one-shot modifiers after a key, and keeps it in step with the
// physical modifier keys of a hardware keyboard.
//
// This is the state part of the session toolbar; the toolbar itself, the modifier bar's
// buttons and their tap logic build on it. Main thread only.
#pragma once

#include <array>
#include <string>

namespace ql {

class ConnectionController;
class KeyboardHandler;

class ToolbarHandler {
public:
    // The key names follow the record's computer type at creation (0 Mac: Cmd and Opt;
    // other types: Alt and Win).
    ToolbarHandler(ConnectionController& cc, KeyboardHandler& keyboardHandler);
    virtual ~ToolbarHandler() = default;

    static constexpr int kModifierCount = 4;
    enum State : int { kOff = 0, kOneShot = 1, kLocked = 2 };

    int getModifierForIndex(int index) const;
    // Sets a state without sending anything; returns it.
    int setModifierForIndex(int index, int state);
    // The key name the modifier sends ("Shift", "Ctrl", "Cmd"/"Alt", "Opt"/"Win").
    std::string getModifierTitleForIndex(int index) const;
    // Number of modifiers on the bar: 0 until the bar is built (initModbarView), then 4.
    int totalModifierCount() const { return totalModifierCount_; }
    void initModbarView();

    // A physical modifier changed: an off modifier goes down and locks; any other is
    // toggled by toggleModifierOnOff.
    void toggleModifierStickyOnOff(int index);
    // Off becomes one-shot (key down); one-shot or locked becomes off (key up).
    void toggleModifierOnOff(int index);
    // Sends the modifier's key down (on) or up through the keyboard handler; the state is
    // not changed here.
    void sendModifierKey(int index, bool on);
    // Every one-shot modifier becomes off and its key goes up; locked ones stay. Called
    // after each non-modifier key and after a mouse button is released.
    void clearNonStickyModifiers();

    // Redraws a modifier's button (the bar's buttons override it).
    virtual void updateState(int /*index*/) {}

protected:
    ConnectionController& cc_;
    KeyboardHandler& keyboardHandler_;
    std::array<int, kModifierCount> modifiers_{};
    std::array<std::string, kModifierCount> modifierTitles_;
    int totalModifierCount_ = 0;
};

}  // namespace ql
