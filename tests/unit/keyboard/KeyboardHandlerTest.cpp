// The keyboard handler on a recording session controller: its tables, what each sending
// operation hands to the controller, the view-only gate, and the hardware keyboard's roads.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/ui/UI.h"
#include "screen/KeyboardHandler.h"
#include "screen/LanguageManager.h"
#include "screen/ToolbarHandler.h"
#include "session/ConnectionController.h"
#include "unit/keyboard/KeyboardTestSupport.h"
#include "unit/ui/UiTestSupport.h"

namespace ql {
namespace {

class KeyboardHandlerTest : public test::UiFixture {
protected:
    void make(ServerInfoRef s, bool leopard = false) {
        server = s;
        cc = std::make_shared<RecordingController>(s);
        cc->setLeopard(leopard);
        kh = std::make_unique<KeyboardHandler>(*cc, &layouts());
        tb = std::make_unique<ToolbarHandler>(*cc, *kh);
        kh->setToolbarHandler(tb.get());
    }
    void TearDown() override {
        advance(1);
        kh.reset();
        tb.reset();
        cc.reset();
        test::UiFixture::TearDown();
    }
    std::string typed(const std::string& text) {
        kh->sendTypedText(text);
        advance(0.02);
        return cc->take();
    }
    KeyCommand command(const std::string& input, uint32_t flags) { return KeyCommand(input, flags, nullptr); }
    HardwareKeyEventRecord raw(HardwareKeyEventRecord::Type type, int usage, uint32_t modelFlags = 0, char32_t character = 0) {
        KeyEvent e;
        e.type = type == HardwareKeyEventRecord::kKeyDown ? KeyEvent::KeyDown
                 : type == HardwareKeyEventRecord::kKeyUp ? KeyEvent::KeyUp
                                                          : KeyEvent::FlagsChanged;
        e.usage = uint16_t(usage);
        e.modifierFlags = modelFlags;
        e.character = character;
        return HardwareKeyEventRecord::fromKeyEvent(e, false);
    }

    ServerInfoRef server;
    std::shared_ptr<RecordingController> cc;
    std::unique_ptr<KeyboardHandler> kh;
    std::unique_ptr<ToolbarHandler> tb;
};

TEST_F(KeyboardHandlerTest, KeyNamesAndCharactersGiveKeysymsThatNeverCollide) {
    make(record());
    EXPECT_EQ(kh->keycodeCount(), 46u);
    EXPECT_EQ(kh->hardwareKeycodeCount(), 72u);
    EXPECT_EQ(kh->specialHardwareKeys().size(), 22u);
    const std::pair<const char*, uint32_t> cases[] = {
        {"enter", 0xFF0D}, {"OK", 0xFF0D}, {"Enter", 0xFF0D}, {"\n", 0xFF0D}, {"Cmd", 0xFFE9}, {"Alt", 0xFFE9},
        {"Opt", 0xFFE7},   {"\u00C4", 0xC4}, {"ab", 0x61},    {"\t", 0xFF09}, {"F12", 0xFFC9}, {"Win", 0xFFEB},
        // Full-width forms are characters, not BackSpace, Return, Home or the arrows.
        {"\uFF08", 0x0100FF08}, {"\uFF0D", 0x0100FF0D}, {"\uFF50", 0x0100FF50}, {"\uFF57", 0x0100FF57},
        {"\u0151", 0x01000151}, {"\u4E2D", 0x01004E2D}, {"\U0001F600", 0x0101F600},
        // The media keys as the X media keysyms.
        {"Mute", 0x1008FF12}, {"VolumeDown", 0x1008FF11}, {"VolumeUp", 0x1008FF13}, {"Play", 0x1008FF14},
        {"Stop", 0x1008FF15}, {"PreviousTrack", 0x1008FF16}, {"NextTrack", 0x1008FF17},
    };
    for (const auto& [name, sym] : cases) EXPECT_EQ(kh->getKeycodeForKey(name), sym) << name;
    EXPECT_EQ(kh->getKeyForHardwareKeycode(42), std::nullopt);
    EXPECT_EQ(kh->getKeyForHardwareKeycode(57), std::nullopt);
    EXPECT_EQ(kh->getKeyForHardwareKeycode(4), "a");
    EXPECT_EQ(kh->getKeyForHardwareKeycode(53), "`");
    EXPECT_EQ(kh->getKeyForHardwareKeycode(62), "F5");
    for (const auto& [name, shift] : std::vector<std::pair<std::string, bool>>{
             {"~", true}, {"\u00C9", true}, {"\u00E9", false}, {"", true}, {"A", true}, {"!", true}, {"Enter", true},
             {"a", false}, {"5", false}, {"\u00DF", false}, {"\u0416", true}})
        EXPECT_EQ(kh->needsShiftCapitalization(name), shift) << name;
}

TEST_F(KeyboardHandlerTest, AliasesFollowTheComputerType) {
    auto steps = [&](const char* alias) {
        const KeyTypePairs* s = kh->getKeyTypeArrayForAlias(alias);
        std::string out = s ? "" : "none";
        if (s)
            for (const auto& p : *s) out += (out.empty() ? "" : ", ") + p.key() + " " + std::to_string(p.keyType());
        return out;
    };
    make(record(-1));
    EXPECT_EQ(steps("Copy"), "Ctrl 0, c 2, Ctrl 1");
    EXPECT_EQ(steps("ShowAllWindows"), "none");
    EXPECT_EQ(steps("CtrlAltDel"), "Ctrl 0, Alt 0, Del 2, Alt 1, Ctrl 1");
    kh->postHandshakeInit();
    EXPECT_EQ(steps("\u03A9"), "none");
    make(record(0), true);
    EXPECT_EQ(steps("CtrlAltDel"), "none");
    EXPECT_EQ(steps("ZoomIn"), "Opt 0, Cmd 0, = 2, Cmd 1, Opt 1");
    EXPECT_EQ(steps("\u00DC"), "none");
    kh->postHandshakeInit();
    EXPECT_EQ(steps("\u00DC"), "Opt 0, u 2, Opt 1, U 2");
    EXPECT_EQ(steps("\u03A9"), "Opt 0, z 2, Opt 1");
    EXPECT_EQ(steps("PreviousField"), "Shift 0, Tab 2, Shift 1");
}

TEST_F(KeyboardHandlerTest, TypedTextArrivesAsItsKeysyms) {
    make(record());
    const std::pair<const char*, const char*> cases[] = {
        {"aZ9", "+61 -61 +FFE1 +5A -5A -FFE1 +39 -39"},
        {"\u00E9", "+E9 -E9"},
        {"\u00C9", "+FFE1 +C9 -C9 -FFE1"},
        {"\u00DF", "+DF -DF"},
        {"\u20AC", "+10020AC -10020AC"},
        {"\uFF08", "+100FF08 -100FF08"},
        {"\u4E2D\u6587", "+1004E2D -1004E2D +1006587 -1006587"},
        {"\uD55C", "+100D55C -100D55C"},
        {"\U0001F600", "+101F600 -101F600"},
        {"\t", "+FF09 -FF09"},
        {"a\nb", "+61 -61 +FF0D -FF0D +62 -62"},
        {"!", "+FFE1 +21 -21 -FFE1"},
        {"\x01", ""},
    };
    for (const auto& [text, wire] : cases) EXPECT_EQ(typed(text), wire) << text;
}

TEST_F(KeyboardHandlerTest, ModifiersAndAliases) {
    make(record(1));
    kh->sendKey("Shift", kKeyPressDown);
    EXPECT_EQ(cc->take(), "+FFE1");
    // A one-shot Ctrl goes up 0.01 s after the next ordinary key, not before.
    tb->initModbarView();
    tb->toggleModifierOnOff(1);
    EXPECT_EQ(cc->take(), "+FFE3");
    kh->sendKey("a", kKeyPressDown);
    EXPECT_EQ(cc->take(), "+61");
    advance(0.005);
    EXPECT_EQ(tb->getModifierForIndex(1), 1);
    advance(0.01);
    EXPECT_EQ(cc->take(), "-FFE3");
    EXPECT_EQ(tb->getModifierForIndex(1), 0);
    // Copy with Shift locked: Shift comes off around the alias and goes back on.
    tb->setModifierForIndex(0, ToolbarHandler::kLocked);
    kh->sendKeyAlias("Copy");
    EXPECT_EQ(cc->take(), "-FFE1 +FFE3 +63 -63 -FFE3 +FFE1");
    tb->setModifierForIndex(0, 0);
    kh->sendKeyAlias("Esc");
    EXPECT_EQ(cc->take(), "+FF1B -FF1B");
    bool toggled = false;
    kh->setToggleKeyboardAction([&] { toggled = true; });
    kh->sendKeyAlias("ToggleKeyboard");
    EXPECT_TRUE(toggled);
    EXPECT_EQ(cc->take(), "");
    kh->sendKey("", kKeyPressTap);
    EXPECT_EQ(cc->take(), "");
}

TEST_F(KeyboardHandlerTest, ViewOnlySendsNothingOnAnyRoad) {
    auto s = record();
    s->setControlsEnabled(false);
    make(s);
    kh->sendKey("a", kKeyPressTap);
    kh->sendKeyAlias("Copy");
    kh->sendTypedText("h\u00E9");
    kh->sendComposedText("h\u00E9");
    s->setProtocol(2);  // RDP: scancodes and Unicode events
    kh->sendUnmappedKeyboardKey("@", 0);
    kh->sendUnmappedKeyboardKey("\u4E2D", 0);
    advance(0.02);
    EXPECT_EQ(cc->take(), "");
    EXPECT_TRUE(cc->data.empty());
}

TEST_F(KeyboardHandlerTest, ComposedTextOnAPlainServerIsOneWrite) {
    make(record());
    kh->sendComposedText("h\u00E9");
    EXPECT_EQ(cc->data, (std::vector<uint8_t>{4, 1, 0, 0, 0, 0, 0, 0x68, 4, 0, 0, 0, 0, 0, 0, 0x68, 4, 1, 0, 0, 0, 0, 0, 0xE9,
                                              4, 0, 0, 0, 0, 0, 0, 0xE9}));
    cc->data.clear();
    kh->sendComposedText("\u0151\n\t\uFF08");
    auto key = [&](size_t i) {
        return uint32_t(cc->data[i * 16 + 4]) << 24 | cc->data[i * 16 + 5] << 16 | cc->data[i * 16 + 6] << 8 | cc->data[i * 16 + 7];
    };
    ASSERT_EQ(cc->data.size(), 64u);
    EXPECT_EQ(key(0), 0x1000151u);
    EXPECT_EQ(key(1), 0xFF0Du);
    EXPECT_EQ(key(2), 0xFF09u);
    EXPECT_EQ(key(3), 0x100FF08u);
    EXPECT_EQ(cc->take(), "");
}

TEST_F(KeyboardHandlerTest, RdpTypesThroughTheLayoutOrAsCharacters) {
    auto s = record();
    s->setProtocol(2);
    s->setMacScancodeKeyboardMappingID("com.apple.keylayout.German");
    make(s);
    LanguageManager::setInputLanguage("de-DE");
    kh->sendUnmappedKeyboardKey("@", 0);  // AltGr+Q on a German PC keyboard
    EXPECT_EQ(cc->take(), "+FFE7 +#16 -#16 -FFE7");
    kh->sendUnmappedKeyboardKey("z", 0);
    EXPECT_EQ(cc->take(), "+#21 -#21");
    kh->sendUnmappedKeyboardKey("\u00E9", 0);  // a dead key on German: sent as the character
    EXPECT_EQ(cc->take(), "+U+E9 -U+E9");
    kh->sendUnmappedKeyboardKey("\U0001F600", 0);
    EXPECT_EQ(cc->take(), "+U+1F600 -U+1F600");
    LanguageManager::setInputLanguage("");
}

// Each character with exactly the modifiers the computer's layout needs for it, whatever
// the keyboard holds down: a held Shift goes up around a character typed without it (and
// AltGr characters are not typed with Shift as well); characters a layout types only with
// a dead key go as the dead key and a space; Ctrl stays held (a shortcut).
TEST_F(KeyboardHandlerTest, RdpCharactersGoWithExactlyTheModifiersOfTheLayout) {
    struct Case {
        const char* layout;
        bool shiftHeld;  // the keyboard's Shift, as for these characters on a US keyboard
        const char* text;
        std::string wire;
    } cases[] = {
        {"German", true, "#", "-FFE1 +#43 -#43 +FFE1"},
        {"German", true, "<", "-FFE1 +#86 -#86 +FFE1"},
        {"German", true, "@", "-FFE1 +FFE7 +#16 -#16 -FFE7 +FFE1"},
        {"German", true, "~", "-FFE1 +FFE7 +#27 -#27 -FFE7 +FFE1"},
        {"German", true, "A", "+#30 -#30"},
        {"German", true, "^", "-FFE1 +#41 -#41 +#57 -#57 +FFE1"},
        {"German", false, "`", "+FFE1 +#13 -#13 -FFE1 +#57 -#57"},
        {"German", false, "=", "+FFE1 +#11 -#11 -FFE1"},
        {"French", false, "1", "+FFE1 +#2 -#2 -FFE1"},
        {"French", true, "!", "-FFE1 +#53 -#53 +FFE1"},
        {"French", true, "^", "-FFE1 +FFE7 +#10 -#10 -FFE7 +FFE1"},
        {"French", true, "~", "+#41 -#41"},
        {"US", true, "\"", "+#40 -#40"},
    };
    for (const auto& c : cases) {
        auto s = record();
        s->setProtocol(2);
        s->setMacScancodeKeyboardMappingID(std::string("com.apple.keylayout.") + c.layout);
        make(s);
        using R = HardwareKeyEventRecord;
        if (c.shiftHeld) kh->handleHardwareKeyboardEvent(raw(R::kFlagsChanged, kHidLeftShift, kKeyModifierShift));
        EXPECT_EQ(cc->take(), c.shiftHeld ? "+FFE1" : "");
        EXPECT_EQ(typed(c.text), c.wire) << c.layout << " " << c.text;
        if (c.shiftHeld) kh->handleHardwareKeyboardEvent(raw(R::kFlagsChanged, kHidLeftShift, 0));
        EXPECT_EQ(cc->take(), c.shiftHeld ? "-FFE1" : "");
    }
    // Ctrl held on the bar and "c" from the on-screen keyboard: Ctrl+C.
    auto s = record();
    s->setProtocol(2);
    s->setMacScancodeKeyboardMappingID("com.apple.keylayout.German");
    make(s);
    tb->toggleModifierStickyOnOff(1);
    EXPECT_EQ(cc->take(), "+FFE3");
    EXPECT_EQ(typed("c"), "+#46 -#46");
}

TEST_F(KeyboardHandlerTest, AppleServersTypeThroughScancodesMappingsOrOptionAliases) {
    // Logged in with a Mac account: scancodes of the US Apple layout, accents as dead keys.
    auto mac = record(0);
    mac->setAuthenticationType(1);
    mac->setMacScancodeKeyboardMappingID("com.apple.keylayout.US");
    make(mac, true);
    kh->sendUnmappedKeyboardKey("\u00F1", 0);
    EXPECT_EQ(cc->take(), "+FFE7 +#45 -#45 -FFE7 +#45 -#45");
    kh->sendUnmappedKeyboardKey("\u4E2D", 0);
    EXPECT_EQ(cc->take(), "");
    // A VNC password and the German mapping: keysyms of the US keys of a German Mac.
    auto vnc = record(0);
    vnc->setKeyboardMappingType(3);
    make(vnc, true);
    kh->sendTypedText("z@\u00C9");
    advance(0.02);
    EXPECT_EQ(cc->take(), "+79 -79 +FFE7 +6C -6C -FFE7 +3D -3D +FFE1 +65 -65 -FFE1");
    // No mapping: the Option-key aliases type accented letters.
    make(record(0), true);
    kh->postHandshakeInit();
    kh->sendTypedText("\u00FC");
    advance(0.02);
    EXPECT_EQ(cc->take(), "+FFE7 +75 -75 -FFE7 +75 -75");
}

TEST_F(KeyboardHandlerTest, KeyCommandsSendTapsAndCommandCombos) {
    make(record(0));
    EXPECT_EQ(kh->getKeyCommands().size(), 6u + 406u);
    kh->handleHardwareKeyboardArrowKeyEvent(command(KeyCommand::inputUpArrow, 0));
    EXPECT_EQ(cc->take(), "+FF52 -FF52");
    kh->handleHardwareKeyboardTabCombo(command("\t", kKeyModifierCommand));
    EXPECT_TRUE(kh->cancelHardwareCmdKeySend());
    EXPECT_EQ(cc->take(), "+FFE9 +FF09 -FF09 -FFE9");
    kh->handleHardwareKeyboardCmdKeyEvent(command("", kKeyModifierCommand));
    EXPECT_FALSE(kh->cancelHardwareCmdKeySend());
    EXPECT_EQ(cc->take(), "");
    kh->handleHardwareKeyboardArrowCombo(command(KeyCommand::inputDownArrow, kKeyModifierControl));
    EXPECT_EQ(cc->take(), "+FFE3 +FF54 -FF54 -FFE3");
    kh->handleHardwareKeyboardCombo(command("c", kKeyModifierControl | kKeyModifierShift));
    EXPECT_EQ(cc->take(), "+FFE3 +FFE1 +63 -63 -FFE1 -FFE3");
    // A modifier the keyboard holds down stays down: only the key goes.
    kh->handleHardwareKeyboardEvent(raw(HardwareKeyEventRecord::kFlagsChanged, kHidLeftControl, kKeyModifierControl));
    EXPECT_EQ(cc->take(), "+FFE3");
    kh->handleHardwareKeyboardCombo(command("c", kKeyModifierControl));
    EXPECT_EQ(cc->take(), "+63 -63");
    make(record(1));
    EXPECT_EQ(kh->getKeyCommands().size(), 6u + 406u);
    auto other = record(1);
    other->setKeyboardMappingType(3);
    make(other);
    EXPECT_EQ(kh->getKeyCommands().size(), 6u);
}

TEST_F(KeyboardHandlerTest, RawKeysSpecialKeysAndModifiers) {
    make(record(1));
    tb->initModbarView();
    using R = HardwareKeyEventRecord;
    struct Case {
        R record;
        const char* wire;
    } cases[] = {
        {raw(R::kFlagsChanged, kHidLeftShift, kKeyModifierShift), "+FFE1"},
        {raw(R::kFlagsChanged, kHidLeftShift, 0), "-FFE1"},
        {raw(R::kKeyDown, 62), "+FFC2 -FFC2"},  // F5
        {raw(R::kKeyUp, 62), ""},
        {raw(R::kKeyDown, 6, 0, 'c'), ""},      // typed text, not this road
        {raw(R::kKeyDown, 73), "+FF63 -FF63"},  // Insert
        {raw(R::kKeyDown, 76), "+FFFF -FFFF"},  // Delete
        {raw(R::kKeyDown, 95), "+FF50 -FF50"},  // keypad 7 without Num Lock: Home
        {raw(R::kKeyDown, 95, kKeyModifierNumLock, '7'), ""},
        {raw(R::kFlagsChanged, kHidLeftShift, kKeyModifierShift), "+FFE1"},
        {raw(R::kKeyDown, kHidTab, kKeyModifierShift), "+FF09 -FF09"},
        {raw(R::kFlagsChanged, kHidLeftShift, 0), "-FFE1"},
        {raw(R::kKeyDown, kHidTab, 0), ""},
        // A German keyboard's Z key (the US y position) with Ctrl: Ctrl+z.
        {raw(R::kFlagsChanged, kHidLeftControl, kKeyModifierControl), "+FFE3"},
        {raw(R::kKeyDown, 28, kKeyModifierControl, 'z'), "+7A -7A"},
        {raw(R::kKeyUp, 28, kKeyModifierControl, 'z'), ""},
        {raw(R::kKeyDown, kHidBackspace, kKeyModifierControl), "+FF08 -FF08"},
        {raw(R::kFlagsChanged, kHidLeftControl, 0), "-FFE3"},
        // AltGr is no modifier here: its characters come as text.
        {raw(R::kFlagsChanged, kHidRightAlt, kKeyModifierAltGr), ""},
        {raw(R::kKeyDown, 20, kKeyModifierAltGr, 'q'), ""},
        {raw(R::kFlagsChanged, kHidLeftAlt, kKeyModifierAlternate), "+FFE9"},
        {raw(R::kFlagsChanged, kHidLeftGui, kKeyModifierAlternate | kKeyModifierCommand), "+FFEB"},
    };
    for (const auto& c : cases) {
        kh->handleHardwareKeyboardEvent(c.record);
        advance(0.02);
        EXPECT_EQ(cc->take(), c.wire) << "usage " << c.record.usage << " type " << c.record.type;
    }
    // Losing the focus lets go of what is held.
    kh->releaseHardwareModifiers();
    EXPECT_EQ(cc->take(), "-FFE9 -FFEB");
    // A key press that a key command takes is not sent here as well.
    R taken = raw(R::kKeyDown, kHidUp);
    taken.keyCommand = true;
    kh->handleHardwareKeyboardEvent(taken);
    EXPECT_EQ(cc->take(), "");
}

// The modifier bar, and what the server holds, follow the modifier keys' own presses and
// releases. The flags other keys carry do not count: a fast burst can leave a modifier's
// flag set on the keys after its release (the letter typed after a capital is not
// capitalised), and a key let go under an alert carries the modifiers pressed meanwhile,
// whose presses nothing heard.
TEST_F(KeyboardHandlerTest, ModifiersFollowTheModifierKeysNotTheFlagsOfOtherKeys) {
    make(record(1));
    tb->initModbarView();
    using R = HardwareKeyEventRecord;
    const uint32_t shift = kKeyModifierShift, ctrl = kKeyModifierControl;
    struct Step {
        R record;
        const char* typed;  // the text the key typed, after it (or null)
        const char* wire;
        int shiftOnBar;  // the bar's Shift afterwards
    } steps[] = {
        // "Np" typed fast: Shift's flag stays set on every key after its release.
        {raw(R::kFlagsChanged, kHidLeftShift, shift), nullptr, "+FFE1", ToolbarHandler::kLocked},
        {raw(R::kKeyDown, 17, shift, 'n'), "N", "+4E -4E", ToolbarHandler::kLocked},
        {raw(R::kFlagsChanged, kHidLeftShift, 0), nullptr, "-FFE1", ToolbarHandler::kOff},
        {raw(R::kKeyUp, 17, shift, 'n'), nullptr, "", ToolbarHandler::kOff},
        {raw(R::kKeyDown, 19, shift, 'p'), "p", "+70 -70", ToolbarHandler::kOff},
        {raw(R::kKeyUp, 19, shift, 'p'), nullptr, "", ToolbarHandler::kOff},
        {raw(R::kKeyDown, 44, shift, ' '), " ", "+20 -20", ToolbarHandler::kOff},
        // A key let go with Control's flag, Control's press unheard (an alert had the keys).
        {raw(R::kKeyUp, 6, ctrl | shift, 'c'), nullptr, "", ToolbarHandler::kOff},
        {raw(R::kFlagsChanged, kHidLeftControl, 0), nullptr, "", ToolbarHandler::kOff},
        // Both Shift keys down, then one let go: Shift stays down until the other is.
        {raw(R::kFlagsChanged, kHidLeftShift, shift), nullptr, "+FFE1", ToolbarHandler::kLocked},
        {raw(R::kFlagsChanged, kHidRightShift, shift), nullptr, "", ToolbarHandler::kLocked},
        {raw(R::kFlagsChanged, kHidLeftShift, 0), nullptr, "", ToolbarHandler::kLocked},
        {raw(R::kKeyDown, 4, shift, 'a'), "A", "+41 -41", ToolbarHandler::kLocked},
        {raw(R::kFlagsChanged, kHidRightShift, 0), nullptr, "-FFE1", ToolbarHandler::kOff},
    };
    int i = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        kh->handleHardwareKeyboardEvent(st.record);
        if (st.typed) kh->sendTypedText(st.typed);
        advance(0.02);
        EXPECT_EQ(cc->take(), st.wire);
        EXPECT_EQ(tb->getModifierForIndex(0), st.shiftOnBar);
        EXPECT_EQ(tb->getModifierForIndex(1), ToolbarHandler::kOff);
    }
}

}  // namespace
}  // namespace ql
