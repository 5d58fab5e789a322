// An on-screen keyboard for machines without a physical one. When the application turns
// it on, it is the input view of every text responder that has none of its own. Its layers:
// letters (with Shift), numbers and punctuation ("123"), more symbols ("#+="); the keyboard
// type of the focused field chooses where it starts (a number field gets a digit pad, an
// address field "/" or "@" next to the space bar).
#pragma once

#include <string>
#include <vector>

#include "platform/ui/TextInput.h"
#include "platform/ui/View.h"

namespace ql {

class SoftKeyboard : public View {
public:
    static constexpr double kHeight = 216;
    enum class KeyKind { Character, Shift, Backspace, Layer, Space, Return };
    struct Key {
        KeyKind kind;
        std::string text;  // the character typed, or the label
        Rect rect;
    };
    SoftKeyboard();
    const std::vector<Key>& keys();
    // The key showing `label` (a character, or "shift", "delete", "123", "ABC", "space",
    // "return"); null when it is not on the current layer.
    const Key* keyNamed(const std::string& label);
    enum class Layer { Letters, Numbers, Symbols, Digits };
    bool isShifted() const { return shift_; }
    bool isNumbers() const { return layer_ != Layer::Letters; }
    Layer layer() const { return layer_; }
    // The focused field's keyboard type: the layer starts over from what it asks for.
    void setKeyboardType(KeyboardType t);
    KeyboardType keyboardType() const { return type_; }
    // What a tap on a key does: types into the first responder.
    void press(const Key& k);

    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    void touchesBegan(const TouchSet& t, Event* e) override;
    void touchesMoved(const TouchSet& t, Event* e) override;
    void touchesEnded(const TouchSet& t, Event* e) override;
    void touchesCancelled(const TouchSet& t, Event* e) override;

private:
    void build();
    int keyAt(const Point& p) const;
    std::vector<Key> keys_;
    double builtWidth_ = -1;
    bool shift_ = false;
    Layer layer_ = Layer::Letters;
    KeyboardType type_ = KeyboardType::Default;
    int pressed_ = -1;
};

}  // namespace ql
