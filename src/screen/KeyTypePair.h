// One step of a key sequence: a key name and how it is pressed. Key aliases ("Copy"), the
// layout tables and the modifier bar all hand their keys to the keyboard handler as lists
// of these steps.
#pragma once

#include <string>
#include <vector>

namespace ql {

// How a step presses its key.
enum KeyPressType : int {
    kKeyPressDown = 0,  // press only
    kKeyPressUp = 1,    // release only
    kKeyPressTap = 2,   // press, then release
};

class KeyTypePair {
public:
    KeyTypePair(std::string key, int keyType) : key_(std::move(key)), keyType_(keyType) {}

    // A key name ("Enter", "F5", "Shift") or one character (UTF-8). In a scancode
    // sequence of the layout tables, the middle step's key is the scancode in decimal.
    const std::string& key() const { return key_; }
    // One of KeyPressType.
    int keyType() const { return keyType_; }
    // "Key: <key>, <type>".
    std::string description() const { return "Key: " + key_ + ", " + std::to_string(keyType_); }

    bool operator==(const KeyTypePair&) const = default;

private:
    std::string key_;
    int keyType_;
};

using KeyTypePairs = std::vector<KeyTypePair>;

}  // namespace ql
