#include "session/rdp/RDPInput.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

namespace ql::rdp {

namespace {

struct KeyRow {
    uint32_t keysym;
    uint16_t scancode;
    bool extended;
};

// PC set-1 scancodes of the keys the input side sends as X keysyms.
constexpr KeyRow kKeyTable[] = {
    {0xFFEB, 0x5B, true},   // Super (Windows) left
    {0xFF08, 0x0E, false},  // BackSpace
    {0xFF0D, 0x1C, false},  // Return
    {0xFF63, 0x52, true},   // Insert
    {0xFFFF, 0x53, true},   // Delete
    {0xFF50, 0x47, true},   // Home
    {0xFF57, 0x4F, true},   // End
    {0xFF55, 0x49, true},   // Page Up
    {0xFF56, 0x51, true},   // Page Down
    {0xFF52, 0x48, true},   // Up
    {0xFF54, 0x50, true},   // Down
    {0xFF51, 0x4B, true},   // Left
    {0xFF53, 0x4D, true},   // Right
    {0x0020, 0x39, false},  // space
    {0xFF1B, 0x01, false},  // Escape
    {0xFF09, 0x0F, false},  // Tab
    {0xFFBE, 0x3B, false},  // F1
    {0xFFBF, 0x3C, false},  // F2
    {0xFFC0, 0x3D, false},  // F3
    {0xFFC1, 0x3E, false},  // F4
    {0xFFC2, 0x3F, false},  // F5
    {0xFFC3, 0x40, false},  // F6
    {0xFFC4, 0x41, false},  // F7
    {0xFFC5, 0x42, false},  // F8
    {0xFFC6, 0x43, false},  // F9
    {0xFFC7, 0x44, false},  // F10
    {0xFFC8, 0x57, false},  // F11
    {0xFFC9, 0x58, false},  // F12
    {0xFFE1, 0x2A, false},  // Shift left
    {0xFFE2, 0x36, false},  // Shift right
    {0xFFE3, 0x1D, false},  // Control left
    {0xFFE5, 0x3A, false},  // Caps Lock
    {0xFFE9, 0x38, false},  // Alt left
    // The right Alt key is AltGr, which selects the third characters of a layout; the
    // layout tables' "opt" modifier arrives as Meta_L and means the same key.
    {0xFFEA, 0x38, true},   // Alt right (AltGr)
    {0xFFE7, 0x38, true},   // Meta left: the layouts' AltGr
    // Desktop keys the keyboard sends besides the table above.
    {0xFF61, 0x37, true},   // Print
    {0xFF14, 0x46, false},  // Scroll Lock
    {0xFF67, 0x5D, true},   // Menu
    // Media keys (X's XF86 keysyms).
    {0x1008FF12, 0x20, true},  // Mute
    {0x1008FF11, 0x2E, true},  // Volume down
    {0x1008FF13, 0x30, true},  // Volume up
    {0x1008FF17, 0x19, true},  // Next track
    {0x1008FF16, 0x10, true},  // Previous track
    {0x1008FF15, 0x24, true},  // Stop
    {0x1008FF14, 0x22, true},  // Play / pause
};

constexpr uint32_t kCapsLock = 0xFFE5;
constexpr uint32_t kPause = 0xFF13;

// One or two UTF-16 code units of a code point; none for a surrogate or a value past
// U+10FFFF.
std::vector<uint16_t> utf16Units(uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return {};
    if (cp < 0x10000) return {uint16_t(cp)};
    if (cp > 0x10FFFF) return {};
    cp -= 0x10000;
    return {uint16_t(0xD800 + (cp >> 10)), uint16_t(0xDC00 + (cp & 0x3FF))};
}

uint16_t buttonFlags(uint8_t bits) {
    uint16_t f = 0;
    if (bits & 1) f |= kPtrFlagsButton1;
    if (bits & 2) f |= kPtrFlagsButton3;
    if (bits & 4) f |= kPtrFlagsButton2;
    return f;
}

}  // namespace

int getKeyCode(uint32_t keysym, uint16_t& flags) {
    for (const KeyRow& row : kKeyTable) {
        if (row.keysym != keysym) continue;
        if (row.extended) flags |= kKbdFlagsExtended;
        return row.scancode;
    }
    return -1;
}

std::vector<InputEvent> InputTranslator::keyEvent(const QuenloKeyEvent& e) {
    const uint16_t flags = e.down ? kKbdFlagsDown : kKbdFlagsRelease;
    std::vector<InputEvent> out;
    if (e.character) {
        for (uint16_t unit : utf16Units(e.key)) out.push_back(InputEvent::unicode(flags, unit));
        return out;
    }
    if (e.mappingMarker == QuenloKeyEvent::kMappedScancode) {
        // A layout scancode (bit 8 marks an extended key).
        uint16_t code = e.scancode & 0xFF;
        if (code == 0 || e.scancode > 0x1FF) return out;
        out.push_back(InputEvent::keyboard(uint16_t(flags | ((e.scancode & 0x100) ? kKbdFlagsExtended : 0)), code));
        return out;
    }
    if (e.mappingMarker != 0 || e.scancode != 0) return out;
    if (e.key == kPause) {
        // Pause has no scancode of its own: the library sends its whole sequence.
        if (e.down) out.push_back({InputEvent::Kind::Pause, 0, 0, 0, 0});
        return out;
    }
    uint16_t keyFlags = flags;
    int code = getKeyCode(e.key, keyFlags);
    if (code < 0) return out;
    out.push_back(InputEvent::keyboard(keyFlags, uint16_t(code)));
    if (e.key == kCapsLock) {
        if (e.down) {
            capsLockOn_ = !capsLockOn_;
        } else {
            // The server may have its own idea of the lock after the key (some toggle on
            // the press, some on a synchronize only): it now gets ours.
            out.push_back(InputEvent::synchronize(capsLockOn_ ? kSyncCapsLock : 0));
        }
    }
    return out;
}

std::vector<InputEvent> InputTranslator::pointerEvent(const _rfbPointerEventMsg& e) {
    const uint16_t x = ntohs(e.x), y = ntohs(e.y);
    const uint8_t m = e.buttonMask, p = previousMask_;
    std::vector<InputEvent> out;
    out.reserve(5);  // at most a move, a release, a press and two wheel steps
    if (m == p) {
        out.push_back(InputEvent::mouse(kPtrFlagsMove, x, y));
        notePosition(x, y);
        return out;
    }
    const uint8_t released = p & ~m, pressed = m & ~p;
    // Some servers (X servers among them) press a button where the pointer last moved,
    // not where the button event says: the pointer goes there first.
    if (((released | pressed) & 0x1F) && (!hasPosition_ || x != lastX_ || y != lastY_))
        out.push_back(InputEvent::mouse(kPtrFlagsMove, x, y));
    if (released & 7) out.push_back(InputEvent::mouse(buttonFlags(released), x, y));
    if (pressed & 7) out.push_back(InputEvent::mouse(uint16_t(buttonFlags(pressed) | kPtrFlagsDown), x, y));
    // A wheel step for each wheel button that goes down (rotation 120, the 9-bit
    // two's complement -120 = 0x88 downwards).
    if (pressed & 8) out.push_back(InputEvent::mouse(kPtrFlagsWheel | 0x78, x, y));
    if (pressed & 16) out.push_back(InputEvent::mouse(kPtrFlagsWheel | kPtrFlagsWheelNegative | 0x88, x, y));
    previousMask_ = m;
    if (!out.empty()) notePosition(x, y);
    return out;
}

void InputTranslator::notePosition(uint16_t x, uint16_t y) {
    hasPosition_ = true;
    lastX_ = x;
    lastY_ = y;
}

std::vector<InputEvent> InputPacer::take(double now) {
    std::vector<InputEvent> out;
    while (!waiting_.empty()) {
        const Waiting w = waiting_.front();
        const InputEvent& e = w.event;
        if (e.kind == InputEvent::Kind::Mouse && (e.flags & kPtrFlagsMove)) {
            const Place to{e.x, e.y};
            if (!placed_ || to != at_) {
                moveTo(to, now);
            } else if (unsure_ && now >= sureAt_) {
                // The same place again once the server has looked: it takes this one.
                settle(now);
            }
        } else if (e.kind == InputEvent::Kind::Mouse && unsure_) {
            // A button or wheel event where the server's pointer may not be.
            if (now < heldUntil(w)) break;
            out.push_back(InputEvent::mouse(kPtrFlagsMove, at_.x, at_.y));
            // (Let go early so that nothing waits longer than kHold, the move may still
            // be lost: what follows at this place waits for its own time.)
            if (now >= sureAt_) settle(now);
        }
        out.push_back(e);
        waiting_.pop_front();
    }
    return out;
}

void InputPacer::moveTo(Place to, double now) {
    std::erase_if(seen_, [now](const Seen& s) { return !s.still && now - s.at >= kHold; });
    if (!placed_) {
        // The first move of a session goes where the server may have seen its pointer last
        // or not: either way the pointer is there.
        placed_ = true;
        at_ = to;
        anyPlaceFrom_ = now;
        anyPlaceUntil_ = now + kHold;
        return;
    }
    // When the pointer left `to` last, if the server may not have looked since.
    std::optional<double> left;
    if (now < anyPlaceUntil_) left = anyPlaceFrom_;
    for (const Seen& s : seen_)
        if (s.place == to) left = std::max(left.value_or(s.at), s.at);
    std::erase_if(seen_, [to](const Seen& s) { return s.place == to; });
    if (left) {
        // The server may drop this move: its pointer then stays where it is, at the place
        // left now or at one where it may still be.
        leave(at_, now, true);
        unsure_ = true;
        sureAt_ = *left + kHold;
    } else {
        // The pointer surely comes here, from wherever the server's pointer was.
        for (Seen& s : seen_) {
            if (!s.still) continue;
            s.still = false;
            s.at = now;
        }
        leave(at_, now, false);
        unsure_ = false;
    }
    at_ = to;
}

void InputPacer::leave(Place from, double at, bool still) {
    std::erase_if(seen_, [from](const Seen& s) { return s.place == from; });
    seen_.push_back({from, at, still});
    if (seen_.size() > kMostSeen) seen_.pop_front();
}

void InputPacer::settle(double now) {
    // The server's pointer comes here now if it was still at a place the pointer had left:
    // such a place is one the server may take for its pointer's until kHold from now. No
    // other place changes: for them this move starts no wait.
    for (Seen& s : seen_) {
        if (!s.still) continue;
        s.still = false;
        s.at = now;
    }
    unsure_ = false;
}

double InputPacer::heldUntil(const Waiting& w) const { return std::min(sureAt_, w.came + kHold); }

std::vector<InputEvent> InputPacer::takeAll() {
    std::vector<InputEvent> out;
    out.reserve(waiting_.size());
    for (const Waiting& w : waiting_) out.push_back(w.event);
    waiting_.clear();
    return out;
}

std::optional<double> InputPacer::nextAt() const {
    if (waiting_.empty()) return std::nullopt;
    const Waiting& w = waiting_.front();
    const bool button = w.event.kind == InputEvent::Kind::Mouse && !(w.event.flags & kPtrFlagsMove);
    if (button && unsure_) return heldUntil(w);
    return -std::numeric_limits<double>::infinity();
}

void InputTranslator::reset() {
    previousMask_ = 0;
    hasPosition_ = false;
    capsLockOn_ = false;
}

}  // namespace ql::rdp
