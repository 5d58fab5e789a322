// Key and pointer records as RDP input events: the key table, characters, layout
// scancodes, Caps Lock, and the buttons and wheel of the pointer; and when they go.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "platform/RunLoop.h"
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

// Records through the translator and the pacer, on a clock the test moves: what goes to
// the server, and when.
class Paced {
public:
    void pointer(uint8_t mask, uint16_t x, uint16_t y) { push(translator_.pointerEvent(rdp::pointer(mask, x, y))); }
    void key(uint32_t k, bool down) { push(translator_.keyEvent(keysym(k, down))); }
    // What goes at `seconds` after the start (the clock only moves forward).
    Events at(double seconds) {
        clock_.set(kStart + seconds);
        return pacer_.take(clock_.now());
    }
    // When the first held event goes, in seconds after the start (none: nothing is held).
    std::optional<double> nextAt() const {
        auto t = pacer_.nextAt();
        return t ? std::optional<double>(*t - kStart) : std::nullopt;
    }

private:
    void push(const Events& events) {
        for (const auto& e : events) pacer_.push(e);
    }
    static constexpr double kStart = 1000;
    ManualClock clock_{kStart};
    InputTranslator translator_;
    InputPacer pacer_;
};

constexpr double kHold = InputPacer::kHold;
const K move(uint16_t x, uint16_t y) { return K::mouse(kPtrFlagsMove, x, y); }

// A click at a new place right after the pointer came from elsewhere: the move goes at
// once, the button only once the server has surely seen where its pointer was before, after
// the move once more; what comes behind it waits and keeps its order. This is a burst of
// clicks, a wheel step and a drag, each at a new place, sent at one instant.
TEST(RDPInput, AButtonRightAfterAMoveWaitsUntilTheServerHasSeenThePointerGo) {
    Paced p;
    const std::pair<uint8_t, std::pair<uint16_t, uint16_t>> steps[] = {
        {0, {90, 40}},   {1, {100, 50}}, {0, {100, 50}},  // left click
        {4, {300, 200}}, {0, {300, 200}},                // right click
        {8, {10, 20}},   {8, {10, 20}},  {0, {10, 20}},   // a wheel step up
        {1, {400, 300}}, {1 | 16, {400, 300}}, {1, {400, 300}}, {0, {400, 300}},  // the wheel during a drag
    };
    for (const auto& [mask, at] : steps) p.pointer(mask, at.first, at.second);
    p.key(0xFF0D, true);  // Return, behind them all
    // The first move of a session is taken as it comes; the second may be lost.
    EXPECT_EQ(p.at(0), (Events{move(90, 40), move(100, 50)}));
    EXPECT_EQ(p.nextAt(), kHold);
    EXPECT_EQ(p.at(kHold * 0.99), Events{});
    EXPECT_EQ(p.at(kHold), (Events{move(100, 50), K::mouse(0x9000, 100, 50), K::mouse(0x1000, 100, 50),
                                   move(300, 200)}));
    // Each press counts from the move before it, the last one sent.
    EXPECT_EQ(p.nextAt(), 2 * kHold);
    EXPECT_EQ(p.at(2 * kHold), (Events{move(300, 200), K::mouse(0xA000, 300, 200), K::mouse(0x2000, 300, 200),
                                       move(10, 20)}));
    EXPECT_EQ(p.at(3 * kHold), (Events{move(10, 20), K::mouse(0x0278, 10, 20), move(10, 20), move(400, 300)}));
    EXPECT_EQ(p.at(4 * kHold), (Events{move(400, 300), K::mouse(0x9000, 400, 300), K::mouse(0x0388, 400, 300),
                                       K::mouse(0x1000, 400, 300), K::keyboard(kKbdFlagsDown, 0x1C)}));
    EXPECT_EQ(p.nextAt(), std::nullopt);
}

// What a person does most goes at once: a tap where the pointer rests or at a new place
// after a pause, a press after the first move of a session, a drag's moves, keys; the
// wheel where the pointer rests. Only the release at the end of a quick drag waits for
// the server to have seen the pointer's last place.
TEST(RDPInput, TapsMovesAndKeysGoAtOnce) {
    Paced p;
    // The first move of a session and a press there.
    p.pointer(0, 50, 60);
    p.pointer(1, 50, 60);
    EXPECT_EQ(p.at(0), (Events{move(50, 60), K::mouse(0x9000, 50, 60)}));
    // A drag: every move goes as it comes, one every 1/64 s.
    const double frame = 1.0 / 64;
    for (int i = 1; i <= 5; ++i) {
        p.pointer(1, uint16_t(50 + i), 60);
        EXPECT_EQ(p.at(frame * i), (Events{move(uint16_t(50 + i), 60)})) << i;
    }
    // Its release, soon after the last move, waits until kHold after the move before it.
    p.pointer(0, 55, 60);
    EXPECT_EQ(p.at(frame * 5.5), Events{});
    EXPECT_EQ(p.nextAt(), frame * 4 + kHold);
    EXPECT_EQ(p.at(frame * 4 + kHold), (Events{move(55, 60), K::mouse(0x1000, 55, 60)}));
    // A double tap where the pointer is.
    for (int i = 0; i < 2; ++i) {
        p.pointer(1, 55, 60);
        p.pointer(0, 55, 60);
        EXPECT_EQ(p.at(0.4 + i * 0.1), (Events{K::mouse(0x9000, 55, 60), K::mouse(0x1000, 55, 60)})) << i;
    }
    // A tap at a new place, a pause after the pointer last went anywhere.
    p.pointer(1, 700, 500);
    p.pointer(0, 700, 500);
    EXPECT_EQ(p.at(0.6 + kHold), (Events{move(700, 500), K::mouse(0x9000, 700, 500), K::mouse(0x1000, 700, 500)}));
    // The wheel where the pointer rests; keys.
    p.pointer(16, 700, 500);
    p.pointer(0, 700, 500);
    p.key(0x20, true);
    p.key(0x20, false);
    EXPECT_EQ(p.at(0.6 + kHold + 0.001), (Events{K::mouse(0x0388, 700, 500), K::keyboard(kKbdFlagsDown, 0x39),
                                                  K::keyboard(kKbdFlagsRelease, 0x39)}));
    EXPECT_EQ(p.nextAt(), std::nullopt);
}

// Moves that go on to the same place after the pointer came there quickly: one that comes
// when the server has surely seen the place before makes the pointer's place sure, and a
// later press needs no move of its own; one that comes earlier does not.
TEST(RDPInput, AMoveToTheSamePlaceLaterMakesThePlaceSure) {
    Paced p;
    p.pointer(0, 10, 10);
    p.pointer(0, 20, 20);
    EXPECT_EQ(p.at(0), (Events{move(10, 10), move(20, 20)}));
    p.pointer(0, 20, 20);
    EXPECT_EQ(p.at(kHold / 2), (Events{move(20, 20)}));
    p.pointer(1, 20, 20);
    EXPECT_EQ(p.at(kHold / 2), Events{});
    EXPECT_EQ(p.at(kHold), (Events{move(20, 20), K::mouse(0x9000, 20, 20)}));
    p.pointer(0, 20, 20);
    EXPECT_EQ(p.at(kHold), (Events{K::mouse(0x1000, 20, 20)}));

    Paced q;
    q.pointer(0, 10, 10);
    q.pointer(0, 20, 20);
    q.at(0);
    q.pointer(0, 20, 20);
    EXPECT_EQ(q.at(kHold), (Events{move(20, 20)}));
    q.pointer(1, 20, 20);
    EXPECT_EQ(q.at(kHold), (Events{K::mouse(0x9000, 20, 20)}));
}

}  // namespace
}  // namespace ql::rdp
