// Key and pointer records as RDP input events: the key table, characters, layout
// scancodes, Caps Lock, and the buttons and wheel of the pointer.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "session/rdp/RDPInput.h"

namespace ql::rdp {
namespace {

using Events = std::vector<InputEvent>;
using K = InputEvent;

QuenloKeyEvent keysym(uint32_t k, bool down) {
    QuenloKeyEvent e;
    e.key = k;
    e.down = down;
    return e;
}
QuenloKeyEvent character(char32_t c, bool down) {
    QuenloKeyEvent e = keysym(uint32_t(c), down);
    e.character = 1;
    return e;
}
QuenloKeyEvent layoutScancode(char32_t c, uint16_t scancode, bool down) {
    QuenloKeyEvent e = keysym(uint32_t(c), down);
    e.mappingMarker = QuenloKeyEvent::kMappedScancode;
    e.scancode = scancode;
    return e;
}
_rfbPointerEventMsg pointer(uint8_t mask, uint16_t x, uint16_t y) {
    _rfbPointerEventMsg m;
    m.buttonMask = mask;
    m.x = htons(x);
    m.y = htons(y);
    return m;
}

TEST(RDPInput, KeysOfTheTableGoAsScancodesWithTheirExtendedFlag) {
    struct Case {
        const char* what;
        uint32_t keysym;
        uint16_t code;
        bool extended;
    } cases[] = {
        {"Delete", 0xFFFF, 0x53, true},      {"Return", 0xFF0D, 0x1C, false},   {"Escape", 0xFF1B, 0x01, false},
        {"Up", 0xFF52, 0x48, true},          {"F11", 0xFFC8, 0x57, false},      {"F12", 0xFFC9, 0x58, false},
        {"Super left", 0xFFEB, 0x5B, true},  {"space", 0x20, 0x39, false},      {"Alt left", 0xFFE9, 0x38, false},
        // The right Alt key and the layouts' "opt" are AltGr: Alt's scancode, extended.
        {"Alt right", 0xFFEA, 0x38, true},   {"Meta left (opt)", 0xFFE7, 0x38, true},
        {"Print", 0xFF61, 0x37, true},       {"Menu", 0xFF67, 0x5D, true},      {"Volume up", 0x1008FF13, 0x30, true},
    };
    for (const auto& c : cases) {
        InputTranslator t;
        uint16_t ext = c.extended ? kKbdFlagsExtended : 0;
        EXPECT_EQ(t.keyEvent(keysym(c.keysym, true)), (Events{K::keyboard(kKbdFlagsDown | ext, c.code)})) << c.what;
        EXPECT_EQ(t.keyEvent(keysym(c.keysym, false)), (Events{K::keyboard(kKbdFlagsRelease | ext, c.code)})) << c.what;
    }
}

TEST(RDPInput, CharactersGoAsUnicodeAndNeverCollideWithKeys) {
    InputTranslator t;
    // é as a character: one Unicode event down, one up.
    EXPECT_EQ(t.keyEvent(character(U'é', true)), (Events{K::unicode(kKbdFlagsDown, 0xE9)}));
    EXPECT_EQ(t.keyEvent(character(U'é', false)), (Events{K::unicode(kKbdFlagsRelease, 0xE9)}));
    // Full-width characters whose code points equal keysyms of the table (U+FF08 is
    // BackSpace's keysym, U+FF0D Return's, U+FF50 Home's) stay characters.
    for (char32_t c : {U'（', U'－', U'ｐ', U'ｓ'})
        EXPECT_EQ(t.keyEvent(character(c, true)), (Events{K::unicode(kKbdFlagsDown, uint16_t(c))})) << uint32_t(c);
    // A CJK character, and one outside the basic plane as its surrogate pair.
    EXPECT_EQ(t.keyEvent(character(U'中', true)), (Events{K::unicode(kKbdFlagsDown, 0x4E2D)}));
    EXPECT_EQ(t.keyEvent(character(U'😀', false)),
              (Events{K::unicode(kKbdFlagsRelease, 0xD83D), K::unicode(kKbdFlagsRelease, 0xDE00)}));
    // No code point: nothing.
    EXPECT_TRUE(t.keyEvent(character(0xD800, true)).empty());
    EXPECT_TRUE(t.keyEvent(character(0x110000, true)).empty());
}

TEST(RDPInput, UnknownKeysymsAreDroppedNotTypedAsCharacters) {
    InputTranslator t;
    // Keysyms the table does not hold (a letter's keysym without a layout, Hyper,
    // 0x01000000 + a code point) send nothing.
    for (uint32_t k : {0x61u, 0xFFEDu, 0x010020ACu, 0xFF08u + 0x1000000u})
        EXPECT_TRUE(t.keyEvent(keysym(k, true)).empty()) << std::hex << k;
}

TEST(RDPInput, LayoutScancodesGoAsTheyAreWhateverCharacterTheyType) {
    InputTranslator t;
    // é on a French layout (the "2" key) and a full-width bracket a layout maps: the
    // record's scancode, not a key of the table that the character's value would hit.
    EXPECT_EQ(t.keyEvent(layoutScancode(U'é', 0x03, true)), (Events{K::keyboard(kKbdFlagsDown, 0x03)}));
    EXPECT_EQ(t.keyEvent(layoutScancode(U'（', 0x09, false)), (Events{K::keyboard(kKbdFlagsRelease, 0x09)}));
    // Bit 8 marks an extended key; nothing for scancode 0, 0x100 or beyond 0x1FF, nor for a
    // scancode without the marker.
    EXPECT_EQ(t.keyEvent(layoutScancode(U'/', 0x135, true)), (Events{K::keyboard(kKbdFlagsDown | kKbdFlagsExtended, 0x35)}));
    EXPECT_TRUE(t.keyEvent(layoutScancode(U'a', 0, true)).empty());
    EXPECT_TRUE(t.keyEvent(layoutScancode(U'a', 0x100, true)).empty());
    EXPECT_TRUE(t.keyEvent(layoutScancode(U'a', 0x200, true)).empty());
    QuenloKeyEvent stray = keysym(0xFF0D, true);
    stray.scancode = 0x1C;
    EXPECT_TRUE(t.keyEvent(stray).empty());
}

TEST(RDPInput, CapsLockIsSynchronisedAfterItsKeyUp) {
    InputTranslator t;
    // A tap turns it on: the server is told so after the key-up.
    EXPECT_EQ(t.keyEvent(keysym(0xFFE5, true)), (Events{K::keyboard(kKbdFlagsDown, 0x3A)}));
    EXPECT_EQ(t.keyEvent(keysym(0xFFE5, false)), (Events{K::keyboard(kKbdFlagsRelease, 0x3A), K::synchronize(kSyncCapsLock)}));
    EXPECT_TRUE(t.capsLockOn());
    // The next tap turns it off.
    t.keyEvent(keysym(0xFFE5, true));
    EXPECT_EQ(t.keyEvent(keysym(0xFFE5, false)), (Events{K::keyboard(kKbdFlagsRelease, 0x3A), K::synchronize(0)}));
    // A new session starts with it off.
    t.keyEvent(keysym(0xFFE5, true));
    t.reset();
    EXPECT_FALSE(t.capsLockOn());
}

TEST(RDPInput, PauseGoesAsTheLibrarysWholeSequenceOnce) {
    InputTranslator t;
    EXPECT_EQ(t.keyEvent(keysym(0xFF13, true)), (Events{{InputEvent::Kind::Pause, 0, 0, 0, 0}}));
    EXPECT_TRUE(t.keyEvent(keysym(0xFF13, false)).empty());
}

TEST(RDPInput, ButtonsCarryThePositionAndTheMaskIsTheSessionsOwn) {
    InputTranslator t;
    EXPECT_EQ(t.previousButtonMask(), 0);
    // Moves while nothing is held, then a left click at (100, 50).
    EXPECT_EQ(t.pointerEvent(pointer(0, 90, 40)), (Events{K::mouse(kPtrFlagsMove, 90, 40)}));
    EXPECT_EQ(t.pointerEvent(pointer(0, 100, 50)), (Events{K::mouse(kPtrFlagsMove, 100, 50)}));
    EXPECT_EQ(t.pointerEvent(pointer(1, 100, 50)), (Events{K::mouse(0x9000, 100, 50)}));
    EXPECT_EQ(t.pointerEvent(pointer(1, 101, 51)), (Events{K::mouse(kPtrFlagsMove, 101, 51)}));
    EXPECT_EQ(t.pointerEvent(pointer(0, 101, 51)), (Events{K::mouse(0x1000, 101, 51)}));
    // Left and right together from nothing: one event, after a move there; RFB's middle
    // button is RDP's third, its right button RDP's second.
    EXPECT_EQ(t.pointerEvent(pointer(5, 7, 8)), (Events{K::mouse(kPtrFlagsMove, 7, 8), K::mouse(0xB000, 7, 8)}));
    EXPECT_EQ(t.pointerEvent(pointer(2, 7, 8)), (Events{K::mouse(0x3000, 7, 8), K::mouse(0xC000, 7, 8)}));
    // A new session forgets what the last one held: its first record is compared with 0.
    t.reset();
    EXPECT_EQ(t.pointerEvent(pointer(0, 1, 2)), (Events{K::mouse(kPtrFlagsMove, 1, 2)}));
    // A button somewhere else than the last move: the pointer goes there first.
    EXPECT_EQ(t.pointerEvent(pointer(1, 5, 6)), (Events{K::mouse(kPtrFlagsMove, 5, 6), K::mouse(0x9000, 5, 6)}));
    EXPECT_EQ(t.pointerEvent(pointer(0, 5, 6)), (Events{K::mouse(0x1000, 5, 6)}));
    InputTranslator other;
    EXPECT_EQ(other.pointerEvent(pointer(0, 3, 4)), (Events{K::mouse(kPtrFlagsMove, 3, 4)}));
}

TEST(RDPInput, WheelStepsWhateverButtonsAreHeld) {
    InputTranslator t;
    // A scroll-up step as the touch layer sends it (mask 8, 8 again, then 0): one wheel
    // event up, one move, nothing for the release.
    EXPECT_EQ(t.pointerEvent(pointer(0, 10, 10)), (Events{K::mouse(kPtrFlagsMove, 10, 10)}));
    EXPECT_EQ(t.pointerEvent(pointer(8, 10, 10)), (Events{K::mouse(0x0278, 10, 10)}));
    EXPECT_EQ(t.pointerEvent(pointer(8, 10, 10)), (Events{K::mouse(kPtrFlagsMove, 10, 10)}));
    EXPECT_TRUE(t.pointerEvent(pointer(0, 10, 10)).empty());
    // Down (button 5).
    EXPECT_EQ(t.pointerEvent(pointer(16, 10, 10)), (Events{K::mouse(0x0388, 10, 10)}));
    t.pointerEvent(pointer(0, 10, 10));
    // While the left button is held (a drag), the wheel still steps.
    EXPECT_EQ(t.pointerEvent(pointer(1, 20, 20)), (Events{K::mouse(kPtrFlagsMove, 20, 20), K::mouse(0x9000, 20, 20)}));
    EXPECT_EQ(t.pointerEvent(pointer(1 | 8, 20, 20)), (Events{K::mouse(0x0278, 20, 20)}));
    EXPECT_TRUE(t.pointerEvent(pointer(1, 20, 20)).empty());
    EXPECT_EQ(t.pointerEvent(pointer(1 | 16, 20, 20)), (Events{K::mouse(0x0388, 20, 20)}));
    EXPECT_EQ(t.pointerEvent(pointer(0, 20, 20)), (Events{K::mouse(0x1000, 20, 20)}));
    // The horizontal buttons (6, 7) send nothing.
    EXPECT_TRUE(t.pointerEvent(pointer(32, 20, 20)).empty());
    EXPECT_TRUE(t.pointerEvent(pointer(64, 20, 20)).empty());
}

}  // namespace
}  // namespace ql::rdp
