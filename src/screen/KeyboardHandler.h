// The session's keyboard: every key, character and key alias of a session leaves through
// this class (one per session view). Callers name keys by text:
//
//   key name   "Enter", "F5", "Shift", "Up", ... (the keysym table below) or one character
//              ("a", "é", "中"; UTF-8). A name that is not in the table stands for its first
//              character.
//   key alias  "Copy", "Quit", "CtrlAltDel", ... a list of steps (KeyTypePair) chosen by the
//              server's computer type; on an Apple server also the Option-key characters.
//   press type kKeyPressDown, kKeyPressUp, kKeyPressTap.
//
// Sending API (main thread):
//   sendKey(name, pressType)       one key; modifiers too ("Shift" down ... "Shift" up).
//   sendKeyAlias(name)             an alias, or a tap of a plain key name.
//   sendUnmappedKeyboardString(text, mapping)  typed text, through the layout of the
//                                  record's keyboard mapping where the server needs one.
//   sendMappedKeyboardKey(c)       one character, Shift added where it needs one.
//   sendComposedText(text)         the compose box's text in one go.
// One-shot modifiers of the modifier bar (ToolbarHandler) are released 0.01 s after any key
// that is not itself a modifier.
//
// What goes to the server: an X keysym event for a key name (characters below U+0100 as
// themselves, every other character as 0x01000000 + its code point, so no character can be
// taken for a function key); on RDP servers and Apple servers logged in with a Mac account a
// scancode sequence of the layout tables (LanguageManager); on RDP a Unicode character event
// for a character the layout has no key for. With the record's controlsEnabled off (view
// only) nothing at all is sent.
//
// The hardware keyboard (a desktop keyboard through the UI model) reaches the handler on
// three roads, and exactly one of them sends each keystroke:
//   - key commands (getKeyCommands, offered by the session view): plain arrows and Escape,
//     a lone Command key, and for the US mapping the shortcut combinations;
//   - raw key events (handleHardwareKeyboardEvent): special keys (Esc, F1-F12, Insert,
//     Delete, Home, End, PageUp, PageDown, arrows, the keypad's navigation keys, Print,
//     Pause, Scroll Lock, Menu), Ctrl or Command combinations and Shift+Tab, unless a key
//     command takes the key press; and the physical modifiers, which lock and unlock the
//     modifier bar's modifiers (so the server sees them held while they are held);
//   - typed text (the session view's text input) for everything else, so the local
//     keyboard layout, AltGr and dead keys give exactly the characters they give locally.
// Losing the focus releases every modifier the keyboard holds down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Event.h"
#include "screen/KeyTypePair.h"
#include "session/rfb/RfbTypes.h"

namespace ql {

class ConnectionController;
class LanguageManager;
class ToolbarHandler;
class ServerInfo;

// A hardware key event as the keyboard handler reads it (the application hands one over for
// every key event while a session is connected).
struct HardwareKeyEventRecord {
    enum Type : int32_t { kKeyDown = 10, kKeyUp = 11, kFlagsChanged = 12 };
    // Modifier flags: each modifier has two bits (left and right), either counts.
    static constexpr uint32_t kShiftMask = 0x220000;
    static constexpr uint32_t kControlMask = 0x900000;
    static constexpr uint32_t kOptionMask = 0x480000;
    static constexpr uint32_t kCommandMask = 0x1010000;
    static constexpr uint32_t kCommandOrControlMask = 0x1910000;
    static constexpr uint32_t kControlOrOptionMask = 0xD80000;

    int32_t type = kKeyDown;
    uint32_t flags = 0;
    int16_t usage = 0;        // USB HID usage, keyboard page
    char32_t character = 0;   // what the key types on the local layout without modifiers, or 0
    bool numLock = false;     // the keypad types digits
    bool keyCommand = false;  // a key command of the session view takes this key press

    // The record of a UI-model key event (AltGr is not a modifier here: it only selects
    // characters, which arrive as text).
    static HardwareKeyEventRecord fromKeyEvent(const KeyEvent& e, bool takenByKeyCommand);
};

class KeyboardHandler {
public:
    // Builds the tables from the controller's record (its computer type is read once).
    explicit KeyboardHandler(ConnectionController& cc, const LanguageManager* languages = nullptr);
    ~KeyboardHandler();
    KeyboardHandler(const KeyboardHandler&) = delete;
    KeyboardHandler& operator=(const KeyboardHandler&) = delete;

    ConnectionController& cc() const { return cc_; }
    // The session's modifier state; set by the session view right after creation.
    void setToolbarHandler(ToolbarHandler* toolbar) { toolbarHandler_ = toolbar; }
    ToolbarHandler* toolbarHandler() const { return toolbarHandler_; }
    // The actions behind the command names "ToggleKeyboard" and "ToggleRemote".
    void setToggleKeyboardAction(std::function<void()> fn) { toggleKeyboard_ = std::move(fn); }
    void setToggleRemoteAction(std::function<void()> fn) { toggleRemote_ = std::move(fn); }

    // Once the first screen is shown: on an Apple server, adds the Option-key aliases.
    void postHandshakeInit();

    // ---- tables ----
    void addSpecialDefinitionExtended(const std::string& character, const std::string& optKey, const std::string& regularKey);
    void addSpecialDefinition(const std::string& character, const std::string& optKey);
    void addKeycode(uint32_t keysym, const std::string& key);
    void addHardwareKeycodeForKey(int usage, const std::string& key);
    void addHardwareKeycodeForSpecialKey(int usage, const std::string& key);
    // The keysym of a key name; for a name not in the table, that of its first character.
    uint32_t getKeycodeForKey(const std::string& key) const;
    // The key name of a USB HID usage (letters, digits and punctuation by their US position,
    // Enter, Esc, Tab, Space, F1-F12, the navigation keys), or nullopt.
    std::optional<std::string> getKeyForHardwareKeycode(int usage) const;
    const KeyTypePairs* getKeyTypeArrayForAlias(const std::string& alias) const;
    // True for the characters typed with Shift on a US keyboard, upper-case letters and
    // names longer than one character.
    bool needsShiftCapitalization(const std::string& key) const;
    const std::vector<std::string>& specialHardwareKeys() const { return specialHardwareKeys_; }
    size_t keycodeCount() const { return keycodes_.size(); }
    size_t hardwareKeycodeCount() const { return hardwareKeyboardKeycodes_.size(); }
    // The X keysym a character goes out as (Tab, Return, BackSpace, Escape and Delete for
    // their control characters; 0 for other control characters).
    static uint32_t keysymForCharacter(char32_t c);

    // ---- sending ----
    void sendKey(const std::string& key, int pressType);
    void sendKeyCode(uint32_t keysym, int pressType);
    void sendKeyAlias(const std::string& name);
    bool runSpecialKeyAliasCommand(const std::string& name);
    void sendUnmappedKeyboardString(const std::string& text, int mapping);
    void sendUnmappedKeyboardKey(const std::string& character, int mapping);
    void sendMappedKeyboardKey(const std::string& character);
    // Types a text the user composed (the compose box empties itself afterwards).
    void sendComposedText(const std::string& text);
    // The text road of the session view: text typed or pasted, through the record's
    // keyboard mapping; a line feed is Enter.
    void sendTypedText(const std::string& text);

    // ---- hardware keyboard ----
    // The session view's key commands (built once).
    const std::vector<KeyCommandRef>& getKeyCommands();
    bool shouldUseHardwareKeyboard() const { return shouldUseHardwareKeyboard_; }
    bool cancelHardwareCmdKeySend() const { return cancelHardwareCmdKeySend_; }
    // Whether the raw road sends something for this key event (the session view claims
    // those events, so that nothing else types them again).
    bool hardwareKeyIsSent(const HardwareKeyEventRecord& r) const;
    void handleHardwareKeyboardEvent(const HardwareKeyEventRecord& r);
    void handleHardwareKeyboardArrowKeyEvent(const KeyCommand& c);
    void handleHardwareKeyboardEscapeKeyEvent(const KeyCommand& c);
    void handleHardwareKeyboardCmdKeyEvent(const KeyCommand& c);
    void handleHardwareKeyboardCombo(const KeyCommand& c);
    void handleHardwareKeyboardTabCombo(const KeyCommand& c);
    void handleHardwareKeyboardArrowCombo(const KeyCommand& c);
    void handleHardwareKeyboardEscapeCombo(const KeyCommand& c);
    // The window lost the keyboard focus: every modifier the keyboard holds goes up.
    void releaseHardwareModifiers();

private:
    const ServerInfo* record() const;
    const LanguageManager& languages() const;
    int modifier(int index) const;
    void deliver(const QuenloKeyEvent& e);
    void deliverBytes(const uint8_t* bytes, size_t len);
    void sendKeysym(uint32_t keysym, int pressType);
    void scheduleClearNonStickyModifiers();
    void playScancodeSequence(const KeyTypePairs& steps, const std::string& character);
    void holdAround(const std::string& modifier, const std::vector<std::pair<std::string, int>>& keys);
    std::string commandModifier(bool command);
    std::optional<std::string> hardwareKeyName(const HardwareKeyEventRecord& r) const;
    void syncModifiers(uint32_t flags);
    void buildTables();

    ConnectionController& cc_;
    const LanguageManager* languages_;
    ToolbarHandler* toolbarHandler_ = nullptr;
    std::function<void()> toggleKeyboard_, toggleRemote_;
    int computerType_ = -1;
    std::map<std::string, std::string> hardwareKeyboardKeycodes_;
    std::vector<std::string> specialHardwareKeys_;
    std::map<std::string, uint32_t> keycodes_;
    std::map<std::string, KeyTypePairs> keyTypeCodes_;
    std::vector<std::string> keysNeedingCapitalization_;
    std::vector<KeyCommandRef> keyCommands_;
    bool keyCommandsBuilt_ = false;
    bool shouldUseHardwareKeyboard_ = true;
    bool cancelHardwareCmdKeySend_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql
