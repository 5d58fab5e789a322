/*
 * An on-screen keyboard drawn and hit-tested by a single view, its keys being plain rectangles in
 * keys_. build lays them out from the layer, the shift state, the field's type and the width. A
 * touch keeps the index of the key under it in pressed_, and lifting there calls press, which
 * sends text through Application, deletes, or changes shift or the layer and builds again. Each
 * build replaces keys_ as a whole, so pointers and references to keys last only until the next
 * one.
 */
#include "platform/ui/SoftKeyboard.h"

#include "platform/ui/Application.h"
#include "platform/ui/TextUtil.h"

namespace ql {

SoftKeyboard::SoftKeyboard() {
    setFrame({0, 0, 320, kHeight});
    setBackgroundColor(Color::white(0.82));
    setMultipleTouchEnabled(false);
}

void SoftKeyboard::setKeyboardType(KeyboardType t) {
    type_ = t;
    shift_ = false;
    switch (t) {
        case KeyboardType::NumberPad:
        case KeyboardType::DecimalPad:
        case KeyboardType::PhonePad: layer_ = Layer::Digits; break;
        case KeyboardType::NumbersAndPunctuation: layer_ = Layer::Numbers; break;
        default: layer_ = Layer::Letters; break;
    }
    // No real width equals -1, so the next call of keys() builds the new layout.
    builtWidth_ = -1;
    setNeedsDisplay();
}

void SoftKeyboard::build() {
    keys_.clear();
    double w = bounds().width();
    builtWidth_ = w;
    const double rowH = kHeight / 4, pad = 3;
    auto add = [&](KeyKind kind, const std::string& text, double x, int rowIndex, double width) {
        // The key's cell is shrunk by pad on each side, so the faces of neighbours stand 6 apart:
        // a cell 32 wide shows a face of 26.
        keys_.push_back({kind, text, {x + pad, rowIndex * rowH + pad, width - 2 * pad, rowH - 2 * pad}});
    };
    // Shares the width left between the margins equally among the characters. At a width of 320
    // the ten keys of the top row get 32 each, and so do the nine below, which start 16 in.
    auto row = [&](const std::string& chars, int rowIndex, double inset, double left, double right) {
        std::vector<std::string> cps;
        // Splits by code point, not by byte, because the symbols row holds characters of several
        // bytes.
        for (size_t i = 0; i < utf8CodePointCount(chars); ++i) cps.push_back(utf8Prefix(utf8Suffix(chars, i), 1));
        double avail = w - left - right - 2 * inset;
        double kw = cps.empty() ? 0 : avail / double(cps.size());
        for (size_t i = 0; i < cps.size(); ++i) {
            std::string c = cps[i];
            // The capital goes into the key's text, so what is drawn is also what is sent.
            if (shift_ && layer_ == Layer::Letters) c = simpleUpperCase(c);
            add(KeyKind::Character, c, left + inset + double(i) * kw, rowIndex, kw);
        }
    };
    if (layer_ == Layer::Digits) {
        // Three columns of large keys: the digits, and what the field's type adds.
        double kw = w / 3;
        const char* digits[] = {"123", "456", "789"};
        for (int r = 0; r < 3; ++r) row(digits[r], r, 0, 0, 0);
        // A plain number pad adds nothing and leaves the lower left cell free.
        std::string extra = type_ == KeyboardType::DecimalPad ? "." : type_ == KeyboardType::PhonePad ? "+" : "";
        if (!extra.empty()) add(KeyKind::Character, extra, 0, 3, kw);
        add(KeyKind::Character, "0", kw, 3, kw);
        add(KeyKind::Backspace, "delete", 2 * kw, 3, kw);
        return;
    }
    double unit = w / 10;
    switch (layer_) {
        case Layer::Letters:
            row("qwertyuiop", 0, 0, 0, 0);
            row("asdfghjkl", 1, unit / 2, 0, 0);
            add(KeyKind::Shift, "shift", 0, 2, unit * 1.4);
            // At a width of 320 this leaves 48 on each side for shift and delete, and seven keys
            // of 32 between them.
            row("zxcvbnm", 2, 0, unit * 1.5, unit * 1.5);
            break;
        case Layer::Numbers:
            row("1234567890", 0, 0, 0, 0);
            row("-/:;()&@\"", 1, unit / 2, 0, 0);
            add(KeyKind::Layer, "#+=", 0, 2, unit * 1.4);
            row(".,?!'", 2, 0, unit * 1.5, unit * 1.5);
            break;
        default:
            row("[]{}#%^*+=", 0, 0, 0, 0);
            row("_\\|~<>$\u20AC\u00A3\u2022", 1, 0, 0, 0);
            add(KeyKind::Layer, "123", 0, 2, unit * 1.4);
            row(".,?!'", 2, 0, unit * 1.5, unit * 1.5);
            break;
    }
    // From here on the keys are shared by the letters, numbers and symbols layers.
    add(KeyKind::Backspace, "delete", w - unit * 1.4, 2, unit * 1.4);
    add(KeyKind::Layer, layer_ == Layer::Letters ? "123" : "ABC", 0, 3, unit * 1.5);
    // Web and mail addresses get their separators next to a narrower space bar.
    std::vector<std::string> extras;
    if (type_ == KeyboardType::URL) extras = {"/", "."};
    else if (type_ == KeyboardType::EmailAddress) extras = {"@", "."};
    double x = unit * 1.5;
    for (const auto& e : extras) {
        add(KeyKind::Character, e, x, 3, unit);
        x += unit;
    }
    // Space takes what is left before return: at a width of 320 that is 192, or 128 with two extra
    // keys.
    add(KeyKind::Space, "space", x, 3, w - unit * 2.5 - x);
    add(KeyKind::Return, "return", w - unit * 2.5, 3, unit * 2.5);
}

const std::vector<SoftKeyboard::Key>& SoftKeyboard::keys() {
    // Only a change of width is noticed here; code that changes shift_ or layer_ has to build or
    // reset builtWidth_ itself.
    if (builtWidth_ != bounds().width()) build();
    return keys_;
}

// Matches the text as laid out, so with shift on "a" is not found but "A" is. Gives null when the
// current layer has no such key.
const SoftKeyboard::Key* SoftKeyboard::keyNamed(const std::string& label) {
    for (auto& k : keys())
        if (k.text == label) return &k;
    return nullptr;
}

void SoftKeyboard::press(const Key& k) {
    auto& app = Application::shared();
    Responder* r = app.firstResponder();
    // Copied first, as k may be an element of keys_, which build clears.
    KeyKind kind = k.kind;
    std::string text = k.text;
    switch (kind) {
        case KeyKind::Character:
            app.sendText(text);
            // Shift lasts for one character, then the letters go back to lower case.
            if (shift_) {
                shift_ = false;
                build();
            }
            break;
        case KeyKind::Space: app.sendText(" "); break;
        case KeyKind::Return: app.sendText("\n"); break;
        case KeyKind::Backspace:
            if (r && r->acceptsTextInput()) {
                // Keeps the responder alive through deleteBackward, whatever that call sets off.
                auto keep = r->shared_from_this();
                r->deleteBackward();
            }
            break;
        case KeyKind::Shift:
            shift_ = !shift_;
            build();
            break;
        case KeyKind::Layer:
            // The key's label names the layer it leads to; "123" is the remaining case.
            layer_ = text == "ABC" ? Layer::Letters : text == "#+=" ? Layer::Symbols : Layer::Numbers;
            shift_ = false;
            build();
            break;
    }
    setNeedsDisplay();
}

void SoftKeyboard::layoutSubviews() { build(); }

int SoftKeyboard::keyAt(const Point& p) const {
    // Grows each face by the 3 that build took off, so a touch in the gap between two keys still
    // hits one.
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i].rect.insetBy(-3, -3).contains(p)) return int(i);
    return -1;
}

void SoftKeyboard::touchesBegan(const TouchSet& t, Event*) {
    // keyAt reads keys_ directly, so the layout must be brought up to date first.
    keys();
    pressed_ = t.empty() ? -1 : keyAt(t.front()->locationInView(this));
    setNeedsDisplay();
}
void SoftKeyboard::touchesMoved(const TouchSet& t, Event*) {
    int k = t.empty() ? -1 : keyAt(t.front()->locationInView(this));
    // Sliding moves the highlight along, so the key under the finger when it lifts is the one that
    // counts; off the keys it is -1.
    if (k != pressed_) {
        pressed_ = k;
        setNeedsDisplay();
    }
}
void SoftKeyboard::touchesEnded(const TouchSet& t, Event*) {
    int k = t.empty() ? -1 : keyAt(t.front()->locationInView(this));
    int p = pressed_;
    pressed_ = -1;
    setNeedsDisplay();
    if (k >= 0 && k == p) {
        // Passes a copy, since press may rebuild keys_ while it runs.
        Key key = keys_[size_t(k)];
        press(key);
    }
}
void SoftKeyboard::touchesCancelled(const TouchSet&, Event*) {
    pressed_ = -1;
    setNeedsDisplay();
}

void SoftKeyboard::drawRect(GraphicsContext& ctx, const Rect&) {
    // Calling keys() in the condition rebuilds after a change of width, before keys_[i] is read.
    for (size_t i = 0; i < keys().size(); ++i) {
        const Key& k = keys_[i];
        bool special = k.kind != KeyKind::Character && k.kind != KeyKind::Space;
        Color face = int(i) == pressed_ ? Color::white(0.7) : special ? Color::white(0.68) : Color::whiteColor();
        // Shift that is on stays white even while pressed, overriding the choice above.
        if (k.kind == KeyKind::Shift && shift_) face = Color::whiteColor();
        ctx.fillRoundedRect(k.rect, 5, face);
        // Only the drawn label is swapped for a symbol; the key's text remains "shift" or
        // "delete", which keyNamed looks for.
        std::string label = k.kind == KeyKind::Shift ? "\xE2\x87\xA7" : k.kind == KeyKind::Backspace ? "\xE2\x8C\xAB" : k.text;
        ctx.drawText(label, k.rect, Font::systemFont(k.kind == KeyKind::Character ? 20 : 15), Color::black(),
                     TextAlignment::Center);
    }
}

}  // namespace ql
