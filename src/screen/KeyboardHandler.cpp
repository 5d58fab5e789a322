/*
 * Turns characters, key names, aliases, key commands and hardware key records into key events for
 * the server. The constructor fills the name, keysym and alias tables, and postHandshakeInit may
 * add to them. Typed characters enter at sendUnmappedKeyboardKey, which picks a road by the kind
 * of server; named keys enter at sendKey. These roads end in deliver, which drops input in
 * view-only mode and tracks the modifiers sent down, while composed text for a plain VNC server
 * leaves through deliverBytes. Hardware modifier keys act through the toolbar handler's locks,
 * which syncModifiers matches to the keys held.
 */
#include "screen/KeyboardHandler.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "catalogue/ServerInfo.h"
#include "platform/RunLoop.h"
#include "platform/Utf8.h"
#include "platform/ui/TextUtil.h"
#include "screen/LanguageManager.h"
#include "screen/ToolbarHandler.h"
#include "session/ConnectionController.h"

namespace ql {

namespace {

std::string utf8(char32_t c) {
    std::string s;
    appendUtf8(s, c);
    return s;
}

// An empty string gives 0, which keysymForCharacter also turns into 0, and sendKeysym then sends
// nothing.
char32_t firstCharacter(const std::string& s) {
    std::u32string cps = utf8ToUtf32(s);
    return cps.empty() ? 0 : cps[0];
}

// Counts code points, not bytes: an "é" of two bytes counts as 1. A count above 1 is how the code
// below tells a key name such as "Tab" from a typed character.
size_t characterCount(const std::string& s) { return utf8ToUtf32(s).size(); }

// These are the keysyms buildTables gives Shift, Ctrl, Opt, Win and Alt. A modifier with another
// keysym would not be tracked by deliver, and would clear the bar's one-shot modifiers when sent.
bool isModifierKeysym(uint32_t k) { return k == 0xFFE1 || k == 0xFFE3 || k == 0xFFE7 || k == 0xFFEB || k == 0xFFE9; }

// The modifiers that choose which character a key types: Shift, and "Opt", which an RDP
// server takes as AltGr (Ctrl, Alt and Win make shortcuts instead).
bool isLevelModifier(uint32_t k) { return k == 0xFFE1 || k == 0xFFE7; }

// ASCII characters that some layouts type only with a dead key, and that dead key's name
// in the layout tables: the dead key and then a space type the character itself (on
// Windows and under X's compose rules alike).
const std::pair<const char*, const char*> kDeadKeyCharacters[] = {
    {"^", "diacritic-\u02C6"}, {"`", "diacritic-`"}, {"~", "diacritic-\u02DC"}};

// Keys of a desktop keyboard that have no name in the hardware table, with the name they
// are sent as: the keypad's navigation keys (without Num Lock), Insert and the rest.
struct DesktopKey {
    int usage;
    const char* name;
    bool keypad;  // a keypad key: only without Num Lock
};
const DesktopKey kDesktopKeys[] = {
    {42, "Backspace", false}, {70, "Print", false},   {71, "ScrollLock", false}, {72, "Pause", false},
    {73, "Ins", false},       {101, "Menu", false},   {88, "Enter", false},      {89, "End", true},
    {90, "Down", true},       {91, "PageDown", true}, {92, "Left", true},        {94, "Right", true},
    {95, "Home", true},       {96, "Up", true},       {97, "PageUp", true},      {98, "Ins", true},
    {99, "Del", true},
};
// Keys sent on key down without Ctrl or Command besides the table's special keys.
const char* const kDesktopSpecialKeys[] = {"Ins", "Print", "ScrollLock", "Pause", "Menu"};
// Their keysyms (not key names of the hardware table).
const std::pair<const char*, uint32_t> kDesktopKeysyms[] = {
    {"Print", 0xFF61}, {"ScrollLock", 0xFF14}, {"Pause", 0xFF13}, {"Menu", 0xFF67}};

}  // namespace

// ---------------------------------------------------------------- records

HardwareKeyEventRecord HardwareKeyEventRecord::fromKeyEvent(const KeyEvent& e, bool takenByKeyCommand) {
    HardwareKeyEventRecord r;
    // Whatever is neither a press nor a release becomes a change of modifiers.
    r.type = e.type == KeyEvent::KeyDown ? kKeyDown : e.type == KeyEvent::KeyUp ? kKeyUp : kFlagsChanged;
    if (e.modifierFlags & kKeyModifierShift) r.flags |= 0x20000;
    if (e.modifierFlags & kKeyModifierControl) r.flags |= 0x800000;
    if (e.modifierFlags & kKeyModifierAlternate) r.flags |= 0x400000;
    if (e.modifierFlags & kKeyModifierCommand) r.flags |= 0x1000000;
    r.usage = int16_t(e.usage);
    r.character = e.character;
    r.numLock = (e.modifierFlags & kKeyModifierNumLock) != 0;
    // hardwareKeyIsSent refuses a key marked this way, since its key command already sends it.
    r.keyCommand = takenByKeyCommand;
    return r;
}

// ---------------------------------------------------------------- tables

KeyboardHandler::KeyboardHandler(ConnectionController& cc, const LanguageManager* languages)
    : cc_(cc), languages_(languages) {
    // The layout tables are made meanwhile, off the main thread: the first key finds them.
    if (!languages_) LanguageManager::prepareSharedLanguageManager();
    // Must come before buildTables, which chooses the shortcuts by it. Without a server record the
    // type is -1 and the Ctrl and Alt shortcuts apply.
    computerType_ = cc.serverInfo() ? cc.serverInfo()->computerType() : -1;
    buildTables();
    makeHiddenViews();
    observeKeyboard();
}

KeyboardHandler::~KeyboardHandler() {
    // Observers go first: removing the views resigns focus, and the notices this may cause must
    // not come back into a handler being destroyed.
    stopObservingKeyboard();
    removeTextViews();
}

const ServerInfo* KeyboardHandler::record() const { return cc_.serverInfo().get(); }

const LanguageManager& KeyboardHandler::languages() const {
    // Tables handed to the constructor take precedence over the shared ones.
    return languages_ ? *languages_ : LanguageManager::sharedLanguageManager();
}

// Without a toolbar handler a modifier reads as off, so callers need no check of their own.
int KeyboardHandler::modifier(int index) const { return toolbarHandler_ ? toolbarHandler_->getModifierForIndex(index) : 0; }

void KeyboardHandler::buildTables() {
    // USB HID usage -> key name.
    for (int c = 'a'; c <= 'z'; ++c) addHardwareKeycodeForKey(c - 93, std::string(1, char(c)));
    // The loop above puts a to z at usages 4 to 29 ('a' is 97, less 93), and 1 to 9 follow at 30
    // to 38. Zero comes after nine, at 39, and so needs its own line.
    for (int d = 1; d <= 9; ++d) addHardwareKeycodeForKey(29 + d, std::to_string(d));
    addHardwareKeycodeForKey(39, "0");
    addHardwareKeycodeForKey(40, "Enter");
    // A special key is also listed in specialHardwareKeys_, which makes hardwareKeyIsSent send it
    // without a modifier. Letters, digits and punctuation added the plain way need Ctrl or Command
    // there; without one they are left to the text view.
    addHardwareKeycodeForSpecialKey(41, "Esc");
    addHardwareKeycodeForKey(43, "Tab");
    addHardwareKeycodeForKey(44, "Space");
    const std::pair<int, const char*> punctuation[] = {{45, "-"}, {46, "="}, {47, "["}, {48, "]"}, {49, "\\"}, {51, ";"},
                                                       {52, "'"}, {53, "`"}, {54, ","}, {55, "."}, {56, "/"}};
    for (const auto& [u, n] : punctuation) addHardwareKeycodeForKey(u, n);
    for (int f = 1; f <= 12; ++f) addHardwareKeycodeForSpecialKey(57 + f, "F" + std::to_string(f));
    const std::pair<int, const char*> navigation[] = {{74, "Home"},     {75, "PageUp"}, {76, "Del"},  {77, "End"},
                                                      {78, "PageDown"}, {79, "Right"},  {80, "Left"}, {81, "Down"},
                                                      {82, "Up"}};
    for (const auto& [u, n] : navigation) addHardwareKeycodeForSpecialKey(u, n);

    // Key name -> keysym.
    for (int f = 1; f <= 8; ++f) addKeycode(65470 + uint32_t(f - 1), "F" + std::to_string(f));
    // The function keys run on without a gap: F8 is 65477, F9 65478, F11 65480 and F12 65481.
    for (int f = 9; f <= 11; ++f) addKeycode(65478 + uint32_t(f - 9), "F" + std::to_string(f));
    addKeycode(65481, "F12");
    const std::pair<const char*, uint32_t> keys[] = {
        {"Ins", 0xFF63},      {"Home", 0xFF50},  {"End", 0xFF57},   {"PageUp", 0xFF55}, {"PageDown", 0xFF56},
        {"Esc", 0xFF1B},      {"Del", 0xFFFF},   {"Up", 0xFF52},    {"Back", 0xFF08},   {"Backspace", 0xFF08},
        {"Left", 0xFF51},     {"Right", 0xFF53}, {"OK", 0xFF0D},    {"Enter", 0xFF0D},  {"enter", 0xFF0D},
        {"\n", 0xFF0D},       {"Tab", 0xFF09},   {"Down", 0xFF54},  {"Space", 0x20},    {"Shift", 0xFFE1},
        {"Ctrl", 0xFFE3},     {"Alt", 0xFFE9},   {"Opt", 0xFFE7},   {"Cmd", 0xFFE9},
        // The media keys as the X media keysyms.
        {"Mute", 0x1008FF12}, {"VolumeDown", 0x1008FF11}, {"VolumeUp", 0x1008FF13}, {"NextTrack", 0x1008FF17},
        {"PreviousTrack", 0x1008FF16}, {"Rewind", 0xFF51}, {"FastForward", 0xFF53}, {"Stop", 0x1008FF15},
        {"Play", 0x1008FF14}, {"Win", 0xFFEB},
    };
    // Several names share a keysym: "Cmd" sends the same as "Alt", while "Win" has its own, and
    // "Rewind" and "FastForward" send what "Left" and "Right" do.
    for (const auto& [n, k] : keys) addKeycode(k, n);

    // Key aliases.
    using P = KeyTypePair;
    // The numbers are KeyPressType values: hold("Ctrl", "c") gives Ctrl down, a tap of c, Ctrl up.
    auto hold = [](const char* m, const char* k) { return KeyTypePairs{P(m, 0), P(k, 2), P(m, 1)}; };
    // Type 0 gets shortcuts built on Cmd, every other value those built on Ctrl and Alt. Some
    // aliases exist in one branch only, such as CtrlAltDel and ShowAllWindows.
    if (computerType_ == 0) {
        keyTypeCodes_["Quit"] = hold("Cmd", "q");
        keyTypeCodes_["Close"] = hold("Cmd", "w");
        keyTypeCodes_["TaskSwitch"] = hold("Cmd", "Tab");
        keyTypeCodes_["WindowSwitch"] = hold("Cmd", "~");
        keyTypeCodes_["Media"] = hold("Cmd", "Esc");
        // Begin leaves its modifiers down on the server and End releases them in reverse order, so
        // a Begin must be followed by its End. StateZoomIn and StateZoomOut go in between and
        // bring no modifiers; ZoomIn and ZoomOut are complete by themselves.
        keyTypeCodes_["StateZoomBegin"] = {P("Opt", 0), P("Cmd", 0)};
        keyTypeCodes_["StateZoomEnd"] = {P("Cmd", 1), P("Opt", 1)};
        keyTypeCodes_["StateZoomIn"] = {P("=", 2)};
        keyTypeCodes_["StateZoomOut"] = {P("-", 2)};
        keyTypeCodes_["ZoomIn"] = {P("Opt", 0), P("Cmd", 0), P("=", 2), P("Cmd", 1), P("Opt", 1)};
        keyTypeCodes_["ZoomOut"] = {P("Opt", 0), P("Cmd", 0), P("-", 2), P("Cmd", 1), P("Opt", 1)};
        for (const auto& [alias, k] : {std::pair{"Cut", "x"}, {"Copy", "c"}, {"Paste", "v"}, {"SelectAll", "a"}, {"Undo", "z"},
                                       {"NextWord", "Right"}, {"PreviousWord", "Left"}, {"FirstWord", "Up"}, {"LastWord", "Down"}})
            keyTypeCodes_[alias] = hold("Cmd", k);
        keyTypeCodes_["ShowAllWindows"] = {P("F9", 2)};
        keyTypeCodes_["ShowDesktop"] = {P("F11", 2)};
    } else {
        keyTypeCodes_["Quit"] = hold("Alt", "F4");
        keyTypeCodes_["Close"] = hold("Ctrl", "F4");
        keyTypeCodes_["TaskSwitch"] = hold("Alt", "Tab");
        keyTypeCodes_["WindowSwitch"] = hold("Ctrl", "Tab");
        keyTypeCodes_["CtrlAltDel"] = {P("Ctrl", 0), P("Alt", 0), P("Del", 2), P("Alt", 1), P("Ctrl", 1)};
        keyTypeCodes_["StateZoomBegin"] = {P("Ctrl", 0)};
        keyTypeCodes_["StateZoomEnd"] = {P("Ctrl", 1)};
        keyTypeCodes_["StateZoomIn"] = {P("+", 2)};
        keyTypeCodes_["StateZoomOut"] = {P("-", 2)};
        keyTypeCodes_["ZoomIn"] = hold("Ctrl", "+");
        keyTypeCodes_["ZoomOut"] = hold("Ctrl", "-");
        for (const auto& [alias, k] : {std::pair{"Cut", "x"}, {"Copy", "c"}, {"Paste", "v"}, {"SelectAll", "a"}, {"Undo", "z"},
                                       {"NextWord", "Right"}, {"PreviousWord", "Left"}, {"FirstWord", "Up"}, {"LastWord", "Down"}})
            keyTypeCodes_[alias] = hold("Ctrl", k);
        keyTypeCodes_["ShowDesktop"] = hold("Win", "d");
    }
    keyTypeCodes_["NextField"] = {P("Tab", 2)};
    keyTypeCodes_["PreviousField"] = hold("Shift", "Tab");

    // Case tells nothing about these characters, as lower-casing leaves them unchanged, so
    // needsShiftCapitalization looks them up here.
    keysNeedingCapitalization_ = {"!", "@", "#", "$", "%", "^", "&", "*", "(", ")",
                                  "_", "+", "{", "}", ":", "\"", "?", ">", "<", "~"};
}

void KeyboardHandler::postHandshakeInit() {
    if (!cc_.leopard()) return;
    const char* const extended[][3] = {
        {"\u00E2", "i", "a"}, {"\u00EA", "i", "e"}, {"\u00EE", "i", "i"}, {"\u00F4", "i", "o"}, {"\u00FB", "i", "u"},
        {"\u00E4", "u", "a"}, {"\u00EB", "u", "e"}, {"\u00EF", "u", "i"}, {"\u00F6", "u", "o"}, {"\u00FC", "u", "u"},
        {"\u00FF", "u", "y"}, {"\u00E1", "e", "a"}, {"\u00E9", "e", "e"}, {"\u00ED", "e", "i"}, {"\u00F3", "e", "o"},
        {"\u00FA", "e", "u"}, {"\u00E0", "`", "a"}, {"\u00E8", "`", "e"}, {"\u00EC", "`", "i"}, {"\u00F2", "`", "o"},
        {"\u00F9", "`", "u"}, {"\u00F1", "n", "n"}, {"\u00F5", "n", "o"}, {"\u00E3", "n", "a"},
    };
    // Example: "é" is Opt held while e is tapped, then e alone; the dead key accents the letter
    // that follows.
    for (const auto& e : extended) addSpecialDefinitionExtended(e[0], e[1], e[2]);
    const char* const simple[][2] = {
        {"\u20AC", "@"}, {"\u00A3", "3"}, {"\u2022", "8"}, {"\u00BA", "0"}, {"\u00E6", "'"}, {"\u0153", "q"},
        {"\u2211", "w"}, {"\u00A5", "y"}, {"\u00F8", "o"}, {"\u00D8", "O"}, {"\u03C0", "p"}, {"\u220F", "P"},
        {"\u00E5", "a"}, {"\u00C5", "A"}, {"\u00DF", "s"}, {"\u2202", "d"}, {"\u0192", "f"}, {"\u2206", "j"},
        {"\u03A9", "z"}, {"\u00E7", "c"}, {"\u00C7", "C"}, {"\u00B5", "m"}, {"\u00BF", "?"},
    };
    // Here a single key under Opt types the character: "£" is Opt and 3. Upper-case forms have
    // their own rows, as this kind of entry adds none.
    for (const auto& s : simple) addSpecialDefinition(s[0], s[1]);
}

void KeyboardHandler::addSpecialDefinitionExtended(const std::string& character, const std::string& optKey,
                                                   const std::string& regularKey) {
    if (!cc_.leopard()) return;
    keyTypeCodes_[character] = {KeyTypePair("Opt", 0), KeyTypePair(optKey, 2), KeyTypePair("Opt", 1), KeyTypePair(regularKey, 2)};
    // The capital is added along with it: "É" uses the same dead key and ends with "E".
    keyTypeCodes_[simpleUpperCase(character)] = {KeyTypePair("Opt", 0), KeyTypePair(optKey, 2), KeyTypePair("Opt", 1),
                                                 KeyTypePair(simpleUpperCase(regularKey), 2)};
}

void KeyboardHandler::addSpecialDefinition(const std::string& character, const std::string& optKey) {
    keyTypeCodes_[character] = {KeyTypePair("Opt", 0), KeyTypePair(optKey, 2), KeyTypePair("Opt", 1)};
}

void KeyboardHandler::addKeycode(uint32_t keysym, const std::string& key) { keycodes_[key] = keysym; }

void KeyboardHandler::addHardwareKeycodeForKey(int usage, const std::string& key) {
    // The usage is stored as decimal text, and getKeyForHardwareKeycode must build its lookup the
    // same way. A second entry for a usage replaces the first.
    hardwareKeyboardKeycodes_[std::to_string(usage)] = key;
}

void KeyboardHandler::addHardwareKeycodeForSpecialKey(int usage, const std::string& key) {
    addHardwareKeycodeForKey(usage, key);
    specialHardwareKeys_.push_back(key);
}

uint32_t KeyboardHandler::keysymForCharacter(char32_t c) {
    // Control characters that stand for keys come first, because the range check below would turn
    // them away.
    switch (c) {
        case '\t': return 0xFF09;
        case '\n':
        case '\r': return 0xFF0D;
        case '\b': return 0xFF08;
        case 0x1B: return 0xFF1B;
        case 0x7F: return 0xFFFF;
        default: break;
    }
    // Other control characters, halves of surrogate pairs and values beyond Unicode have no
    // keysym. The 0 means there is nothing to send.
    if (c < 0x20 || (c >= 0x80 && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    // Characters below 0x100 are their own keysym, so "a" is 0x61. Others get the Unicode offset:
    // the euro sign, U+20AC, becomes 0x010020AC.
    return c < 0x100 ? uint32_t(c) : 0x01000000u + uint32_t(c);
}

uint32_t KeyboardHandler::getKeycodeForKey(const std::string& key) const {
    // Names are tried before characters. A name found in neither table is reduced to its first
    // character, so a new key name needs an entry in one of them.
    if (auto it = keycodes_.find(key); it != keycodes_.end()) return it->second;
    for (const auto& [n, k] : kDesktopKeysyms)
        if (key == n) return k;
    return keysymForCharacter(firstCharacter(key));
}

std::optional<std::string> KeyboardHandler::getKeyForHardwareKeycode(int usage) const {
    auto it = hardwareKeyboardKeycodes_.find(std::to_string(usage));
    if (it == hardwareKeyboardKeycodes_.end()) return std::nullopt;
    return it->second;
}

const KeyTypePairs* KeyboardHandler::getKeyTypeArrayForAlias(const std::string& alias) const {
    auto it = keyTypeCodes_.find(alias);
    return it == keyTypeCodes_.end() ? nullptr : &it->second;
}

bool KeyboardHandler::needsShiftCapitalization(const std::string& key) const {
    if (std::find(keysNeedingCapitalization_.begin(), keysNeedingCapitalization_.end(), key) != keysNeedingCapitalization_.end())
        return true;
    if (characterCount(key) != 1) return true;
    // "A" differs from its lower case and needs Shift; "a" and "1" don't.
    return key != simpleLowerCase(key);
}

// ---------------------------------------------------------------- the one exit

void KeyboardHandler::deliver(const QuenloKeyEvent& e) {
    // View only: nothing of the keyboard reaches the server, whatever the road.
    const ServerInfo* s = record();
    if (!s || !s->controlsEnabled()) return;
    cc_.sendKeyInput(e);
    // Tracking follows the sending, so modifiersDown_ holds what the server was told and not what
    // was merely asked for. Events carrying a character or a mapped scancode are left out, because
    // their key field isn't a modifier press.
    if (!e.character && !e.mappingMarker && isModifierKeysym(e.key)) {
        if (e.down) modifiersDown_.insert(e.key);
        else modifiersDown_.erase(e.key);
    }
}

void KeyboardHandler::deliverBytes(const uint8_t* bytes, size_t len) {
    const ServerInfo* s = record();
    // Bytes sent this way skip the tracking in deliver, so they must not press or release
    // modifiers.
    if (!s || !s->controlsEnabled() || !len) return;
    cc_.sendData(bytes, len);
}

// ---------------------------------------------------------------- sending

void KeyboardHandler::sendKey(const std::string& key, int pressType) {
    if (key.empty()) return;
    const ServerInfo* s = record();
    if (s && s->isRDP()) {
        // A key the layout tables know is played as a full sequence, whatever pressType says. An
        // empty sequence sends nothing; a missing one lets the key go as a keysym below, with its
        // press type.
        if (auto steps = languages().getMacScancodeMappedKeyTypePairArrayForUnmappedKey(key, "", true)) {
            if (!steps->empty()) playScancodeSequence(*steps, key);
            return;
        }
    }
    sendKeysym(getKeycodeForKey(key), pressType);
}

void KeyboardHandler::sendKeysym(uint32_t keysym, int pressType) {
    if (!keysym) return;
    sendKeyCode(keysym, pressType);
    // A key uses up the bar's one-shot modifiers. A modifier itself must not, or it would be
    // released before the key it is meant for.
    if (!isModifierKeysym(keysym)) scheduleClearNonStickyModifiers();
}

void KeyboardHandler::scheduleClearNonStickyModifiers() {
    std::weak_ptr<int> alive = alive_;
    // The delay lets the rest of a sequence sent in the same turn go out before the modifiers are
    // released. The toolbar handler is looked up when the block runs, as it may have gone by then.
    RunLoop::main().perform(
        [this, alive] {
            if (alive.lock() && toolbarHandler_) toolbarHandler_->clearNonStickyModifiers();
        },
        0.01);
}

void KeyboardHandler::sendKeyCode(uint32_t keysym, int pressType) {
    QuenloKeyEvent e;
    e.key = keysym;
    // A tap satisfies both conditions, so it sends the press and then the release.
    if (pressType == kKeyPressDown || pressType == kKeyPressTap) {
        e.down = 1;
        deliver(e);
    }
    if (pressType == kKeyPressUp || pressType == kKeyPressTap) {
        e.down = 0;
        deliver(e);
    }
}

void KeyboardHandler::sendScancodeTap(const KeyTypePair& step, const std::string& character) {
    QuenloKeyEvent e;
    e.key = firstCharacter(character);
    e.mappingMarker = QuenloKeyEvent::kMappedScancode;
    // The step's key is the scancode as decimal text, while the key field carries the character it
    // is meant to type.
    e.scancode = uint16_t(std::strtoul(step.key().c_str(), nullptr, 10) & 0xFFFF);
    e.down = 1;
    deliver(e);
    e.down = 0;
    deliver(e);
}

void KeyboardHandler::playScancodeSequence(const KeyTypePairs& steps, const std::string& character) {
    // The scancode sits in the middle, with modifier presses before it and releases after: index 1
    // of three steps, 2 of five, 0 of one. The callers rule out an empty list, for which the
    // subtraction would wrap around.
    size_t middle = (steps.size() - 1) / 2;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i != middle) {
            sendKey(steps[i].key(), steps[i].keyType());
            continue;
        }
        sendScancodeTap(steps[i], character);
        // One-shot modifiers are cleared right after the scancode, ahead of the releases that end
        // the sequence.
        if (toolbarHandler_) toolbarHandler_->clearNonStickyModifiers();
    }
}

void KeyboardHandler::sendRdpCharacter(const std::string& character, const std::string& layout) {
    auto steps = languages().getMacScancodeMappedKeyTypePairArrayForUnmappedKey(character, layout, true);
    // No value and an empty sequence differ: the first means the layout doesn't know the character
    // and the next way is tried, the second means there is nothing to send.
    if (steps) {
        if (!steps->empty()) playRdpKeys({*steps}, character);
        return;
    }
    // A character the layout types only with a dead key: the dead key, then a space.
    for (const auto& [c, name] : kDeadKeyCharacters) {
        if (character != c) continue;
        auto dead = languages().getMacScancodeMappedKeyTypePairArrayForUnmappedKey(name, layout, true);
        auto space = languages().getMacScancodeMappedKeyTypePairArrayForUnmappedKey(" ", layout, true);
        // Both halves must be known. With one missing, the character goes by itself below, so a
        // lone dead key can't be left waiting on the server.
        if (dead && !dead->empty() && space && !space->empty()) {
            // The two keys go in one call, so the modifiers held before are put back once, after
            // the space, and don't come between them.
            playRdpKeys({*dead, *space}, character);
            return;
        }
    }
    // No key types it: the character itself.
    QuenloKeyEvent e;
    e.key = firstCharacter(character);
    // Marks the event as a character rather than a key, which also keeps deliver from tracking it
    // as a modifier.
    e.character = 1;
    e.down = 1;
    deliver(e);
    e.down = 0;
    deliver(e);
}

void KeyboardHandler::playRdpKeys(const std::vector<KeyTypePairs>& keys, const std::string& character) {
    // Each key goes with exactly the modifiers its sequence names. What the server holds
    // down already (a Shift held on the keyboard or locked on the bar) counts: a modifier
    // the key needs is not pressed again, and a Shift or AltGr it does not need goes up
    // for it. Afterwards the server holds again what it held before.
    const std::set<uint32_t> before = modifiersDown_;
    std::vector<uint32_t> pressed;  // by us, in order
    for (const KeyTypePairs& steps : keys) {
        // Steps before the middle name the modifiers needed. The releases after it aren't read,
        // since the code below works out for itself what to let go.
        size_t middle = (steps.size() - 1) / 2;
        std::vector<uint32_t> wanted;
        for (size_t i = 0; i < middle; ++i) wanted.push_back(getKeycodeForKey(steps[i].key()));
        const std::set<uint32_t> held = modifiersDown_;  // each release below changes it
        for (uint32_t m : held)
            if (isLevelModifier(m) && std::find(wanted.begin(), wanted.end(), m) == wanted.end()) sendKeyCode(m, kKeyPressUp);
        // Example: Shift is held and the key needs Opt. Shift goes up, Opt goes down and is noted
        // as pressed, the scancode is tapped; at the end Opt goes up and Shift comes down again.
        for (uint32_t m : wanted) {
            if (modifiersDown_.count(m)) continue;
            sendKeyCode(m, kKeyPressDown);
            pressed.push_back(m);
        }
        sendScancodeTap(steps[middle], character);
    }
    // Releases run in the reverse order of the presses, and a modifier that was held at the start
    // is skipped, since the user still holds it.
    for (auto m = pressed.rbegin(); m != pressed.rend(); ++m)
        if (modifiersDown_.count(*m) && !before.count(*m)) sendKeyCode(*m, kKeyPressUp);
    // Puts back the Shift or AltGr that was lifted for a key.
    for (uint32_t m : before)
        if (!modifiersDown_.count(m)) sendKeyCode(m, kKeyPressDown);
    // Comes after the restore, so that a one-shot modifier is down again when the bar releases it.
    if (toolbarHandler_) toolbarHandler_->clearNonStickyModifiers();
}

bool KeyboardHandler::runSpecialKeyAliasCommand(const std::string& name) {
    if (name == "ToggleKeyboard") {
        // The command counts as handled even without a callback; otherwise its name would be sent
        // to the server as a key.
        if (toggleKeyboard_) toggleKeyboard_();
        return true;
    }
    if (name == "ToggleRemote") {
        if (toggleRemote_) toggleRemote_();
        return true;
    }
    return false;
}

void KeyboardHandler::sendKeyAlias(const std::string& name) {
    if (runSpecialKeyAliasCommand(name)) return;
    const KeyTypePairs* alias = getKeyTypeArrayForAlias(name);
    if (!alias) {
        // A name that is no alias is tapped as a plain key, with a held Shift left in force.
        sendKey(name, kKeyPressTap);
        return;
    }
    KeyTypePairs steps = *alias;  // a step may change the table (never today); play a copy
    // A held Shift would alter the shortcut, turning Ctrl+C into Ctrl+Shift+C. It is lifted for
    // the sequence and pressed again afterwards.
    if (modifier(0) != 0) sendKey("Shift", kKeyPressUp);
    for (const auto& step : steps) sendKey(step.key(), step.keyType());
    if (modifier(0) != 0) sendKey("Shift", kKeyPressDown);
}

void KeyboardHandler::sendUnmappedKeyboardString(const std::string& text, int mapping) {
    // Character by character, whole code points (a character outside the basic plane is
    // one character, not two halves).
    for (char32_t c : utf8ToUtf32(text)) sendUnmappedKeyboardKey(utf8(c), mapping);
}

void KeyboardHandler::sendUnmappedKeyboardKey(const std::string& character, int mapping) {
    const ServerInfo* s = record();
    if (!s || character.empty()) return;
    bool leopard = cc_.leopard();
    int auth = s->authenticationType();
    // The first of three roads, in order of precedence: a chosen keyboard mapping, then scancodes
    // by layout (RDP, or leopard() with authentication type 1), then plain keysyms at the end.
    if (mapping != 0 && leopard && auth == 0) {
        for (const auto& step : languages().getMappedKeyTypePairArrayForUnmappedKey(character, mapping))
            sendKey(step.key(), step.keyType());
        return;
    }
    if ((leopard && auth == 1) || s->isRDP()) {
        const std::string layout = s->macScancodeKeyboardMappingID();
        if (s->isRDP()) {
            sendRdpCharacter(character, layout);
            return;
        }
        auto steps = languages().getMacScancodeMappedKeyTypePairArrayForUnmappedKey(character, layout, false);
        if (steps) {
            if (!steps->empty()) playScancodeSequence(*steps, character);
            // An empty sequence ends here as well, without trying the accent below.
            return;
        }
        // An Apple server with a Mac account: the accent's dead key, then the letter.
        std::u32string cps = utf8ToUtf32(character);
        if (cps.size() != 1) return;
        // "é" comes apart into e and an acute accent. A character with no accent to split off, and
        // no entry in the layout, is dropped.
        auto [base, mark] = decomposeAccentedLetter(cps[0]);
        if (!mark) return;
        std::string dead = "diacritic-" + LanguageManager::diacriticKeyForDecomposedDiacriticCharacter(mark);
        // The tilde has two spellings among the key names; the plain one is tried when the layout
        // lacks the other.
        if (!languages().getMacScancodeMappedKeyTypePairArrayForUnmappedKey(dead, layout, false) && dead == "diacritic-\u02DC")
            dead = "diacritic-~";
        // The dead key's name is longer than one character, so if the layout doesn't know it, the
        // nested call stops at the length check above and can't recurse further.
        sendUnmappedKeyboardKey(dead, mapping);
        sendUnmappedKeyboardKey(utf8(base), mapping);
        return;
    }
    sendMappedKeyboardKey(character);
}

void KeyboardHandler::sendMappedKeyboardKey(const std::string& character) {
    bool leopard = cc_.leopard();
    // Index 0 is Shift. It is down already, so the capital is sent without another Shift around
    // it.
    if (modifier(0) != 0) {
        std::string upper = simpleUpperCase(character);
        if (leopard) sendKeyAlias(upper);
        else sendKey(upper, kKeyPressTap);
    } else if (!leopard && needsShiftCapitalization(character)) {
        // Example: "A" goes as Shift down, a tap of A, Shift up. This is for servers without
        // leopard(); the others get the bare character.
        sendKey("Shift", kKeyPressDown);
        sendKeyAlias(simpleUpperCase(character));
        sendKey("Shift", kKeyPressUp);
    } else if (!leopard) {
        sendKey(character, kKeyPressTap);
    } else {
        // The alias table is asked first because postHandshakeInit put the accented letters and
        // symbols there.
        sendKeyAlias(character);
    }
}

void KeyboardHandler::sendComposedText(const std::string& text) {
    const ServerInfo* s = record();
    if (!s || text.empty()) return;
    std::u32string cps = utf8ToUtf32(text);
    // These servers need a mapping or scancodes for each character, so the text goes through the
    // same road as typing instead of the single write below.
    if (s->isRDP() || s->keyboardMappingType() != 0 || s->authenticationType() != 0) {
        for (char32_t c : cps) {
            if (c == '\n') sendKey("Enter", kKeyPressTap);
            else sendUnmappedKeyboardKey(utf8(c), s->keyboardMappingType());
        }
        return;
    }
    // A plain VNC server: every character as a press and a release, in one write.
    std::vector<uint8_t> bytes;
    // Each character takes two messages of 8 bytes.
    bytes.reserve(cps.size() * 16);
    for (char32_t c : cps) {
        uint32_t key = getKeycodeForKey(utf8(c));
        // A character without a keysym is skipped and the rest of the text still goes.
        if (!key) continue;
        if (key >= 0x100 && key < 0x7FFF) key += 0x1000000;
        for (uint8_t down : {uint8_t(1), uint8_t(0)}) {
            // An RFB key event: the message type, the down flag, two bytes of padding and the
            // keysym with its highest byte first. A press of "a" ends in 00 00 00 61.
            uint8_t m[8] = {rfb::kKeyEvent, down, 0, 0, uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
            bytes.insert(bytes.end(), m, m + 8);
        }
    }
    // The view-only check is made in deliverBytes, which also ignores an empty buffer.
    deliverBytes(bytes.data(), bytes.size());
}

void KeyboardHandler::sendTypedText(const std::string& text) {
    const ServerInfo* s = record();
    if (!s) return;
    for (char32_t c : utf8ToUtf32(text)) {
        // Line breaks and tabs go as named keys; other characters without a keysym are dropped.
        if (c == '\n' || c == '\r') sendKey("Enter", kKeyPressTap);
        else if (c == '\t') sendKey("Tab", kKeyPressTap);
        else if (keysymForCharacter(c)) sendUnmappedKeyboardKey(utf8(c), s->keyboardMappingType());
    }
}

// ---------------------------------------------------------------- hardware keyboard: key commands

const std::vector<KeyCommandRef>& KeyboardHandler::getKeyCommands() {
    // The list is built once and kept, so the keyboard mapping in force at the first call stays in
    // use for it.
    if (keyCommandsBuilt_) return keyCommands_;
    keyCommandsBuilt_ = true;
    std::weak_ptr<int> alive = alive_;
    // Each command's handler runs on the main run loop after the given delay.
    auto later = [this, alive](void (KeyboardHandler::*handler)(const KeyCommand&), double delay) {
        return [this, alive, handler, delay](KeyCommand& c) {
            // The handler runs later, when the command it was called with may be gone, so it gets
            // a copy.
            KeyCommand copy = c;
            RunLoop::main().perform(
                [this, alive, handler, copy] {
                    if (alive.lock()) (this->*handler)(copy);
                },
                delay);
        };
    };
    for (const char* arrow : {KeyCommand::inputUpArrow, KeyCommand::inputDownArrow, KeyCommand::inputRightArrow,
                              KeyCommand::inputLeftArrow})
        keyCommands_.push_back(std::make_shared<KeyCommand>(arrow, 0, later(&KeyboardHandler::handleHardwareKeyboardArrowKeyEvent, 0)));
    keyCommands_.push_back(
        std::make_shared<KeyCommand>(KeyCommand::inputEscape, 0, later(&KeyboardHandler::handleHardwareKeyboardEscapeKeyEvent, 0)));
    // The Command key by itself waits 0.3 seconds. A combination pressed in that time sets
    // cancelHardwareCmdKeySend_, and the lone key is then not sent.
    keyCommands_.push_back(
        std::make_shared<KeyCommand>("", kKeyModifierCommand, later(&KeyboardHandler::handleHardwareKeyboardCmdKeyEvent, 0.3)));
    LanguageManager::ShortcutActions actions{later(&KeyboardHandler::handleHardwareKeyboardCombo, 0),
                                             later(&KeyboardHandler::handleHardwareKeyboardTabCombo, 0),
                                             later(&KeyboardHandler::handleHardwareKeyboardArrowCombo, 0),
                                             later(&KeyboardHandler::handleHardwareKeyboardEscapeCombo, 0)};
    int mapping = record() ? record()->keyboardMappingType() : 0;
    for (auto& c : languages().getKeyCommandsWithKeyboardMapping(mapping, actions)) keyCommands_.push_back(c);
    return keyCommands_;
}

std::string KeyboardHandler::commandModifier(bool command) {
    // Tells the delayed handler of the lone Command key that the key was part of a combination.
    if (command) cancelHardwareCmdKeySend_ = true;
    return computerType_ == 1 ? "Win" : "Cmd";
}

void KeyboardHandler::holdAround(const std::string& modifierKey, const std::vector<std::pair<std::string, int>>& keys) {
    // A modifier that the keyboard (or the bar) holds down already stays down: only the key
    // goes, and the modifier is not released under the user's finger.
    bool held = false;
    if (toolbarHandler_)
        for (int i = 0; i < ToolbarHandler::kModifierCount; ++i)
            if (toolbarHandler_->getModifierTitleForIndex(i) == modifierKey && toolbarHandler_->getModifierForIndex(i) != 0)
                held = true;
    // Example: holdAround("Shift", a tap of Tab) sends Shift down, Tab, Shift up, or just Tab when
    // the bar reports Shift as on. The bar's titles are compared with key names, so they must
    // match them.
    if (!held) sendKey(modifierKey, kKeyPressDown);
    for (const auto& [k, type] : keys) sendKey(k, type);
    if (!held) sendKey(modifierKey, kKeyPressUp);
}

void KeyboardHandler::handleHardwareKeyboardArrowKeyEvent(const KeyCommand& c) {
    const std::string& in = c.input();
    const char* name = in == KeyCommand::inputUpArrow     ? "Up"
                       : in == KeyCommand::inputDownArrow  ? "Down"
                       : in == KeyCommand::inputRightArrow ? "Right"
                       : in == KeyCommand::inputLeftArrow  ? "Left"
                                                            : nullptr;
    // A press and its release: a press alone would leave the key held on the server.
    if (name) sendKey(name, kKeyPressTap);
}

void KeyboardHandler::handleHardwareKeyboardEscapeKeyEvent(const KeyCommand&) { sendKey("Esc", kKeyPressTap); }

void KeyboardHandler::handleHardwareKeyboardCmdKeyEvent(const KeyCommand&) {
    if (cancelHardwareCmdKeySend_) {
        // The mark serves for one Command press; left standing, it would swallow the next lone one
        // as well.
        cancelHardwareCmdKeySend_ = false;
        return;
    }
    // The raw road mirrors the Command key itself (down and up); only without it does the
    // lone key go as a tap here.
    if (shouldUseHardwareKeyboard_) return;
    sendKeyAlias(computerType_ == 1 ? "Win" : "Cmd");
}

void KeyboardHandler::handleHardwareKeyboardTabCombo(const KeyCommand& c) {
    uint32_t f = c.modifierFlags();
    // The first modifier that matches decides, so Ctrl+Shift+Tab counts as Ctrl+Tab. The order of
    // these tests is the order of precedence.
    if (f & kKeyModifierControl) sendKeyAlias("WindowSwitch");
    else if (f & kKeyModifierShift) holdAround("Shift", {{"Tab", kKeyPressTap}});
    else if (f & kKeyModifierAlternate) sendKeyAlias("TaskSwitch");
    else if (f & kKeyModifierCommand) holdAround(commandModifier(true), {{"Tab", kKeyPressTap}});
}

void KeyboardHandler::handleHardwareKeyboardArrowCombo(const KeyCommand& c) {
    const std::string& in = c.input();
    // An input that is none of the first three arrows is taken as Left.
    std::string arrow = in == KeyCommand::inputDownArrow ? "Down" : in == KeyCommand::inputUpArrow ? "Up"
                        : in == KeyCommand::inputRightArrow ? "Right" : "Left";
    uint32_t f = c.modifierFlags();
    // One modifier goes with the arrow, the first found in this order; a second one held by the
    // user isn't added here.
    if (f & kKeyModifierControl) holdAround("Ctrl", {{arrow, kKeyPressTap}});
    else if (f & kKeyModifierShift) holdAround("Shift", {{arrow, kKeyPressTap}});
    else if (f & kKeyModifierAlternate) holdAround("Alt", {{arrow, kKeyPressTap}});
    else if (f & kKeyModifierCommand) holdAround(commandModifier(true), {{arrow, kKeyPressTap}});
}

void KeyboardHandler::handleHardwareKeyboardEscapeCombo(const KeyCommand& c) {
    uint32_t f = c.modifierFlags();
    // The same order of precedence as for the arrows, with Ctrl first.
    if (f & kKeyModifierControl) holdAround("Ctrl", {{"Esc", kKeyPressTap}});
    else if (f & kKeyModifierShift) holdAround("Shift", {{"Esc", kKeyPressTap}});
    else if (f & kKeyModifierAlternate) holdAround("Alt", {{"Esc", kKeyPressTap}});
    else if (f & kKeyModifierCommand) holdAround(commandModifier(true), {{"Esc", kKeyPressTap}});
}

void KeyboardHandler::handleHardwareKeyboardCombo(const KeyCommand& c) {
    const std::string& in = c.input();
    uint32_t f = c.modifierFlags();
    if ((f & kKeyModifierShift) && (f & kKeyModifierControl)) {
        // Shift is nested inside Ctrl: Ctrl down, Shift down, the key, Shift up, Ctrl up. This
        // pair must be tested before the single modifiers, which would otherwise match and lose
        // one of the two.
        holdAround("Ctrl", {{"Shift", kKeyPressDown}, {in, kKeyPressTap}, {"Shift", kKeyPressUp}});
    } else if (f & kKeyModifierControl) {
        holdAround("Ctrl", {{in, kKeyPressTap}});
    } else if (f & kKeyModifierAlternate) {
        holdAround("Alt", {{in, kKeyPressTap}});
    } else if (f & kKeyModifierShift) {
        holdAround("Shift", {{in, kKeyPressTap}});
    } else if (f & kKeyModifierCommand) {
        // Lower case keeps a command given as "C" from reaching the server as a capital, which is
        // a different keysym.
        holdAround(commandModifier(true), {{simpleLowerCase(in), kKeyPressTap}});
    }
}

// ---------------------------------------------------------------- hardware keyboard: raw events

std::optional<std::string> KeyboardHandler::hardwareKeyName(const HardwareKeyEventRecord& r) const {
    // A name of several letters, such as "Tab" or "Enter", stands even if the record has a
    // character; single-character names give way to what was typed.
    auto name = getKeyForHardwareKeycode(r.usage);
    // A printable key is named by what it types on the local layout (a German keyboard's Z
    // key is "z"), when that is a plain ASCII character.
    if (r.character > 0x20 && r.character < 0x7F && (!name || characterCount(*name) == 1))
        return std::string(1, char(r.character));
    if (name) return name;
    // Usage 96 is "Up" without Num Lock. With it, and with no character in the record, the key has
    // no name and isn't sent.
    for (const auto& k : kDesktopKeys)
        if (k.usage == r.usage && !(k.keypad && r.numLock)) return std::string(k.name);
    return std::nullopt;
}

bool KeyboardHandler::hardwareKeyIsSent(const HardwareKeyEventRecord& r) const {
    if (r.type != HardwareKeyEventRecord::kKeyDown || r.keyCommand || !shouldUseHardwareKeyboard_) return false;
    auto name = hardwareKeyName(r);
    // Space is left out even with Ctrl or Command held.
    if (!name || *name == "Space") return false;
    bool special = std::find(specialHardwareKeys_.begin(), specialHardwareKeys_.end(), *name) != specialHardwareKeys_.end() ||
                   std::find(std::begin(kDesktopSpecialKeys), std::end(kDesktopSpecialKeys), *name) != std::end(kDesktopSpecialKeys);
    // The keypad's navigation keys count as the keys they stand for.
    for (const auto& k : kDesktopKeys)
        if (k.usage == r.usage && k.keypad && !r.numLock) special = true;
    // "c" alone is not sent from here, but Ctrl+c is; "F5" goes with or without modifiers, and Tab
    // goes with Shift.
    bool send = (r.flags & HardwareKeyEventRecord::kCommandOrControlMask) || special ||
                ((r.flags & HardwareKeyEventRecord::kShiftMask) && *name == "Tab");
    // Tab with Ctrl or Option belongs to handleHardwareKeyboardTabCombo, which sends an alias for
    // it instead. This overrides the line above, so it must follow it.
    if (*name == "Tab" && (r.flags & HardwareKeyEventRecord::kControlOrOptionMask)) send = false;
    return send;
}

void KeyboardHandler::handleHardwareKeyboardEvent(const HardwareKeyEventRecord& r) {
    if (!shouldUseHardwareKeyboard_) return;
    try {
        if (r.type == HardwareKeyEventRecord::kKeyDown || r.type == HardwareKeyEventRecord::kKeyUp) {
            // A release gets this far but is refused inside, because the press has already sent
            // the key's whole tap.
            if (hardwareKeyIsSent(r)) {
                std::string name = *hardwareKeyName(r);
                // A single character goes where Shift and aliases are taken into account; a named
                // key goes out directly.
                if (characterCount(name) == 1) sendMappedKeyboardKey(name);
                else sendKey(name, kKeyPressTap);
            }
        }
        // The change is noted before the modifiers are matched below, which work from the noted
        // keys and not from the flags of this record.
        if (r.type == HardwareKeyEventRecord::kFlagsChanged) noteModifierKey(r);
        if (r.type == HardwareKeyEventRecord::kKeyDown || r.type == HardwareKeyEventRecord::kKeyUp ||
            r.type == HardwareKeyEventRecord::kFlagsChanged)
            syncModifiers(modifierKeyFlags());
    } catch (const std::exception&) {
        // The raw road stays off for the rest of the session; key commands and text go on.
        shouldUseHardwareKeyboard_ = false;
    }
}

namespace {
// The record's mask of a modifier key (0 for other keys, and for AltGr, which only selects
// characters).
uint32_t modifierMaskOfKey(int usage) {
    switch (usage) {
        case kHidLeftShift:
        case kHidRightShift: return HardwareKeyEventRecord::kShiftMask;
        case kHidLeftControl:
        case kHidRightControl: return HardwareKeyEventRecord::kControlMask;
        case kHidLeftAlt: return HardwareKeyEventRecord::kOptionMask;
        case kHidLeftGui:
        case kHidRightGui: return HardwareKeyEventRecord::kCommandMask;
        default: return 0;
    }
}
}  // namespace

void KeyboardHandler::noteModifierKey(const HardwareKeyEventRecord& r) {
    // The event of a modifier key carries that key's own flag as it is after the change:
    // set when it went down, clear when it came up.
    const uint32_t mask = modifierMaskOfKey(r.usage);
    if (!mask) return;
    // Keys are noted by usage, so left and right Shift count separately.
    if (r.flags & mask) modifierKeysDown_.insert(r.usage);
    else modifierKeysDown_.erase(r.usage);
}

uint32_t KeyboardHandler::modifierKeyFlags() const {
    uint32_t flags = 0;
    // With both Shift keys down, letting one go leaves the other's mask in place, and Shift stays
    // on until both are up.
    for (int usage : modifierKeysDown_) flags |= modifierMaskOfKey(usage);
    return flags;
}

void KeyboardHandler::syncModifiers(uint32_t flags) {
    // The modifiers reach the server through the bar's locks, so without a bar there is nothing to
    // match.
    if (!toolbarHandler_) return;
    std::vector<std::pair<int, uint32_t>> pairs = {{1, HardwareKeyEventRecord::kControlMask}};
    if (computerType_ != 0) {
        pairs.push_back({2, HardwareKeyEventRecord::kOptionMask});
        pairs.push_back({3, HardwareKeyEventRecord::kCommandMask});
    } else {
        // For type 0, Option and Command change places: Option drives index 3 and Command index 2.
        pairs.push_back({3, HardwareKeyEventRecord::kOptionMask});
        pairs.push_back({2, HardwareKeyEventRecord::kCommandMask});
    }
    pairs.push_back({0, HardwareKeyEventRecord::kShiftMask});
    for (const auto& [index, mask] : pairs) {
        bool down = (flags & mask) != 0;
        bool locked = toolbarHandler_->getModifierForIndex(index) == ToolbarHandler::kLocked;
        // The call is a toggle, so it is made only when key and lock differ. Repeated events with
        // Shift held find it locked and change nothing; a one-shot modifier on the bar isn't
        // locked and is left alone while its key is up.
        if (down != locked) toolbarHandler_->toggleModifierStickyOnOff(index);
    }
}

void KeyboardHandler::releaseHardwareModifiers() {
    // Forgets the held keys, whose releases may not arrive any more. Without this the next key
    // event would lock them again.
    modifierKeysDown_.clear();
    if (shouldUseHardwareKeyboard_) syncModifiers(0);
}

}  // namespace ql
