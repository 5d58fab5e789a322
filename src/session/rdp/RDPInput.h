// What the input side's records become in an RDP session: keyboard (scancode), Unicode,
// synchronize and mouse events of the RDP input PDUs. Plain data, so that the translation
// is the same whether the events then go to the library or to a test.
//
// Key records (QuenloKeyEvent):
//   - a character (`character` set) goes as a Unicode event of its UTF-16 code units;
//   - a layout scancode (mapping marker 43) goes as that scancode, whatever character the
//     record names beside it (so a full-width character never becomes a key of the table);
//   - an X keysym goes as the scancode of the key table; a keysym the table does not know
//     is dropped (it is never sent as a character).
// Caps Lock: after its key-up a synchronize event sets the server's lock to the state the
// session's Caps Lock presses have given it (a tap turns it on, the next tap off).
//
// Pointer records (_rfbPointerEventMsg): buttons 1-3 of RFB become RDP's left, middle and
// right buttons; a press or release carries the position, and a move to it goes first when
// the pointer was last somewhere else; buttons 4 and 5 are one wheel
// step up or down each time they go down, whatever other buttons are held. The previous
// button mask is the session's own and starts at 0.
//
// On the client thread InputPacer holds a button or wheel event for a moment when the
// pointer has only just come back to a place it left (below), for servers that would take
// it where their pointer was before.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "session/rfb/RfbTypes.h"

namespace ql::rdp {

// Flag values of MS-RDPBCGR's input events.
enum : uint16_t {
    kKbdFlagsExtended = 0x0100,
    kKbdFlagsDown = 0x4000,
    kKbdFlagsRelease = 0x8000,
    kSyncCapsLock = 0x0004,
    kPtrFlagsWheelNegative = 0x0100,
    kPtrFlagsWheel = 0x0200,
    kPtrFlagsMove = 0x0800,
    kPtrFlagsButton1 = 0x1000,  // left
    kPtrFlagsButton2 = 0x2000,  // right
    kPtrFlagsButton3 = 0x4000,  // middle
    kPtrFlagsDown = 0x8000,
};

struct InputEvent {
    // Pause: the Pause key's whole press (it has no scancode of its own).
    enum class Kind : uint8_t { Keyboard, Unicode, Synchronize, Mouse, Pause };
    Kind kind = Kind::Keyboard;
    uint16_t flags = 0;
    uint16_t code = 0;  // scancode or UTF-16 code unit
    uint16_t x = 0;
    uint16_t y = 0;

    static InputEvent keyboard(uint16_t flags, uint16_t code) { return {Kind::Keyboard, flags, code, 0, 0}; }
    static InputEvent unicode(uint16_t flags, uint16_t unit) { return {Kind::Unicode, flags, unit, 0, 0}; }
    static InputEvent synchronize(uint16_t flags) { return {Kind::Synchronize, flags, 0, 0, 0}; }
    static InputEvent mouse(uint16_t flags, uint16_t x, uint16_t y) { return {Kind::Mouse, flags, 0, x, y}; }
    bool operator==(const InputEvent&) const = default;
};

// The scancode of a keysym in the key table, or -1; an extended key adds
// kKbdFlagsExtended to `flags`.
int getKeyCode(uint32_t keysym, uint16_t& flags);

// The translation for one session (main thread).
class InputTranslator {
public:
    std::vector<InputEvent> keyEvent(const QuenloKeyEvent& e);
    std::vector<InputEvent> pointerEvent(const _rfbPointerEventMsg& e);
    // A new session: no button held, Caps Lock off.
    void reset();

    uint8_t previousButtonMask() const { return previousMask_; }
    bool capsLockOn() const { return capsLockOn_; }

private:
    void notePosition(uint16_t x, uint16_t y);

    uint8_t previousMask_ = 0;
    bool hasPosition_ = false;  // a pointer event has been sent, at lastX_, lastY_
    uint16_t lastX_ = 0, lastY_ = 0;
    bool capsLockOn_ = false;
};

// The order in which a session's events go to the server, and when (client thread).
//
// Some servers look where their pointer is only now and then, take a move to the place
// where they last saw it for no move at all, and press a button wherever their pointer is,
// whatever place the button event names (FreeRDP's X11 shadow server looks 16 times a
// second). Such a server loses a move only when the pointer comes back to a place it left
// less than kHold before (or to one where the server's pointer may have stayed because such
// a move was lost): the server may not have looked since, and still take that place for
// where its pointer is. A button or wheel event after such a move waits until kHold has
// passed since the pointer left the place, by when the server has looked, and goes after the
// move once more. That move starts no new wait: only a place where the server's pointer may
// have stayed until then counts from it. At the start of a session the place the server
// last saw is not known: any place may be it until kHold after the first move. Everything
// behind a waiting event waits as well, so the order stays, but no event waits more than
// kHold after it came. Moves never wait, nor does a button after a path of moves to new
// places, or where the pointer rests.
//
// Times are in seconds on a monotonic clock (real time: this is pacing, not a time-out).
class InputPacer {
public:
    static constexpr double kHold = 0.125;  // two of such a server's looks: one late look is met

    // An event that came at `now`.
    void push(const InputEvent& e, double now) { waiting_.push_back({e, now}); }
    // The events that go at `now`, in order; the others stay queued.
    std::vector<InputEvent> take(double now);
    // When the first queued event may go (minus infinity: at once); none when nothing is
    // queued.
    std::optional<double> nextAt() const;
    // Everything queued, at once (the session ends: a release held back still goes).
    std::vector<InputEvent> takeAll();

private:
    struct Waiting {
        InputEvent event;
        double came;
    };
    struct Place {
        uint16_t x = 0, y = 0;
        bool operator==(const Place&) const = default;
    };
    // A place the server may take for where its pointer is: one the pointer left at `at`,
    // or (`still`) one where the server's pointer may still be because a move from it may
    // have been lost.
    struct Seen {
        Place place;
        double at = 0;
        bool still = false;
    };
    // The most places remembered (the oldest go first); far more than a hand's moves in kHold.
    static constexpr size_t kMostSeen = 256;

    void moveTo(Place to, double now);
    void leave(Place from, double at, bool still);
    // The move to at_ went once more when the server had looked: the pointer is surely there.
    void settle(double now);
    double heldUntil(const Waiting& w) const;

    std::deque<Waiting> waiting_;
    bool placed_ = false;  // a move has gone, to at_
    Place at_;
    // The session's first move, and until when any place may be the one the server saw
    // before it.
    double anyPlaceFrom_ = 0;
    double anyPlaceUntil_ = 0;
    std::deque<Seen> seen_;
    // The move to at_ may have been lost; a move there once more from sureAt_ on is not.
    bool unsure_ = false;
    double sureAt_ = 0;
};

}  // namespace ql::rdp
