/*
 * Keeps editable text as UTF-16 with a selection and a marked (still composing) range, and builds
 * a one-line field and a scrolling multi-line view on that model. Typed text, deletions and cuts
 * find the affected range, ask the delegate when there is one, change the model and then report
 * the change. The field runs typed and composed text through a keyboard filter first and treats a
 * line break as the Return key, while the view stores line breaks. Both turn editing on and off in
 * their first responder callbacks, and the editing flag decides whether the caret is drawn. Ranges
 * are counted in UTF-16 units, so offsets must not be mixed with byte positions in the UTF-8
 * strings that callers pass.
 */
#include "platform/ui/TextInput.h"

#include <algorithm>

#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Focus.h"
#include "platform/ui/TextUtil.h"

namespace ql {

// ---- EditableText -------------------------------------------------------------------

std::string EditableText::text() const { return utf16ToUtf8(text_); }

// The caret goes to the end, counted in UTF-16 units: the letter a followed by an emoji outside
// the basic plane gives length 3 and caret 3. Any composition is dropped, because its range
// referred to the old text.
void EditableText::setText(const std::string& t) {
    text_ = utf8ToUtf16(t);
    sel_ = {int(text_.size()), 0};
    marked_ = {};
}

// The location is limited first because the room left for the length depends on it. In a text of 5
// units {3, 10} becomes {3, 2}, {9, 1} becomes {5, 0} and {-2, 4} becomes {0, 4}.
TextRange EditableText::clamp(TextRange r) const {
    int n = int(text_.size());
    r.location = std::clamp(r.location, 0, n);
    r.length = std::clamp(r.length, 0, n - r.location);
    return r;
}

// Callers rely on this clamping and pass positions one step outside the text, such as -1 for the
// Left arrow at the start.
void EditableText::setSelection(TextRange r) { sel_ = clamp(r); }

// Returns where the new text now lies and leaves the caret just after it. Replacing {1, 3} of
// "hello" with "ipp" gives "hippo", caret 4 and result {1, 3}. The marked range is reset because
// its offsets may no longer fit the changed text.
TextRange EditableText::replace(TextRange r, const std::u16string& t) {
    r = clamp(r);
    text_.replace(size_t(r.location), size_t(r.length), t);
    sel_ = {r.location + int(t.size()), 0};
    marked_ = {};
    return {r.location, int(t.size())};
}

// A selection is deleted as a whole; otherwise the range covers the character before the caret. An
// empty range means there is nothing to delete, and callers stop on it before asking their
// delegate.
TextRange EditableText::backwardDeletionRange() const {
    if (sel_.length > 0) return sel_;
    if (sel_.location == 0) return {0, 0};
    int len = 1;
    char16_t c = text_[size_t(sel_.location - 1)];
    // A low surrogate preceded by a high one is a single character, so both units go together;
    // removing one alone would leave invalid UTF-16. The check for location 2 or more keeps the
    // read of the unit before it inside the text.
    if (c >= 0xDC00 && c <= 0xDFFF && sel_.location >= 2) {
        char16_t h = text_[size_t(sel_.location - 2)];
        if (h >= 0xD800 && h <= 0xDBFF) len = 2;
    }
    return {sel_.location - len, len};
}

// The first call of a composition replaces the selection, and later calls replace what the
// previous call put in. With the caret at 3, "ni" and cursor 2 give marked {3, 2} and caret 5;
// then "nih" and cursor 3 replace those two units and give marked {3, 3} and caret 6. The cursor
// counts from the start of the marked text.
void EditableText::setMarkedText(const std::u16string& t, int cursor) {
    TextRange r = marked_.length > 0 ? marked_ : sel_;
    r = clamp(r);
    text_.replace(size_t(r.location), size_t(r.length), t);
    marked_ = {r.location, int(t.size())};
    sel_ = {r.location + std::clamp(cursor, 0, int(t.size())), 0};
}

// ---- TextField ----------------------------------------------------------------------

void TextField::setText(const std::string& t) {
    edit_.setText(t);
    setNeedsLayout();
    setNeedsDisplay();
}

// Null just takes the present view away. The old view leaves the hierarchy before the pointer is
// overwritten, since afterwards nothing here could reach it to remove it.
void TextField::setLeftView(ViewRef v) {
    if (left_) left_->removeFromSuperview();
    left_ = std::move(v);
    if (left_) addSubview(left_);
    setNeedsLayout();
}
void TextField::setRightView(ViewRef v) {
    if (right_) right_->removeFromSuperview();
    right_ = std::move(v);
    if (right_) addSubview(right_);
    setNeedsLayout();
}

// Secure text becomes one bullet per UTF-16 unit, not per visible character, so an emoji made of a
// surrogate pair shows two. This keeps model offsets and drawn positions in step for the caret and
// selection.
std::string TextField::displayText() const {
    if (!traits_.secureTextEntry) return edit_.text();
    std::string s;
    for (int i = 0; i < edit_.length(); ++i) s += "\xE2\x80\xA2";
    return s;
}

// Shrinks the font by half points until the displayed text fits or the minimum is reached. The
// width comes from textRect, so a side view or clear button that appears can make the text
// smaller.
Font TextField::fittedFont() const {
    Font f = font_;
    if (!adjusts_) return f;
    double w = textRect().width();
    std::string t = displayText();
    // Without a set minimum the floor is 8, or the font's own size if that is already smaller, so
    // fitting never enlarges the text.
    double mn = minFont_ > 0 ? minFont_ : std::min(f.size, 8.0);
    while (f.size > mn && textMeasurer().width(t, f) > w) f.size = std::max(mn, f.size - 0.5);
    return f;
}

// The delegate is asked only while the field is not yet first responder, so repeated queries
// during editing do not ask it again.
bool TextField::canBecomeFirstResponder() const {
    if (!isEnabled()) return false;
    if (delegate_ && !isFirstResponder()) return delegate_->textFieldShouldBeginEditing(const_cast<TextField&>(*this));
    return true;
}
bool TextField::canResignFirstResponder() const {
    if (delegate_) return delegate_->textFieldShouldEndEditing(const_cast<TextField&>(*this));
    return true;
}
void TextField::didBecomeFirstResponder() {
    // The callbacks below may drop the last outside reference to the field; this one keeps it
    // alive until the method returns. It requires that the field is owned by a shared pointer.
    auto keep = shared_from_this();
    // Set before anyone is told, because insertText and deleteBackward do nothing while it is
    // false and a delegate may call them from its callback.
    editing_ = true;
    edit_.setSelection({edit_.length(), 0});
    setNeedsLayout();
    setNeedsDisplay();
    KeyboardFocus::shared().fieldDidBeginEditing(*this);
    if (delegate_) delegate_->textFieldDidBeginEditing(*this);
    sendActionsForControlEvents(kControlEventEditingDidBegin);
}
void TextField::didResignFirstResponder() {
    auto keep = shared_from_this();
    // Editing is already off when the delegate and the control's targets hear of the end, so they
    // see the final state and text inserted from their callbacks is ignored.
    editing_ = false;
    edit_.clearMarked();
    setNeedsLayout();
    setNeedsDisplay();
    if (delegate_) delegate_->textFieldDidEndEditing(*this);
    sendActionsForControlEvents(kControlEventEditingDidEnd);
}

void TextField::setEnabled(bool e) {
    Control::setEnabled(e);
    // The base class has recorded the disabled state by now, so canBecomeFirstResponder already
    // refuses a new start of editing.
    if (!e && isFirstResponder()) resignFirstResponder();
}

// Only a touch lifted inside the field starts editing; sliding off before release leaves it alone.
void TextField::endTracking(const Point&, bool inside) {
    if (inside && !isFirstResponder()) becomeFirstResponder();
}

void TextField::returnKey() {
    auto keep = shared_from_this();
    bool r = delegate_ ? delegate_->textFieldShouldReturn(*this) : true;
    if (!r) return;
    // Read before the actions are sent, since a handler may change the field's targets. Return
    // ends editing only when something listens for this event; otherwise the field stays first
    // responder.
    bool exits = hasActionsFor(kControlEventEditingDidEndOnExit);
    sendActionsForControlEvents(kControlEventEditingDidEndOnExit);
    if (exits && isFirstResponder()) resignFirstResponder();
}

// A number pad field keeps only the ASCII digits, so "1a2-3" becomes "123". Pasted text passes
// through here too, because paste goes by way of insertText.
std::string TextField::acceptedText(const std::string& utf8) const {
    if (traits_.keyboardType != KeyboardType::NumberPad) return utf8;
    std::string digits;
    for (char c : utf8)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

// Line breaks are taken out and count together as one Return, pressed after the rest is in:
// "ab\ncd" inserts "abcd" and then calls returnKey once. The delegate's return callback therefore
// sees the new text.
void TextField::insertText(const std::string& utf8) {
    if (!editing_) return;
    auto keep = shared_from_this();
    std::string t;
    bool ret = false;
    for (char c : utf8) {
        if (c == '\n' || c == '\r') ret = true;
        else t += c;
    }
    t = acceptedText(t);
    if (!t.empty()) {
        // While composing, the committed text takes the place of the marked text; otherwise it
        // replaces the selection, or is inserted at the caret if that is empty.
        TextRange r = edit_.hasMarked() ? edit_.marked() : edit_.selection();
        if (!delegate_ || delegate_->shouldChangeCharacters(*this, r, t)) {
            edit_.replace(r, utf8ToUtf16(t));
            setNeedsDisplay();
            sendActionsForControlEvents(kControlEventEditingChanged);
            NotificationCenter::defaultCenter().post(kTextFieldTextDidChangeNotification, static_cast<View*>(this));
        }
    }
    if (ret) returnKey();
}

void TextField::deleteBackward() {
    if (!editing_) return;
    auto keep = shared_from_this();
    TextRange r = edit_.backwardDeletionRange();
    if (r.length == 0) return;
    if (delegate_ && !delegate_->shouldChangeCharacters(*this, r, "")) return;
    edit_.replace(r, u"");
    setNeedsDisplay();
    sendActionsForControlEvents(kControlEventEditingChanged);
    NotificationCenter::defaultCenter().post(kTextFieldTextDidChangeNotification, static_cast<View*>(this));
}

void TextField::setMarkedText(const std::string& utf8, int cursor) {
    if (!editing_) return;
    std::string kept = acceptedText(utf8);
    // The cursor was counted in the unfiltered text, so once characters are dropped it no longer
    // fits and the end is used. On a number pad "1a2" with cursor 1 becomes "12" with cursor 2.
    if (kept != utf8) cursor = int(utf8ToUtf16(kept).size());
    edit_.setMarkedText(utf8ToUtf16(kept), cursor);
    setNeedsDisplay();
}
void TextField::unmarkText() {
    edit_.clearMarked();
    setNeedsDisplay();
}

// Nothing is offered outside editing. Copy and cut are refused for secure entry, which keeps the
// hidden text off the pasteboard.
bool TextField::canPerformAction(const std::string& action) const {
    if (!editing_) return false;
    if (action == "paste:") return isEnabled() && Pasteboard::general().hasStrings();
    if (action == "copy:") return edit_.selection().length > 0 && !isSecureTextEntry();
    if (action == "cut:") return edit_.selection().length > 0 && !isSecureTextEntry() && isEnabled();
    if (action == "selectAll:") return edit_.length() > 0;
    return false;
}

bool TextField::performAction(const std::string& action) {
    if (!canPerformAction(action)) return Control::performAction(action);
    auto keep = shared_from_this();
    TextRange sel = edit_.selection();
    if (action == "paste:") {
        std::string t;
        // insertText would take a line feed as the Return key, so feeds become spaces and carriage
        // returns are dropped: "a\r\nb" is pasted as "a b".
        for (char c : Pasteboard::general().string())
            if (c == '\n') t += ' ';
            else if (c != '\r') t += c;
        insertText(t);
    } else if (action == "copy:" || action == "cut:") {
        Pasteboard::general().setString(utf16ToUtf8(edit_.text16().substr(size_t(sel.location), size_t(sel.length))));
        if (action == "cut:" && (!delegate_ || delegate_->shouldChangeCharacters(*this, sel, ""))) {
            edit_.replace(sel, u"");
            sendActionsForControlEvents(kControlEventEditingChanged);
            NotificationCenter::defaultCenter().post(kTextFieldTextDidChangeNotification, static_cast<View*>(this));
        }
    } else if (action == "selectAll:") {
        edit_.setSelection({0, edit_.length()});
    }
    setNeedsDisplay();
    return true;
}

bool TextField::keyEvent(const KeyEvent& e) {
    if (!editing_ || e.type != KeyEvent::KeyDown) return Control::keyEvent(e);
    // Keeps just the modifiers that matter here, so that other flag bits do not upset the exact
    // comparisons below.
    uint32_t mods = e.modifierFlags & (kKeyModifierControl | kKeyModifierCommand | kKeyModifierAlternate | kKeyModifierShift);
    // A one-line field holds no tab: Tab goes on to the next field (Shift+Tab back).
    if (e.usage == kHidTab && (mods & ~kKeyModifierShift) == 0 &&
        KeyboardFocus::shared().moveFocus(!(mods & kKeyModifierShift)))
        return true;
    // Exactly one of Control or Command must be held; adding Shift or Alternate makes it no
    // shortcut. Letter usages run in alphabetical order from A, so V is kHidA + 21.
    if (mods == kKeyModifierControl || mods == kKeyModifierCommand) {
        const char* action = e.usage == kHidA + ('v' - 'a')   ? "paste:"
                             : e.usage == kHidA + ('c' - 'a') ? "copy:"
                             : e.usage == kHidA + ('x' - 'a') ? "cut:"
                             : e.usage == kHidA              ? "selectAll:"
                                                              : nullptr;
        // A recognised shortcut counts as handled even when its action is not possible at the
        // moment, such as copy with nothing selected.
        if (action) {
            performAction(action);
            return true;
        }
    }
    TextRange s = edit_.selection();
    switch (e.usage) {
        // With a selection the arrows only collapse it to the matching side: from {2, 3} Left goes
        // to 2 and Right to 5. Without one the caret moves a step.
        case kHidLeft: edit_.setSelection({s.length ? s.location : s.location - 1, 0}); break;
        case kHidRight: edit_.setSelection({s.length ? s.location + s.length : s.location + 1, 0}); break;
        case kHidUp:
        case kHidDown:
            // In a form: the row or field above or below.
            if (!mods && KeyboardFocus::shared().moveInForm(*this, e.usage == kHidDown)) return true;
            // Reached when a modifier is held or moveInForm has nowhere to go; Up then jumps to
            // the start of the text and Down to its end.
            edit_.setSelection({e.usage == kHidUp ? 0 : edit_.length(), 0});
            break;
        case kHidHome: edit_.setSelection({0, 0}); break;
        case kHidEnd: edit_.setSelection({edit_.length(), 0}); break;
        case kHidDeleteForward: {
            TextRange r = s.length ? s : TextRange{s.location, s.location < edit_.length() ? 1 : 0};
            if (r.length && (!delegate_ || delegate_->shouldChangeCharacters(*this, r, ""))) {
                edit_.replace(r, u"");
                sendActionsForControlEvents(kControlEventEditingChanged);
            }
            break;
        }
        default: return Control::keyEvent(e);
    }
    setNeedsDisplay();
    return true;
}

// Serves the field while it holds the keyboard focus without being edited. Return or Enter asks
// for the focus again with editing, and a deletion key resumes typing and then acts on the text.
bool TextField::focusedKeyEvent(const KeyEvent& e) {
    if (e.type != KeyEvent::KeyDown || editing_) return false;
    if (e.usage == kHidReturn || e.usage == kHidKeypadEnter) return KeyboardFocus::shared().focus(this, true);
    if (e.usage != kHidBackspace && e.usage != kHidDeleteForward) return false;
    auto keep = shared_from_this();
    // Has to come before the deletion, which is ignored unless editing is on. If another field or
    // none is resumed, the key is left unhandled.
    if (KeyboardFocus::shared().resumeTyping() != this) return false;
    if (e.usage == kHidBackspace) deleteBackward();
    else keyEvent(e);
    return true;
}

bool TextField::resumeEditing() {
    if (editing_) return true;
    auto keep = shared_from_this();
    // Saved first because didBecomeFirstResponder moves the caret to the end. A caret at 2 in a
    // text of 6 units would otherwise come back at 6.
    TextRange was = edit_.selection();
    if (!becomeFirstResponder()) return false;
    edit_.setSelection(was);
    setNeedsDisplay();
    return true;
}

// An empty text has nothing to clear, so it shows no button in any mode, Always included. Layout
// and textRect both ask here and so agree on the space.
bool TextField::showsClearButton() const {
    if (edit_.length() == 0) return false;
    switch (clearMode_) {
        case TextFieldViewMode::Never: return false;
        case TextFieldViewMode::WhileEditing: return editing_;
        case TextFieldViewMode::UnlessEditing: return !editing_;
        case TextFieldViewMode::Always: return true;
    }
    return false;
}

static bool modeShows(TextFieldViewMode m, bool editing) {
    return m == TextFieldViewMode::Always || (m == TextFieldViewMode::WhileEditing && editing) ||
           (m == TextFieldViewMode::UnlessEditing && !editing);
}

// The area left for text after the border inset and whatever is showing at the sides. A bordered
// field 200 wide with a shown left view of 20 and a clear button has 7 + 24 on the left and 7 + 24
// on the right, leaving 138. The width stops at zero when the side items need more than there is.
Rect TextField::textRect() const {
    Rect b = bounds();
    double l = border_ == TextBorderStyle::None ? 0 : 7, r = l;
    if (left_ && modeShows(leftMode_, editing_)) l += left_->frame().width() + 4;
    if (right_ && modeShows(rightMode_, editing_)) r += right_->frame().width() + 4;
    if (clearMode_ != TextFieldViewMode::Never && showsClearButton()) r += 24;
    return {b.minX() + l, b.minY(), std::max(0.0, b.width() - l - r), b.height()};
}

void TextField::layoutSubviews() {
    Rect b = bounds();
    if (left_) {
        left_->setHidden(!modeShows(leftMode_, editing_));
        Size s = left_->frame().size;
        left_->setFrame({b.minX() + (border_ == TextBorderStyle::None ? 0 : 4), (b.height() - s.height) / 2, s.width, s.height});
    }
    if (right_) {
        right_->setHidden(!modeShows(rightMode_, editing_));
        Size s = right_->frame().size;
        right_->setFrame({b.maxX() - s.width - 4, (b.height() - s.height) / 2, s.width, s.height});
    }
    if (showsClearButton()) {
        // The button is made the first time it is needed and then only hidden and shown, so its
        // target is added once.
        if (!clearButton_) {
            clearButton_ = Button::make(ButtonType::Custom);
            clearButton_->setTitle("\xC3\x97");
            clearButton_->setTitleColor(Color::white(0.6));
            clearButton_->addTarget(kControlEventTouchUpInside, [this](Control&, unsigned) {
                if (delegate_ && !delegate_->textFieldShouldClear(*this)) return;
                edit_.setText("");
                // Emptying the text hides this button and widens textRect, so a redraw alone would
                // not be enough.
                setNeedsLayout();
                setNeedsDisplay();
                sendActionsForControlEvents(kControlEventEditingChanged);
            });
            addSubview(clearButton_);
        }
        clearButton_->setHidden(false);
        // Sits to the left of a shown right view. In a field 200 wide with a right view of 20, the
        // button spans 152 to 174 and the view 176 to 196.
        clearButton_->setFrame({b.maxX() - 24 - (right_ && modeShows(rightMode_, editing_) ? right_->frame().width() + 4 : 0),
                                (b.height() - 22) / 2, 22, 22});
    } else if (clearButton_) {
        clearButton_->setHidden(true);
    }
}

void TextField::drawRect(GraphicsContext& ctx, const Rect&) {
    Rect b = bounds();
    switch (border_) {
        case TextBorderStyle::RoundedRect:
            ctx.fillRoundedRect(b, 5, Color::whiteColor());
            ctx.strokeRect(b, 1, Color::white(0.8));
            break;
        case TextBorderStyle::Line:
        case TextBorderStyle::Bezel: ctx.strokeRect(b, 1, Color::white(0.3)); break;
        case TextBorderStyle::None: break;
    }
    Rect tr = textRect();
    Font f = fittedFont();
    std::string shown = displayText();
    double w = textMeasurer().width(shown, f);
    // Repeats the alignment that drawText applies, so that the caret, selection and underline land
    // on the glyphs. Text wider than the area gives a negative offset when centred or right
    // aligned.
    double off = align_ == TextAlignment::Center ? (tr.width() - w) / 2 : align_ == TextAlignment::Right ? tr.width() - w : 0;
    if (shown.empty()) off = align_ == TextAlignment::Center ? tr.width() / 2 : align_ == TextAlignment::Right ? tr.width() : 0;
    // Where the text's unit i begins, as drawn (a dot a unit when secure).
    auto xAt = [&](int i) {
        std::u16string before = edit_.text16().substr(0, size_t(std::clamp(i, 0, edit_.length())));
        std::string shownBefore;
        if (traits_.secureTextEntry)
            for (size_t k = 0; k < before.size(); ++k) shownBefore += "\xE2\x80\xA2";
        else
            shownBefore = utf16ToUtf8(before);
        // The whole text before the unit is measured in the fitted font, the same one the text is
        // drawn with; using font_ here would shift the caret whenever the text was shrunk.
        return tr.minX() + off + textMeasurer().width(shownBefore, f);
    };
    double h = textMeasurer().lineHeight(f);
    TextRange sel = edit_.selection();
    ctx.save();
    // Stops long text from running under the side views. The restore at the end undoes the clip,
    // so nothing between may return early.
    ctx.clipTo(tr);
    // The selection, behind its text: what typing replaces.
    if (editing_ && sel.length > 0 && !shown.empty()) {
        double x0 = xAt(sel.location), x1 = xAt(sel.location + sel.length);
        ctx.fillRect({x0, tr.midY() - h / 2, x1 - x0, h}, Color::rgb255(179, 212, 252));
    }
    if (shown.empty() && !edit_.hasMarked()) {
        ctx.drawText(placeholder_, tr, f, Color::white(0.7), align_);
    } else {
        Color c = isEnabled() ? color_ : color_.withAlpha(color_.a * 0.5);
        ctx.drawText(shown, tr, f, c, align_, LineBreakMode::Clip);
        if (edit_.hasMarked()) {
            TextRange m = edit_.marked();
            double x0 = xAt(m.location), x1 = xAt(m.location + m.length);
            // Underlines the text still being composed, 0.6 of the font size below the middle: 9
            // points down for a 15 point font.
            ctx.fillRect({x0, tr.midY() + f.size * 0.6, x1 - x0, 1}, c);
        }
    }
    // The caret, where nothing is selected: a line after the text before it.
    if (editing_ && sel.length == 0) ctx.fillRect({xAt(sel.location), tr.midY() - h / 2, 2, h}, tintColor());
    ctx.restore();
}

// ---- TextView -----------------------------------------------------------------------

void TextView::setText(const std::string& t) {
    // A change made by the program: neither the delegate nor the notification reports it, unlike
    // insertText.
    edit_.setText(t);
    setNeedsDisplay();
}

// A read-only view may still become first responder if its text is selectable, which lets it take
// keys and copy.
bool TextView::canBecomeFirstResponder() const {
    if (!editable_ && !selectable_) return false;
    if (tvDelegate_ && !isFirstResponder()) return tvDelegate_->textViewShouldBeginEditing(const_cast<TextView&>(*this));
    return true;
}
bool TextView::canResignFirstResponder() const {
    if (tvDelegate_) return tvDelegate_->textViewShouldEndEditing(const_cast<TextView&>(*this));
    return true;
}
void TextView::didBecomeFirstResponder() {
    auto keep = shared_from_this();
    // A read-only view becomes first responder without editing, so it draws no caret and the
    // delegate hears of no beginning.
    editing_ = editable_;
    setNeedsDisplay();
    if (editing_ && tvDelegate_) tvDelegate_->textViewDidBeginEditing(*this);
}
void TextView::didResignFirstResponder() {
    auto keep = shared_from_this();
    // Remembered before the flag is cleared, so the delegate hears of an end only if editing was
    // on.
    bool was = editing_;
    editing_ = false;
    edit_.clearMarked();
    setNeedsDisplay();
    if (was && tvDelegate_) tvDelegate_->textViewDidEndEditing(*this);
}

bool TextView::canPerformAction(const std::string& action) const {
    if (action == "paste:") return editable_ && Pasteboard::general().hasStrings();
    if (action == "copy:" || action == "cut:") return edit_.selection().length > 0;
    if (action == "selectAll:") return edit_.length() > 0;
    return false;
}

bool TextView::performAction(const std::string& action) {
    if (!canPerformAction(action)) return ScrollView::performAction(action);
    TextRange sel = edit_.selection();
    if (action == "paste:") {
        // Line feeds are kept here, and insertText asks the delegate, so there is no second
        // question in this branch.
        insertText(Pasteboard::general().string());
    } else if (action == "copy:" || action == "cut:") {
        Pasteboard::general().setString(utf16ToUtf8(edit_.text16().substr(size_t(sel.location), size_t(sel.length))));
        if (action == "cut:" && editable_) {
            auto keep = shared_from_this();
            if (tvDelegate_ && !tvDelegate_->shouldChangeText(*this, sel, "")) return true;
            edit_.replace(sel, u"");
            setNeedsDisplay();
            if (tvDelegate_) tvDelegate_->textViewDidChange(*this);
        }
    } else if (action == "selectAll:") {
        // Called also for the redraw it requests, since changing the model alone requests none.
        // The delegate hears of a selection change here and again below.
        moveCaret(0, false);
        edit_.setSelection({0, edit_.length()});
        if (tvDelegate_) tvDelegate_->textViewDidChangeSelection(*this);
    }
    return true;
}

void TextView::insertText(const std::string& utf8) {
    // Being editable is enough; the view need not be first responder, so a program can insert text
    // at any time.
    if (!editable_ || utf8.empty()) return;
    auto keep = shared_from_this();
    TextRange r = edit_.hasMarked() ? edit_.marked() : edit_.selection();
    if (tvDelegate_ && !tvDelegate_->shouldChangeText(*this, r, utf8)) return;
    edit_.replace(r, utf8ToUtf16(utf8));
    setNeedsDisplay();
    // The model is complete before any report, and the selection is reported before the text; the
    // notification comes last.
    if (tvDelegate_) tvDelegate_->textViewDidChangeSelection(*this);
    if (tvDelegate_) tvDelegate_->textViewDidChange(*this);
    NotificationCenter::defaultCenter().post(kTextViewTextDidChangeNotification, static_cast<View*>(this));
}

void TextView::deleteBackward() {
    if (!editable_) return;
    auto keep = shared_from_this();
    TextRange r = edit_.backwardDeletionRange();
    if (r.length == 0) return;
    if (tvDelegate_ && !tvDelegate_->shouldChangeText(*this, r, "")) return;
    edit_.replace(r, u"");
    setNeedsDisplay();
    if (tvDelegate_) tvDelegate_->textViewDidChangeSelection(*this);
    if (tvDelegate_) tvDelegate_->textViewDidChange(*this);
    NotificationCenter::defaultCenter().post(kTextViewTextDidChangeNotification, static_cast<View*>(this));
}

void TextView::setMarkedText(const std::string& utf8, int cursor) {
    if (!editable_) return;
    edit_.setMarkedText(utf8ToUtf16(utf8), cursor);
    setNeedsDisplay();
}
void TextView::unmarkText() {
    edit_.clearMarked();
    setNeedsDisplay();
}

void TextView::moveCaret(int to, bool extend) {
    TextRange s = edit_.selection();
    if (extend) {
        int anchor = s.location;
        int lo = std::min(anchor, to), hi = std::max(anchor, to);
        edit_.setSelection({lo, hi - lo});
    } else {
        // Positions outside the text are fine here, because setSelection brings -1 to 0 and
        // anything past the end to the end.
        edit_.setSelection({to, 0});
    }
    setNeedsDisplay();
    if (tvDelegate_) tvDelegate_->textViewDidChangeSelection(*this);
}

bool TextView::keyEvent(const KeyEvent& e) {
    if (!isFirstResponder() || e.type != KeyEvent::KeyDown) return ScrollView::keyEvent(e);
    const std::u16string& t = edit_.text16();
    TextRange s = edit_.selection();
    int caret = s.location + s.length;
    bool shift = e.modifierFlags & kKeyModifierShift;
    // The position just after the previous line feed, or 0. Lines here are those between line
    // feeds, not the rows that wrapping produces.
    auto lineStart = [&](int i) {
        while (i > 0 && t[size_t(i - 1)] != u'\n') --i;
        return i;
    };
    // The position of the next line feed, or the end of the text. On a line feed it stays put, so
    // an empty line ends where it starts.
    auto lineEnd = [&](int i) {
        while (i < int(t.size()) && t[size_t(i)] != u'\n') ++i;
        return i;
    };
    switch (e.usage) {
        case kHidLeft: moveCaret(shift ? caret - 1 : (s.length ? s.location : s.location - 1), shift); return true;
        case kHidRight: moveCaret(shift ? caret + 1 : (s.length ? caret : caret + 1), shift); return true;
        case kHidHome: moveCaret(lineStart(caret), shift); return true;
        case kHidEnd: moveCaret(lineEnd(caret), shift); return true;
        case kHidUp: {
            int ls = lineStart(caret);
            if (ls == 0) return moveCaret(0, shift), true;
            int pls = lineStart(ls - 1);
            // Keeps the column, counted in UTF-16 units, but stops at the end of a shorter line.
            // In "ab\ncdef" with the caret at 7 the column is 4, the line above starts at 0 and
            // ends at 2, and the caret goes to 2.
            moveCaret(std::min(pls + (caret - ls), ls - 1), shift);
            return true;
        }
        case kHidDown: {
            int ls = lineStart(caret), le = lineEnd(caret);
            // There is no line below, so Down goes to the end of the text; going on would look for
            // a line start past the end.
            if (le >= int(t.size())) return moveCaret(int(t.size()), shift), true;
            int nle = lineEnd(le + 1);
            // The same column rule downwards: in "abcd\nxy" from 3, the next line starts at 5 and
            // ends at 7, so the smaller of 8 and 7 is taken.
            moveCaret(std::min(le + 1 + (caret - ls), nle), shift);
            return true;
        }
        default: return ScrollView::keyEvent(e);
    }
}

void TextView::touchesBegan(const TouchSet& t, Event* e) {
    tapped_ = true;
    ScrollView::touchesBegan(t, e);
}
void TextView::touchesEnded(const TouchSet& t, Event* e) {
    ScrollView::touchesEnded(t, e);
    if (tapped_ && !isDragging() && !isFirstResponder()) becomeFirstResponder();
    tapped_ = false;
}

void TextView::drawRect(GraphicsContext& ctx, const Rect& r) {
    ScrollView::drawRect(ctx, r);
    std::string shown = edit_.text();
    if (traits_.secureTextEntry) {
        // Line feeds turn into bullets as well, so secure text has no breaks of its own and is
        // broken only by wrapping.
        shown.clear();
        for (int i = 0; i < edit_.length(); ++i) shown += "\xE2\x80\xA2";
    }
    Rect tr{4, 8, std::max(0.0, bounds().width() - 8), 1e6};
    auto lines = layoutTextLines(shown, font_, tr.width(), 0, LineBreakMode::WordWrap);
    double lh = textMeasurer().lineHeight(font_);
    double y = tr.minY();
    for (auto& l : lines) {
        ctx.drawText(l, {tr.minX(), y, tr.width(), lh}, font_, color_, align_, LineBreakMode::Clip);
        y += lh;
    }
    if (editing_) {
        // Caret at the end of the text before the selection (line feeds only).
        std::u16string before = edit_.text16().substr(0, size_t(edit_.selection().location));
        // Counting line feeds gives the caret's line, and the text after the last one its x. In
        // "ab\ncd" with the caret at 4, the line is 1 and the width measured is that of "c".
        size_t nl = before.rfind(u'\n');
        int line = int(std::count(before.begin(), before.end(), u'\n'));
        std::string last = utf16ToUtf8(nl == std::u16string::npos ? before : before.substr(nl + 1));
        ctx.fillRect({tr.minX() + textMeasurer().width(last, font_), tr.minY() + line * lh, 2, lh}, tintColor());
    }
    (void)r;
}

}  // namespace ql
