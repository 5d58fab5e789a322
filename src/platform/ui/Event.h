// Input events of the UI model: touches, the mouse, hardware keys, key commands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace ql {

class View;
class Window;

enum class TouchPhase { Began, Moved, Stationary, Ended, Cancelled };

// One finger (or the mouse's left button) from touch-down to lift.
class Touch {
public:
    // Where the touch is in v's coordinates (the window's when v is null).
    Point locationInView(const View* v) const;
    Point previousLocationInView(const View* v) const;
    TouchPhase phase() const { return phase_; }
    int tapCount() const { return tapCount_; }
    double timestamp() const { return timestamp_; }
    View* view() const { return view_.get(); }
    Window* window() const { return windowRef_.expired() ? nullptr : window_; }
    // The source's identifier (finger id); unique among the touches in progress.
    int64_t identifier() const { return id_; }

private:
    friend class Application;
    int64_t id_ = 0;
    TouchPhase phase_ = TouchPhase::Began;
    int tapCount_ = 1;
    double timestamp_ = 0;
    Point location_, previous_;  // window coordinates
    std::shared_ptr<View> view_;
    Window* window_ = nullptr;
    std::weak_ptr<View> windowRef_;  // the window may go while the touch lasts
};
using TouchSet = std::vector<Touch*>;

// The event handed with touches: all touches in progress at that moment.
class Event {
public:
    const TouchSet& allTouches() const { return all_; }
    TouchSet touchesForView(const View* v) const;
    double timestamp() const { return timestamp_; }

private:
    friend class Application;
    TouchSet all_;
    double timestamp_ = 0;
};

// Modifier flags of key events and key commands.
enum : uint32_t {
    kKeyModifierAlphaShift = 1u << 16,
    kKeyModifierShift = 1u << 17,
    kKeyModifierControl = 1u << 18,
    kKeyModifierAlternate = 1u << 19,
    kKeyModifierCommand = 1u << 20,
    kKeyModifierDeviceMask = kKeyModifierShift | kKeyModifierControl | kKeyModifierAlternate | kKeyModifierCommand,
    // Num Lock is on (the keypad types digits).
    kKeyModifierNumLock = 1u << 21,
    // The right Alt key of a desktop keyboard: AltGr, the key that selects the third
    // characters of international layouts. It takes part in no key command and is never
    // Alternate; the characters it selects arrive as text.
    kKeyModifierAltGr = 1u << 22,
};

// USB HID usages (keyboard page) that the model itself looks at.
enum : uint16_t {
    kHidA = 4,
    kHidReturn = 40,
    kHidEscape = 41,
    kHidBackspace = 42,
    kHidTab = 43,
    kHidSpace = 44,
    kHidCapsLock = 57,
    kHidF1 = 58,
    kHidF12 = 69,
    kHidInsert = 73,
    kHidHome = 74,
    kHidPageUp = 75,
    kHidDeleteForward = 76,
    kHidEnd = 77,
    kHidPageDown = 78,
    kHidRight = 79,
    kHidLeft = 80,
    kHidDown = 81,
    kHidUp = 82,
    kHidKeypadEnter = 88,
    kHidLeftControl = 224,
    kHidLeftShift = 225,
    kHidLeftAlt = 226,
    kHidLeftGui = 227,
    kHidRightControl = 228,
    kHidRightShift = 229,
    kHidRightAlt = 230,
    kHidRightGui = 231,
};

// A hardware key event: type 10 key down, 11 key up, 12 modifier flags changed.
struct KeyEvent {
    enum Type : int32_t { KeyDown = 10, KeyUp = 11, FlagsChanged = 12 };
    Type type = KeyDown;
    uint16_t usage = 0;         // HID usage, keyboard page
    uint32_t modifierFlags = 0;  // kKeyModifier* after the change
    // What the key types on the local keyboard layout without modifiers (a German
    // keyboard's Z key gives 'z'), 0 when it types nothing or the source does not say.
    char32_t character = 0;
    bool isRepeat = false;
    double timestamp = 0;
};

// A key combination that the first responder chain offers; fired on key down.
class KeyCommand {
public:
    // Inputs naming keys that have no character.
    static constexpr const char* inputUpArrow = "\x1B[A";
    static constexpr const char* inputDownArrow = "\x1B[B";
    static constexpr const char* inputRightArrow = "\x1B[C";
    static constexpr const char* inputLeftArrow = "\x1B[D";
    static constexpr const char* inputEscape = "\x1B";

    using Action = std::function<void(KeyCommand&)>;
    KeyCommand(std::string input, uint32_t modifierFlags, Action action, std::string title = "")
        : input_(std::move(input)), flags_(modifierFlags), action_(std::move(action)), title_(std::move(title)) {}
    const std::string& input() const { return input_; }
    uint32_t modifierFlags() const { return flags_; }
    const std::string& discoverabilityTitle() const { return title_; }
    void fire() {
        if (action_) action_(*this);
    }

private:
    std::string input_;
    uint32_t flags_;
    Action action_;
    std::string title_;
};
using KeyCommandRef = std::shared_ptr<KeyCommand>;

// The direct mouse path, for views that want the pointer itself rather than a touch.
struct MouseEvent {
    enum Type { Moved, ButtonDown, ButtonUp, Wheel };
    Type type = Moved;
    Point location;      // in the receiving view's coordinates
    int button = 0;      // 1 left, 2 middle, 3 right
    uint32_t buttons = 0;  // bit (n-1) set while button n is held
    double wheelX = 0, wheelY = 0;  // wheel steps; y positive away from the user
    uint32_t modifierFlags = 0;
    double timestamp = 0;
};

}  // namespace ql
