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
// pointer has only just come from another place (below), for servers that would take it
// where their pointer was before.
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
// second). A move that comes soon after the pointer went somewhere else can therefore be
// lost: the pointer went away and comes back before the server has looked. A button or
// wheel event at such a place waits until kHold has passed since the pointer went to the
// place before, by when the server has seen where its pointer really is, and goes after the
// move once more. Everything behind it waits as well, so the order stays. Moves never
// wait, nor does a button where the pointer has been for a while or that came there after
// a pause.
//
// Times are in seconds on a monotonic clock (real time: this is pacing, not a time-out).
class InputPacer {
public:
    static constexpr double kHold = 0.125;  // two of such a server's looks: one late look is met

    void push(const InputEvent& e) { waiting_.push_back(e); }
    // The events that go at `now`, in order; the others stay queued.
    std::vector<InputEvent> take(double now);
    // When the first queued event may go (minus infinity: at once); none when nothing is
    // queued.
    std::optional<double> nextAt() const;
    // Everything queued, at once (the session ends: a release held back still goes).
    std::vector<InputEvent> takeAll();

private:
    std::deque<InputEvent> waiting_;
    bool placed_ = false;  // a move has gone, to x_, y_
    uint16_t x_ = 0, y_ = 0;
    // The last time a move may have changed where the server's pointer is, and the last
    // time before the first move to x_, y_.
    double movedAt_ = 0;
    double movedBefore_ = 0;
    // The server's pointer is at x_, y_ for sure.
    bool settled_ = true;
};

}  // namespace ql::rdp
