#include "platform/ui/SoftKeyboard.h"

#include "platform/ui/Application.h"
#include "platform/ui/TextUtil.h"

namespace ql {

SoftKeyboard::SoftKeyboard() {
    setFrame({0, 0, 320, kHeight});
    setBackgroundColor(Color::white(0.82));
    setMultipleTouchEnabled(false);
}

void SoftKeyboard::build() {
    keys_.clear();
    double w = bounds().width();
    builtWidth_ = w;
    const double rowH = kHeight / 4, pad = 3;
    auto row = [&](const std::string& chars, int rowIndex, double inset, double left, double right) {
        std::vector<std::string> cps;
        for (size_t i = 0; i < utf8CodePointCount(chars); ++i) cps.push_back(utf8Prefix(utf8Suffix(chars, i), 1));
        double avail = w - left - right - 2 * inset;
        double kw = cps.empty() ? 0 : avail / cps.size();
        for (size_t i = 0; i < cps.size(); ++i) {
            std::string c = cps[i];
            if (shift_ && !numbers_ && c.size() == 1 && c[0] >= 'a' && c[0] <= 'z') c[0] = char(c[0] - 'a' + 'A');
            keys_.push_back({KeyKind::Character, c, {left + inset + i * kw + pad, rowIndex * rowH + pad, kw - 2 * pad, rowH - 2 * pad}});
        }
    };
    double unit = w / 10;
    if (!numbers_) {
        row("qwertyuiop", 0, 0, 0, 0);
        row("asdfghjkl", 1, unit / 2, 0, 0);
        keys_.push_back({KeyKind::Shift, "shift", {pad, 2 * rowH + pad, unit * 1.4 - 2 * pad, rowH - 2 * pad}});
        row("zxcvbnm", 2, 0, unit * 1.5, unit * 1.5);
    } else {
        row("1234567890", 0, 0, 0, 0);
        row("-/:;()&@\"", 1, unit / 2, 0, 0);
        row(".,?!'", 2, 0, unit * 1.5, unit * 1.5);
    }
    keys_.push_back({KeyKind::Backspace, "delete", {w - unit * 1.4 + pad, 2 * rowH + pad, unit * 1.4 - 2 * pad, rowH - 2 * pad}});
    keys_.push_back({KeyKind::Layer, numbers_ ? "ABC" : "123", {pad, 3 * rowH + pad, unit * 1.5 - 2 * pad, rowH - 2 * pad}});
    keys_.push_back({KeyKind::Space, "space", {unit * 1.5 + pad, 3 * rowH + pad, w - unit * 4 - 2 * pad, rowH - 2 * pad}});
    keys_.push_back({KeyKind::Return, "return", {w - unit * 2.5 + pad, 3 * rowH + pad, unit * 2.5 - 2 * pad, rowH - 2 * pad}});
}

const std::vector<SoftKeyboard::Key>& SoftKeyboard::keys() {
    if (builtWidth_ != bounds().width()) build();
    return keys_;
}

const SoftKeyboard::Key* SoftKeyboard::keyNamed(const std::string& label) {
    for (auto& k : keys())
        if (k.text == label) return &k;
    return nullptr;
}

void SoftKeyboard::press(const Key& k) {
    auto& app = Application::shared();
    Responder* r = app.firstResponder();
    KeyKind kind = k.kind;
    std::string text = k.text;
    switch (kind) {
        case KeyKind::Character:
            app.sendText(text);
            if (shift_) {
                shift_ = false;
                build();
            }
            break;
        case KeyKind::Space: app.sendText(" "); break;
        case KeyKind::Return: app.sendText("\n"); break;
        case KeyKind::Backspace:
            if (r && r->acceptsTextInput()) {
                auto keep = r->shared_from_this();
                r->deleteBackward();
            }
            break;
        case KeyKind::Shift:
            shift_ = !shift_;
            build();
            break;
        case KeyKind::Layer:
            numbers_ = !numbers_;
            shift_ = false;
            build();
            break;
    }
    setNeedsDisplay();
}

void SoftKeyboard::layoutSubviews() { build(); }

int SoftKeyboard::keyAt(const Point& p) const {
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i].rect.insetBy(-3, -3).contains(p)) return int(i);
    return -1;
}

void SoftKeyboard::touchesBegan(const TouchSet& t, Event*) {
    keys();
    pressed_ = t.empty() ? -1 : keyAt(t.front()->locationInView(this));
    setNeedsDisplay();
}
void SoftKeyboard::touchesMoved(const TouchSet& t, Event*) {
    int k = t.empty() ? -1 : keyAt(t.front()->locationInView(this));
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
        Key key = keys_[size_t(k)];
        press(key);
    }
}
void SoftKeyboard::touchesCancelled(const TouchSet&, Event*) {
    pressed_ = -1;
    setNeedsDisplay();
}

void SoftKeyboard::drawRect(GraphicsContext& ctx, const Rect&) {
    for (size_t i = 0; i < keys().size(); ++i) {
        const Key& k = keys_[i];
        bool special = k.kind != KeyKind::Character && k.kind != KeyKind::Space;
        Color face = int(i) == pressed_ ? Color::white(0.7) : special ? Color::white(0.68) : Color::whiteColor();
        if (k.kind == KeyKind::Shift && shift_) face = Color::whiteColor();
        ctx.fillRoundedRect(k.rect, 5, face);
        std::string label = k.kind == KeyKind::Shift ? "\xE2\x87\xA7" : k.kind == KeyKind::Backspace ? "\xE2\x8C\xAB" : k.text;
        ctx.drawText(label, k.rect, Font::systemFont(k.kind == KeyKind::Character ? 20 : 15), Color::black(),
                     TextAlignment::Center);
    }
}

}  // namespace ql
