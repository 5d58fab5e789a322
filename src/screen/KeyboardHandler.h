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
// scancode sequence of the layout tables (LanguageManager); on RDP each typed character's
// key goes with exactly the Shift and AltGr its layout needs, whatever the server holds
// down (a Shift held on the keyboard goes up around a character typed without it), "^",
// "`" and "~" that a layout has only dead keys for go as the dead key and a space, and a
// character the layout has no key for goes as a Unicode character event. With the
// record's controlsEnabled off (view only) nothing at all is sent.
//
// The hardware keyboard (a desktop keyboard through the UI model) reaches the handler on
// three roads, and exactly one of them sends each keystroke:
//   - key commands (getKeyCommands, offered by the session view): plain arrows and Escape,
//     a lone Command key, and for the US mapping the shortcut combinations;
//   - raw key events (handleHardwareKeyboardEvent): special keys (Esc, F1-F12, Insert,
//     Delete, Home, End, PageUp, PageDown, arrows, the keypad's navigation keys, Print,
//     Pause, Scroll Lock, Menu), Ctrl or Command combinations and Shift+Tab, unless a key
//     command takes the key press; and the physical modifiers, which lock and unlock the
//     modifier bar's modifiers (so the server sees them held while they are held): by the
//     modifier keys' own presses and releases, not by the modifier flags of other keys;
//   - typed text (the session view's text input) for everything else, so the local
//     keyboard layout, AltGr and dead keys give exactly the characters they give locally.
// Losing the focus releases every modifier the keyboard holds down.
//
// The on-screen keyboard, an input method's text and paste come through two invisible text
// views (HiddenTextView). Each holds the same fixed text with the caret in its middle; after
// every change the handler compares the view's text with it, sends the difference as keys
// (Backspace for each unit deleted before the caret, then the inserted text, Enter for a
// line feed, Tab for a tab, each in order), shows it in a one-line preview and puts the
// fixed text back. keyboardView is the first responder while the soft keyboard is wanted
// (visible): its input view is the on-screen keyboard and above it runs the accessory bar
// (Prev, Next, Esc, the preview, Compose); hiddenKeyboardView is the first responder
// otherwise: its input view is empty, so only a hardware keyboard types. The compose box
// is a full text view whose text is sent in one go.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Event.h"
#include "platform/ui/TextInput.h"
#include "screen/HiddenTextView.h"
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

// What the keyboard display needs of the session view around it (all optional).
struct KeyboardDisplayHooks {
    // The session view's main area without its toolbar (origin of the compose box).
    std::function<Rect()> mainBounds;
    // Height of what covers the picture at the bottom (the keyboard band).
    std::function<double()> heightOfDisplayedElements;
    // Height of the session toolbar while it is shown, else 0.
    std::function<double()> toolbarHeight;
    // The keyboard or the keypad came, went or changed size.
    std::function<void()> willShowOrHideKeyboardOrRemote;
    std::function<bool()> isRotating;
    std::function<bool()> quitting;
    // Hides the remote keypad (showing the keyboard does).
    std::function<void()> hideRemote;
    // The toolbar's keyboard button follows `visible`.
    std::function<void(bool)> keyboardButtonHighlight;
    // Short messages over the screen.
    std::function<void(const std::string&)> showTemporaryText;
    std::function<void(const std::string&)> showTemporaryWarning;
};

class KeyboardHandler : public HiddenTextViewDelegate, public TextViewDelegate, public TextFieldDelegate {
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

    // ---- soft keyboard: the hidden text views ----
    static constexpr const char16_t* kSentinel = u"w wiwww w\nw w  ww w\nw wiwww w";
    static constexpr int kSentinelLength = 29;
    static constexpr int kSentinelCaret = 14;
    const std::shared_ptr<HiddenTextView>& keyboardView() const { return keyboardView_; }
    const std::shared_ptr<HiddenTextView>& hiddenKeyboardView() const { return hiddenKeyboardView_; }
    // Puts the fixed text back in both views, caret in the middle.
    void resetKeyboardString();
    bool canHiddenTextViewBecomeResponder(const HiddenTextView& view) override;
    void toggleSecureMode() override;
    void pasteRequested() override;
    bool canPaste() override;
    void dictationDidEnd() override;
    bool hiddenTextViewClaimsKey(const KeyEvent& e) override;
    void textViewDidChange(TextView& view) override;
    void textViewDidChangeSelection(TextView& view) override;
    void textViewDidEndEditing(TextView&) override {}
    bool textViewShouldBeginEditing(TextView& view) override;
    bool textFieldShouldBeginEditing(TextField&) override { return false; }
    // "switch to ", "launch " or "run " and an application's name on a Mac or Windows
    // computer: asks the session to start it instead of typing the text.
    bool executeSpeechRecognitionCommand(const std::string& text);
    // The preview: `key` (a key name, or "") changes it, then `text` (or "") is appended.
    void showKeyPressedInTypedTextView(const std::string& key, const std::string& text);
    void clearDisplayedText();
    const std::string& typedText() const { return typedText_; }
    // A tap on the preview: its menu (Paste, password mode).
    void typedTextViewWasTouched();
    const std::shared_ptr<TextField>& typedTextView() const { return typedTextView_; }
    // Longest text the preview keeps (the end of a long paste).
    static constexpr size_t kTypedTextLimit = 1024;

    // ---- keyboard display, accessory bar and compose box ----
    void setDisplayHooks(KeyboardDisplayHooks hooks) { hooks_ = std::move(hooks); }
    // Builds the bars and the compose box into the session view; the hidden view becomes
    // the first responder. Called when the session view is shown.
    void initTextToolbar(View& sessionView);
    // Takes the views out of the session view (the session ends).
    void removeTextViews();
    bool visible() const { return visible_; }
    bool keyboardIsVisible() const { return keyboardIsVisible_; }
    bool isComposingText() const { return isComposingText_; }
    bool isTransitioningComposeText() const { return isTransitioningComposeText_; }
    void toggleKeyboard();
    void setKeyboardHidden(bool hide);
    void toggleComposeText();
    // The Send button: the compose box's text goes out and the box empties.
    void sendComposedText();
    void previousButtonPressed();
    void nextButtonPressed();
    void escapeButtonPressed();
    Rect getComposeTextFrame() const;
    double getKeyboardRectHeight() const { return keyboardRect_.height(); }
    Rect keyboardRect() const { return keyboardRect_; }
    bool isDocked() const;
    void applicationDidBecomeActive();
    const std::shared_ptr<TextView>& composeTextView() const { return composeTextView_; }
    const std::shared_ptr<Toolbar>& textToolbar() const { return textToolbar_; }
    const std::shared_ptr<Toolbar>& composeToolbar() const { return composeToolbar_; }
    const std::shared_ptr<View>& toolbarHolderView() const { return toolbarHolderView_; }

private:
    void makeHiddenViews();
    void sendTextChange(int backspaces, const std::u16string& inserted);
    void sendCaretMove(const TextRange& selection);
    void keyboardWillChange(const KeyboardNotificationInfo& info);
    void keyboardWillShow(const KeyboardNotificationInfo& info);
    void keyboardWillHide(const KeyboardNotificationInfo& info);
    void keyboardDidHide(const KeyboardNotificationInfo& info);
    void keyboardWillChangeFrame(const KeyboardNotificationInfo& info);
    void keyboardDidChangeFrame(const KeyboardNotificationInfo& info);
    void delayedHideKeyboard();
    void hideKeyboardIfNotVisible();
    void composeAnimationDidStop();
    void updatePreviewField();
    void later(double delay, std::function<void()> fn);
    // The system version compared with `version` as numbers (-1, 0, 1).
    static int compareSystemVersion(const std::string& version);
    void observeKeyboard();
    void stopObservingKeyboard();
    bool connected() const;
    const ServerInfo* record() const;
    const LanguageManager& languages() const;
    int modifier(int index) const;
    void deliver(const QuenloKeyEvent& e);
    void deliverBytes(const uint8_t* bytes, size_t len);
    void sendKeysym(uint32_t keysym, int pressType);
    void scheduleClearNonStickyModifiers();
    void playScancodeSequence(const KeyTypePairs& steps, const std::string& character);
    // The press and release of a sequence's scancode step.
    void sendScancodeTap(const KeyTypePair& step, const std::string& character);
    // A character on an RDP server, through the record's layout: its key, or its dead key
    // and a space (^ ` ~ where the layout has only dead keys for them), or else a Unicode
    // event.
    void sendRdpCharacter(const std::string& character, const std::string& layout);
    // The keys of scancode sequences, each with exactly the modifiers it names (Shift and
    // AltGr that the server holds go up around a key that does not need them and down
    // again after).
    void playRdpKeys(const std::vector<KeyTypePairs>& keys, const std::string& character);
    void holdAround(const std::string& modifier, const std::vector<std::pair<std::string, int>>& keys);
    std::string commandModifier(bool command);
    std::optional<std::string> hardwareKeyName(const HardwareKeyEventRecord& r) const;
    // A modifier key's own press or release (a modifier event of its key).
    void noteModifierKey(const HardwareKeyEventRecord& r);
    // The modifier flags (the record's masks) of the modifier keys down.
    uint32_t modifierKeyFlags() const;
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
    // The modifier keysyms this handler has pressed on the server and not released yet.
    std::set<uint32_t> modifiersDown_;
    // The hardware keyboard's modifier keys down (HID usages), as their own presses and
    // releases said: the modifier bar follows these, never the flags other keys carry (a
    // key let go under an alert, or a stale flag of a fast burst).
    std::set<int> modifierKeysDown_;
    bool cancelHardwareCmdKeySend_ = false;

    // Soft keyboard.
    std::shared_ptr<HiddenTextView> keyboardView_, hiddenKeyboardView_;
    std::shared_ptr<View> nullInputView_;
    bool isResettingKeyboardString_ = false;
    std::u16string keyboardViewText_;
    int keyboardViewTextLength_ = 0;
    std::string newkey_;
    bool liveDictation_ = false;
    int dictationOffset_ = 0;
    std::string typedText_;
    std::shared_ptr<TextField> typedTextView_;
    std::shared_ptr<Button> typedTextButton_;

    // Keyboard display.
    KeyboardDisplayHooks hooks_;
    View* sessionView_ = nullptr;
    bool visible_ = false;
    bool keyboardIsVisible_ = false;
    bool isHidingKeyboard_ = false;
    double keyboardAnimationDuration_ = 0.25;
    Rect keyboardRect_;
    bool shouldHideKeyboard_ = false;
    std::shared_ptr<TextView> composeTextView_;
    std::string composedText_;
    bool isComposingText_ = false;
    bool isTransitioningComposeText_ = false;
    std::shared_ptr<Toolbar> textToolbar_, composeToolbar_;
    std::shared_ptr<View> toolbarHolderView_;
    std::vector<uint64_t> observers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql
