#include "screen/ToolbarHandler.h"

#include "screen/KeyboardHandler.h"
#include "session/ConnectionController.h"

namespace ql {

ToolbarHandler::ToolbarHandler(ConnectionController& cc, KeyboardHandler& keyboardHandler)
    : cc_(cc), keyboardHandler_(keyboardHandler) {
    bool mac = cc.serverInfo() && cc.serverInfo()->computerType() == 0;
    modifierTitles_ = {"Shift", "Ctrl", mac ? "Cmd" : "Alt", mac ? "Opt" : "Win"};
}

int ToolbarHandler::getModifierForIndex(int index) const {
    return index >= 0 && index < kModifierCount ? modifiers_[size_t(index)] : kOff;
}

int ToolbarHandler::setModifierForIndex(int index, int state) {
    if (index < 0 || index >= kModifierCount) return kOff;
    return modifiers_[size_t(index)] = state;
}

std::string ToolbarHandler::getModifierTitleForIndex(int index) const {
    return index >= 0 && index < kModifierCount ? modifierTitles_[size_t(index)] : "";
}

void ToolbarHandler::initModbarView() {
    bool mac = cc_.serverInfo() && cc_.serverInfo()->computerType() == 0;
    modifierTitles_ = {"Shift", "Ctrl", mac ? "Cmd" : "Alt", mac ? "Opt" : "Win"};
    totalModifierCount_ = kModifierCount;
}

void ToolbarHandler::toggleModifierStickyOnOff(int index) {
    if (index < 0 || index >= kModifierCount) return;
    if (modifiers_[size_t(index)] == kOff) {
        sendModifierKey(index, true);
        modifiers_[size_t(index)] = kLocked;
        updateState(index);
    } else {
        toggleModifierOnOff(index);
    }
}

void ToolbarHandler::toggleModifierOnOff(int index) {
    if (index < 0 || index >= kModifierCount) return;
    int old = modifiers_[size_t(index)];
    modifiers_[size_t(index)] = old == kOff ? kOneShot : kOff;
    sendModifierKey(index, old == kOff);
}

void ToolbarHandler::sendModifierKey(int index, bool on) {
    keyboardHandler_.sendKey(getModifierTitleForIndex(index), on ? kKeyPressDown : kKeyPressUp);
    updateState(index);
}

void ToolbarHandler::clearNonStickyModifiers() {
    for (int i = 0; i < totalModifierCount_; ++i)
        if (modifiers_[size_t(i)] == kOneShot) {
            modifiers_[size_t(i)] = kOff;
            sendModifierKey(i, false);
        }
}

}  // namespace ql
