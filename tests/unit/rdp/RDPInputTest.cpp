// Key and pointer records as RDP input events: the key table, characters, layout
// scancodes, Caps Lock, and the buttons and wheel of the pointer; and when they go.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <optional>
#include <ostream>

#include "platform/RunLoop.h"
#include "session/rdp/RDPInput.h"

namespace ql::rdp {

// Events as failures show them.
void PrintTo(const InputEvent& e, std::ostream* os) {
    static const char* const kinds[] = {"key", "unicode", "sync", "mouse", "pause"};
    *os << kinds[size_t(e.kind)] << " " << std::hex << "0x" << e.flags << " 0x" << e.code << std::dec;
    if (e.kind == InputEvent::Kind::Mouse) *os << " at " << e.x << "," << e.y;
}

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
// the server, and when. Records are made at the clock's time.
class Paced {
public:
    // Moves the clock to `seconds` (it only goes forward; the session starts at 0).
    void when(double seconds) { clock_.set(seconds); }
    double now() const { return clock_.now(); }
    void pointer(uint8_t mask, uint16_t x, uint16_t y) { push(translator_.pointerEvent(rdp::pointer(mask, x, y))); }
    void key(uint32_t k, bool down) { push(translator_.keyEvent(keysym(k, down))); }
    // What goes now; what goes at `seconds`.
    Events take() { return pacer_.take(now()); }
    Events at(double seconds) {
        when(seconds);
        return take();
    }
    // When the first held event goes (none: nothing is held).
    std::optional<double> nextAt() const { return pacer_.nextAt(); }
    // Every event made so far with the time it was made.
    const std::vector<std::pair<InputEvent, double>>& made() const { return made_; }

private:
    void push(const Events& events) {
        for (const auto& e : events) {
            pacer_.push(e, now());
            made_.emplace_back(e, now());
        }
    }
    ManualClock clock_{0};
    InputTranslator translator_;
    InputPacer pacer_;
    std::vector<std::pair<InputEvent, double>> made_;
};

constexpr double kHold = InputPacer::kHold;
const K move(uint16_t x, uint16_t y) { return K::mouse(kPtrFlagsMove, x, y); }
bool isMove(const InputEvent& e) { return e.kind == K::Kind::Mouse && (e.flags & kPtrFlagsMove); }

// Records made on a timeline, each at its time in seconds.
struct Made {
    double at;
    std::function<void(Paced&)> make;
};
// An event that went to the server: when it was made and when it went.
struct Went {
    InputEvent event;
    double made, sent;
};

// Plays a timeline as the client thread does: it asks the pacer at each record's time and
// whenever the pacer says a held event is due. Returns every event but the moves as it went,
// checking that each goes once and in the order it was made.
std::vector<Went> play(const std::vector<Made>& timeline) {
    Paced p;
    std::vector<Went> out;
    size_t made = 0, next = 0;
    auto wanted = [&] {
        while (made < p.made().size() && isMove(p.made()[made].first)) ++made;
        return made < p.made().size() ? &p.made()[made] : nullptr;
    };
    for (int turn = 0; turn < 100000; ++turn) {
        std::optional<double> t;
        if (next < timeline.size()) t = timeline[next].at;
        if (auto held = p.nextAt()) t = std::min(t.value_or(*held), *held);
        if (!t) break;
        p.when(std::max(*t, p.now()));
        while (next < timeline.size() && timeline[next].at <= p.now()) timeline[next++].make(p);
        for (const auto& e : p.take()) {
            if (isMove(e)) continue;
            auto w = wanted();
            if (!w || w->first != e) {
                ADD_FAILURE() << ::testing::PrintToString(e) << " went at " << p.now() << ", not the next event made";
                return out;
            }
            out.push_back({e, w->second, p.now()});
            ++made;
        }
    }
    EXPECT_EQ(wanted(), nullptr) << "events made never went";
    return out;
}

// A click, a right click or the end of a drag after a quick path of moves to new places:
// the server takes each of those moves, so nothing waits. (The paths are 6 moves 15 ms
// apart, from where the pointer rests.)
TEST(RDPInput, AClickAfterAPathOfMovesGoesAtOnce) {
    struct Case {
        const char* what;
        uint8_t button;  // the RFB button
        bool drag;       // pressed where the path starts, released at its end
        int dx, dy;      // each step of the path
        double clickAfter;
        uint16_t down, up;  // the RDP button's press and release
    } cases[] = {
        {"a left click 15 ms after a path to the right", 1, false, 12, 0, 0.015, 0x9000, 0x1000},
        {"a left click at once after a diagonal path of 1 px steps", 1, false, 1, 1, 0, 0x9000, 0x1000},
        {"a right click after a path up", 4, false, 0, -20, 0.015, 0xA000, 0x2000},
        {"the release of a quick drag", 1, true, -9, 4, 0.015, 0x9000, 0x1000},
    };
    for (const auto& c : cases) {
        Paced p;
        uint16_t x = 500, y = 400;
        p.when(0);
        p.pointer(0, x, y);  // where the pointer rests
        EXPECT_EQ(p.take(), Events{move(x, y)}) << c.what;
        p.when(1);
        if (c.drag) {
            p.pointer(c.button, x, y);
            EXPECT_EQ(p.take(), Events{K::mouse(c.down, x, y)}) << c.what;
        }
        for (int i = 1; i <= 6; ++i) {
            x = uint16_t(x + c.dx);
            y = uint16_t(y + c.dy);
            p.when(1 + 0.015 * i);
            p.pointer(c.drag ? c.button : 0, x, y);
            EXPECT_EQ(p.take(), Events{move(x, y)}) << c.what << ", move " << i;
        }
        p.when(p.now() + c.clickAfter);
        if (c.drag) {
            p.pointer(0, x, y);
            EXPECT_EQ(p.take(), Events{K::mouse(c.up, x, y)}) << c.what;
        } else {
            p.pointer(c.button, x, y);
            p.pointer(0, x, y);
            EXPECT_EQ(p.take(), (Events{K::mouse(c.down, x, y), K::mouse(c.up, x, y)})) << c.what;
        }
        EXPECT_EQ(p.nextAt(), std::nullopt) << c.what;
    }
}

// A press or a wheel step where the pointer has come back to a place it left less than a
// hold before (a server that looks now and then may not have seen it leave, and drop the
// move back): it waits until a hold after the pointer left the place, and goes after the
// move there once more. Where the pointer comes back later, or to places new to it, nothing
// waits.
TEST(RDPInput, APressWhereThePointerCameBackWithinAHoldWaitsUntilTheServerSawItLeave) {
    const uint16_t ax = 100, ay = 50;  // where the pointer rests, from 0 on
    struct Step {
        double at;
        uint16_t x, y;
    };
    struct Case {
        const char* what;
        std::vector<Step> moves;  // from 1 s on; the last one is where the press comes
        uint8_t mask;             // 1: a left click, 8: a wheel step up
        std::optional<double> until;  // when the press goes (none: at once)
    };
    const Case cases[] = {
        {"away and back within 40 ms", {{1.0, 200, 50}, {1.04, ax, ay}}, 1, 1.0 + kHold},
        {"back where a path began", {{1.0, 110, 50}, {1.03, 120, 60}, {1.06, 110, 60}, {1.09, ax, ay}}, 1, 1.0 + kHold},
        {"back to a place passed on the way", {{1.0, 300, 50}, {1.03, 300, 90}, {1.06, 300, 50}}, 1, 1.03 + kHold},
        {"a wheel step away and back", {{1.0, 101, 50}, {1.02, ax, ay}}, 8, 1.0 + kHold},
        {"back after a hold", {{1.0, 200, 50}, {1.0 + kHold + 0.005, ax, ay}}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        Paced p;
        p.when(0);
        p.pointer(0, ax, ay);
        EXPECT_EQ(p.take(), Events{move(ax, ay)}) << c.what;
        for (const auto& m : c.moves) {
            p.when(m.at);
            p.pointer(0, m.x, m.y);
            EXPECT_EQ(p.take(), Events{move(m.x, m.y)}) << c.what << " at " << m.at;
        }
        const uint16_t x = c.moves.back().x, y = c.moves.back().y;
        p.pointer(c.mask, x, y);
        p.pointer(c.mask, x, y);
        p.pointer(0, x, y);
        const Events press = c.mask == 1 ? Events{K::mouse(0x9000, x, y), move(x, y), K::mouse(0x1000, x, y)}
                                         : Events{K::mouse(0x0278, x, y), move(x, y)};
        if (!c.until) {
            EXPECT_EQ(p.take(), press) << c.what;
            continue;
        }
        EXPECT_EQ(p.take(), Events{}) << c.what;
        EXPECT_EQ(p.nextAt(), c.until) << c.what;
        EXPECT_EQ(p.at(*c.until - 0.001), Events{}) << c.what;
        Events want{move(x, y)};
        want.insert(want.end(), press.begin(), press.end());
        EXPECT_EQ(p.at(*c.until), want) << c.what;
        EXPECT_EQ(p.nextAt(), std::nullopt) << c.what;
    }
}

// At the start of a session the place the server saw its pointer last is not known: a
// press after the pointer went on from its first place waits until a hold after that first
// move, by when the server has seen the pointer somewhere of this session's.
TEST(RDPInput, APressRightAfterTheSessionsFirstMovesWaitsForTheServerToLook) {
    Paced p;
    p.pointer(0, 90, 40);
    p.pointer(0, 100, 50);
    p.pointer(1, 100, 50);
    p.pointer(0, 100, 50);
    p.key(0xFF0D, true);  // Return, behind them
    EXPECT_EQ(p.at(0), (Events{move(90, 40), move(100, 50)}));
    EXPECT_EQ(p.nextAt(), kHold);
    EXPECT_EQ(p.at(kHold), (Events{move(100, 50), K::mouse(0x9000, 100, 50), K::mouse(0x1000, 100, 50),
                                   K::keyboard(kKbdFlagsDown, 0x1C)}));
    // From then on a click after a quick move to a new place goes at once.
    p.when(kHold + 0.01);
    p.pointer(0, 300, 200);
    p.pointer(4, 300, 200);
    p.pointer(0, 300, 200);
    EXPECT_EQ(p.take(), (Events{move(300, 200), K::mouse(0xA000, 300, 200), K::mouse(0x2000, 300, 200)}));
    EXPECT_EQ(p.nextAt(), std::nullopt);
}

// The move that goes again before a held press changes no place of the pointer: a click at
// a new place, a wheel step and keys straight after it go at once.
TEST(RDPInput, TheMoveSentAgainStartsNoNewHold) {
    Paced p;
    p.when(0);
    p.pointer(0, 100, 100);
    p.take();
    p.when(1);
    p.pointer(0, 200, 100);
    EXPECT_EQ(p.take(), Events{move(200, 100)});
    p.when(1.04);
    p.pointer(1, 100, 100);
    p.pointer(0, 100, 100);
    EXPECT_EQ(p.take(), Events{move(100, 100)});
    EXPECT_EQ(p.at(1 + kHold),
              (Events{move(100, 100), K::mouse(0x9000, 100, 100), K::mouse(0x1000, 100, 100)}));
    p.when(1 + kHold + 0.01);
    p.pointer(0, 300, 150);
    p.pointer(1, 300, 150);
    p.pointer(0, 300, 150);
    EXPECT_EQ(p.take(), (Events{move(300, 150), K::mouse(0x9000, 300, 150), K::mouse(0x1000, 300, 150)}));
    p.when(1 + kHold + 0.03);
    p.pointer(8, 300, 150);
    p.pointer(8, 300, 150);
    p.pointer(0, 300, 150);
    p.key(0x20, true);
    p.key(0x20, false);
    EXPECT_EQ(p.take(), (Events{K::mouse(0x0278, 300, 150), move(300, 150), K::keyboard(kKbdFlagsDown, 0x39),
                                K::keyboard(kKbdFlagsRelease, 0x39)}));
    EXPECT_EQ(p.nextAt(), std::nullopt);
}

// However the hand goes, no event waits more than one hold after it was made: holds never
// add up, and keys behind a held press wait no longer than it. Each row is a run of 40
// wheel steps or taps, with the pointer resting where it starts before.
TEST(RDPInput, NoEventWaitsMoreThanOneHold) {
    auto wheelSteps = [](auto place) {
        std::vector<Made> t{{0, [](Paced& p) { p.pointer(0, 300, 200); }}};
        for (int i = 0; i < 40; ++i) {
            t.push_back({1 + 0.05 * i, [i, place](Paced& p) {
                             auto [x, y] = place(i);
                             p.pointer(8, x, y);  // as the touch layer sends a step
                             p.pointer(8, x, y);
                             p.pointer(0, x, y);
                         }});
        }
        return t;
    };
    auto taps = [](auto place, bool keys) {
        std::vector<Made> t{{0, [](Paced& p) { p.pointer(0, 100, 100); }}};
        for (int i = 0; i < 40; ++i) {
            t.push_back({1 + 0.08 * i, [i, place](Paced& p) {
                             auto [x, y] = place(i);
                             p.pointer(1, x, y);
                             p.pointer(0, x, y);
                         }});
            if (keys) {
                t.push_back({1 + 0.08 * i + 0.01, [](Paced& p) {
                                 p.key(0x20, true);
                                 p.key(0x20, false);
                             }});
            }
        }
        return t;
    };
    using P = std::pair<uint16_t, uint16_t>;
    struct Row {
        const char* what;
        std::vector<Made> timeline;
        size_t events;  // that are not moves
    };
    const Row rows[] = {
        {"wheel steps every 50 ms, 1 px further each", wheelSteps([](int i) { return P(300 + i, 200); }), 40},
        {"wheel steps every 50 ms, 1 px to and fro", wheelSteps([](int i) { return P(300 + i % 2, 200); }), 40},
        {"taps at new places every 80 ms", taps([](int i) { return P(100 + 23 * i, 100 + 17 * (i % 11)); }, false), 80},
        {"taps to and fro between two places every 80 ms", taps([](int i) { return P(100 + 40 * (i % 2), 100); }, false),
         80},
        {"taps to and fro, each with a key after it", taps([](int i) { return P(100 + 40 * (i % 2), 100); }, true), 160},
    };
    for (const auto& [what, timeline, events] : rows) {
        const auto went = play(timeline);
        EXPECT_EQ(went.size(), events) << what;
        const Went* worst = nullptr;
        for (const auto& w : went)
            if (!worst || w.sent - w.made > worst->sent - worst->made) worst = &w;
        ASSERT_NE(worst, nullptr) << what;
        EXPECT_LE(worst->sent - worst->made, kHold + 1e-9)
            << what << ": made at " << worst->made << " s, went at " << worst->sent << " s";
    }
}

// What a person does most goes at once: a tap where the pointer rests, a double tap, a tap
// at a new place after a pause, a drag's moves, keys; the wheel where the pointer rests.
TEST(RDPInput, TapsMovesAndKeysGoAtOnce) {
    Paced p;
    p.pointer(0, 50, 60);
    EXPECT_EQ(p.at(0), Events{move(50, 60)});
    // A press where the pointer rests, and a drag: every move goes as it comes, one every
    // 1/64 s.
    p.when(0.5);
    p.pointer(1, 50, 60);
    EXPECT_EQ(p.take(), Events{K::mouse(0x9000, 50, 60)});
    const double frame = 1.0 / 64;
    for (int i = 1; i <= 5; ++i) {
        p.when(0.5 + frame * i);
        p.pointer(1, uint16_t(50 + i), 60);
        EXPECT_EQ(p.take(), (Events{move(uint16_t(50 + i), 60)})) << i;
    }
    p.pointer(0, 55, 60);
    EXPECT_EQ(p.take(), Events{K::mouse(0x1000, 55, 60)});
    // A double tap where the pointer is.
    for (int i = 0; i < 2; ++i) {
        p.when(0.7 + i * 0.1);
        p.pointer(1, 55, 60);
        p.pointer(0, 55, 60);
        EXPECT_EQ(p.take(), (Events{K::mouse(0x9000, 55, 60), K::mouse(0x1000, 55, 60)})) << i;
    }
    // A tap at a new place after a pause.
    p.when(1.2);
    p.pointer(1, 700, 500);
    p.pointer(0, 700, 500);
    EXPECT_EQ(p.take(), (Events{move(700, 500), K::mouse(0x9000, 700, 500), K::mouse(0x1000, 700, 500)}));
    // The wheel where the pointer rests; keys.
    p.when(1.21);
    p.pointer(16, 700, 500);
    p.pointer(0, 700, 500);
    p.key(0x20, true);
    p.key(0x20, false);
    EXPECT_EQ(p.take(), (Events{K::mouse(0x0388, 700, 500), K::keyboard(kKbdFlagsDown, 0x39),
                                K::keyboard(kKbdFlagsRelease, 0x39)}));
    EXPECT_EQ(p.nextAt(), std::nullopt);
}

// Moves that go on to the same place after the pointer came there: one that comes when the
// server has surely looked since makes the pointer's place sure, and a later press needs no
// move of its own; one that comes earlier does not.
TEST(RDPInput, AMoveToTheSamePlaceLaterMakesThePlaceSure) {
    Paced p;
    p.pointer(0, 10, 10);
    p.pointer(0, 20, 20);
    EXPECT_EQ(p.at(0), (Events{move(10, 10), move(20, 20)}));
    p.when(kHold / 2);
    p.pointer(0, 20, 20);
    EXPECT_EQ(p.take(), (Events{move(20, 20)}));
    p.pointer(1, 20, 20);
    EXPECT_EQ(p.take(), Events{});
    EXPECT_EQ(p.at(kHold), (Events{move(20, 20), K::mouse(0x9000, 20, 20)}));
    p.pointer(0, 20, 20);
    EXPECT_EQ(p.take(), (Events{K::mouse(0x1000, 20, 20)}));

    Paced q;
    q.pointer(0, 10, 10);
    q.pointer(0, 20, 20);
    q.at(0);
    q.when(kHold);
    q.pointer(0, 20, 20);
    EXPECT_EQ(q.take(), (Events{move(20, 20)}));
    q.pointer(1, 20, 20);
    EXPECT_EQ(q.take(), (Events{K::mouse(0x9000, 20, 20)}));
}

}  // namespace
}  // namespace ql::rdp
