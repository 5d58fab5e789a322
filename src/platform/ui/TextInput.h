// Editable text: the one-line text field and the multi-line text view. Ranges count UTF-16
// units, as the platform's text does.
#pragma once

#include <string>

#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"

namespace ql {

struct TextRange {
    int location = 0, length = 0;
    bool operator==(const TextRange&) const = default;
};

enum class KeyboardType { Default = 0, ASCIICapable = 1, NumbersAndPunctuation = 2, URL = 3, NumberPad = 4,
                          PhonePad = 5, NamePhonePad = 6, EmailAddress = 7, DecimalPad = 8 };
enum class ReturnKeyType { Default = 0, Go = 1, Google = 2, Join = 3, Next = 4, Route = 5, Search = 6, Send = 7,
                           Yahoo = 8, Done = 9, EmergencyCall = 10 };
enum class TextAutocapitalization { None = 0, Words = 1, Sentences = 2, AllCharacters = 3 };
enum class TextAutocorrection { Default = 0, No = 1, Yes = 2 };
enum class TextSpellChecking { Default = 0, No = 1, Yes = 2 };

// Keyboard traits shared by both text classes.
struct TextInputTraits {
    KeyboardType keyboardType = KeyboardType::Default;
    ReturnKeyType returnKeyType = ReturnKeyType::Default;
    TextAutocapitalization autocapitalization = TextAutocapitalization::Sentences;
    TextAutocorrection autocorrection = TextAutocorrection::Default;
    TextSpellChecking spellChecking = TextSpellChecking::Default;
    bool secureTextEntry = false;
    bool enablesReturnKeyAutomatically = false;
};

// The editing core: UTF-16 text, a selection and an optional marked (composed) range.
class EditableText {
public:
    const std::u16string& text16() const { return text_; }
    std::string text() const;
    void setText(const std::string& t);
    int length() const { return int(text_.size()); }
    TextRange selection() const { return sel_; }
    void setSelection(TextRange r);
    bool hasMarked() const { return marked_.length > 0; }
    TextRange marked() const { return marked_; }
    void clearMarked() { marked_ = {}; }
    // Replaces r with t; the caret goes after it. Returns the range of the new text.
    TextRange replace(TextRange r, const std::u16string& t);
    // The range deleting backwards takes (the selection, or the unit(s) before the caret).
    TextRange backwardDeletionRange() const;
    void setMarkedText(const std::u16string& t, int cursor);
    TextRange clamp(TextRange r) const;

private:
    std::u16string text_;
    TextRange sel_;
    TextRange marked_;
};

class TextField;
class TextFieldDelegate {
public:
    virtual ~TextFieldDelegate() = default;
    virtual bool textFieldShouldBeginEditing(TextField&) { return true; }
    virtual void textFieldDidBeginEditing(TextField&) {}
    virtual bool textFieldShouldEndEditing(TextField&) { return true; }
    virtual void textFieldDidEndEditing(TextField&) {}
    virtual bool shouldChangeCharacters(TextField&, TextRange range, const std::string& replacement) {
        (void)range, (void)replacement;
        return true;
    }
    virtual bool textFieldShouldClear(TextField&) { return true; }
    virtual bool textFieldShouldReturn(TextField&) { return true; }
};

inline constexpr const char* kTextFieldTextDidChangeNotification = "TextFieldTextDidChangeNotification";
inline constexpr const char* kTextViewTextDidChangeNotification = "TextViewTextDidChangeNotification";

enum class TextBorderStyle { None = 0, Line = 1, Bezel = 2, RoundedRect = 3 };
enum class TextFieldViewMode { Never = 0, WhileEditing = 1, UnlessEditing = 2, Always = 3 };

class TextField : public Control {
public:
    TextField() { setFrame({0, 0, 100, 30}); }
    explicit TextField(const Rect& f) : Control(f) {}

    std::string text() const { return edit_.text(); }
    void setText(const std::string& t);
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(const std::string& p) { placeholder_ = p; setNeedsDisplay(); }
    const Font& font() const { return font_; }
    void setFont(const Font& f) { font_ = f; setNeedsDisplay(); }
    const Color& textColor() const { return color_; }
    void setTextColor(const Color& c) { color_ = c; setNeedsDisplay(); }
    TextAlignment textAlignment() const { return align_; }
    void setTextAlignment(TextAlignment a) { align_ = a; setNeedsDisplay(); }
    TextBorderStyle borderStyle() const { return border_; }
    void setBorderStyle(TextBorderStyle b) { border_ = b; setNeedsDisplay(); }
    TextFieldViewMode clearButtonMode() const { return clearMode_; }
    void setClearButtonMode(TextFieldViewMode m) { clearMode_ = m; setNeedsLayout(); }
    bool adjustsFontSizeToFitWidth() const { return adjusts_; }
    void setAdjustsFontSizeToFitWidth(bool a) { adjusts_ = a; setNeedsDisplay(); }
    double minimumFontSize() const { return minFont_; }
    void setMinimumFontSize(double s) { minFont_ = s; }
    ViewRef leftView() const { return left_; }
    void setLeftView(ViewRef v);
    TextFieldViewMode leftViewMode() const { return leftMode_; }
    void setLeftViewMode(TextFieldViewMode m) { leftMode_ = m; setNeedsLayout(); }
    ViewRef rightView() const { return right_; }
    void setRightView(ViewRef v);
    TextFieldViewMode rightViewMode() const { return rightMode_; }
    void setRightViewMode(TextFieldViewMode m) { rightMode_ = m; setNeedsLayout(); }
    TextInputTraits& traits() { return traits_; }
    bool isSecureTextEntry() const { return traits_.secureTextEntry; }
    void setSecureTextEntry(bool s) { traits_.secureTextEntry = s; setNeedsDisplay(); }
    KeyboardType keyboardType() const { return traits_.keyboardType; }
    void setKeyboardType(KeyboardType k) { traits_.keyboardType = k; }
    ReturnKeyType returnKeyType() const { return traits_.returnKeyType; }
    void setReturnKeyType(ReturnKeyType r) { traits_.returnKeyType = r; }
    void setAutocapitalizationType(TextAutocapitalization a) { traits_.autocapitalization = a; }
    void setAutocorrectionType(TextAutocorrection a) { traits_.autocorrection = a; }
    void setSpellCheckingType(TextSpellChecking s) { traits_.spellChecking = s; }
    void setInputView(ViewRef v) { inputView_ = std::move(v); }
    void setInputAccessoryView(ViewRef v) { accessory_ = std::move(v); }
    ViewRef inputView() const override { return inputView_; }
    ViewRef inputAccessoryView() const override { return accessory_; }
    void setDelegate(TextFieldDelegate* d) { delegate_ = d; }
    TextFieldDelegate* delegate() const { return delegate_; }
    bool isEditing() const { return editing_; }
    TextRange selectedRange() const { return edit_.selection(); }
    void setSelectedRange(TextRange r) { edit_.setSelection(r); setNeedsDisplay(); }
    void selectAll() { setSelectedRange({0, edit_.length()}); }
    // The text as drawn (dots when secure).
    std::string displayText() const;
    // The font drawn (shrunk when asked to fit).
    Font fittedFont() const;

    bool canBecomeFirstResponder() const override;
    bool canResignFirstResponder() const override;
    void didBecomeFirstResponder() override;
    void didResignFirstResponder() override;
    bool acceptsTextInput() const override { return true; }
    // Typed and pasted text; a field for a number (the number pad keyboard) takes its
    // digits only.
    void insertText(const std::string& utf8) override;
    void deleteBackward() override;
    void setMarkedText(const std::string& utf8, int cursor) override;
    void unmarkText() override;
    // Tab and Shift+Tab move the keyboard focus to the next or previous view of the screen;
    // in a form (Focus.h) the Up and Down arrows too, elsewhere they go to the start and
    // the end of the text.
    bool keyEvent(const KeyEvent& e) override;
    bool canBecomeFocused() const override { return isEnabled() && isUserInteractionEnabled(); }
    // Return on the field with the focus, not being edited: it edits again, its text
    // selected; Backspace and Delete edit again and delete, as typing does (Focus.h).
    bool focusedKeyEvent(const KeyEvent& e) override;
    // Edits again with the caret or selection it had when editing ended. False when the
    // field may not edit.
    bool resumeEditing();
    // Round the field with some room, clear of its text.
    Rect focusRingRect() const override { return bounds().insetBy(border_ == TextBorderStyle::None ? -6 : -3, -3); }
    // What the field keeps of typed or pasted text (its keyboard's characters).
    std::string acceptedText(const std::string& utf8) const;
    // "paste:", "copy:", "cut:" and "selectAll:" through the general clipboard (also as
    // Ctrl or Cmd with V, C, X, A while editing). A secure field gives nothing out: no copy or
    // cut. Pasted line breaks become spaces.
    bool canPerformAction(const std::string& action) const override;
    bool performAction(const std::string& action) override;
    void setEnabled(bool e) override;

    Rect textRect() const;
    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

protected:
    void endTracking(const Point& p, bool inside) override;
    bool drawsBackground() const override { return true; }

private:
    void returnKey();
    bool showsClearButton() const;
    EditableText edit_;
    std::string placeholder_;
    Font font_ = Font::systemFont(17);
    Color color_ = Color::black();
    TextAlignment align_ = TextAlignment::Left;
    TextBorderStyle border_ = TextBorderStyle::None;
    TextFieldViewMode clearMode_ = TextFieldViewMode::Never;
    bool adjusts_ = false;
    double minFont_ = 0;
    ViewRef left_, right_;
    TextFieldViewMode leftMode_ = TextFieldViewMode::Never, rightMode_ = TextFieldViewMode::Never;
    std::shared_ptr<Button> clearButton_;
    TextInputTraits traits_;
    ViewRef inputView_, accessory_;
    TextFieldDelegate* delegate_ = nullptr;
    bool editing_ = false;
};

class TextView;
class TextViewDelegate : public ScrollViewDelegate {
public:
    virtual bool textViewShouldBeginEditing(TextView&) { return true; }
    virtual void textViewDidBeginEditing(TextView&) {}
    virtual bool textViewShouldEndEditing(TextView&) { return true; }
    virtual void textViewDidEndEditing(TextView&) {}
    virtual bool shouldChangeText(TextView&, TextRange range, const std::string& replacement) {
        (void)range, (void)replacement;
        return true;
    }
    virtual void textViewDidChange(TextView&) {}
    virtual void textViewDidChangeSelection(TextView&) {}
};

// Multi-line editable (or read-only) text. Changes made by code tell the delegate nothing;
// typing, deleting and caret keys do.
class TextView : public ScrollView {
public:
    TextView() = default;
    explicit TextView(const Rect& f) : ScrollView(f) { setBackgroundColor(Color::whiteColor()); }

    std::string text() const { return edit_.text(); }
    const std::u16string& text16() const { return edit_.text16(); }
    void setText(const std::string& t);
    const Font& font() const { return font_; }
    void setFont(const Font& f) { font_ = f; setNeedsDisplay(); }
    const Color& textColor() const { return color_; }
    void setTextColor(const Color& c) { color_ = c; setNeedsDisplay(); }
    TextAlignment textAlignment() const { return align_; }
    void setTextAlignment(TextAlignment a) { align_ = a; setNeedsDisplay(); }
    bool isEditable() const { return editable_; }
    void setEditable(bool e) { editable_ = e; }
    bool isSelectable() const { return selectable_; }
    void setSelectable(bool s) { selectable_ = s; }
    TextRange selectedRange() const { return edit_.selection(); }
    void setSelectedRange(TextRange r) { edit_.setSelection(r); setNeedsDisplay(); }
    TextInputTraits& traits() { return traits_; }
    bool isSecureTextEntry() const { return traits_.secureTextEntry; }
    void setSecureTextEntry(bool s) { traits_.secureTextEntry = s; setNeedsDisplay(); }
    void setAutocapitalizationType(TextAutocapitalization a) { traits_.autocapitalization = a; }
    void setAutocorrectionType(TextAutocorrection a) { traits_.autocorrection = a; }
    void setSpellCheckingType(TextSpellChecking s) { traits_.spellChecking = s; }
    void setKeyboardType(KeyboardType k) { traits_.keyboardType = k; }
    KeyboardType keyboardType() const { return traits_.keyboardType; }
    void setReturnKeyType(ReturnKeyType r) { traits_.returnKeyType = r; }
    void setInputView(ViewRef v) { inputView_ = std::move(v); }
    void setInputAccessoryView(ViewRef v) { accessory_ = std::move(v); }
    ViewRef inputView() const override { return inputView_; }
    ViewRef inputAccessoryView() const override { return accessory_; }
    void setTextViewDelegate(TextViewDelegate* d) { tvDelegate_ = d; ScrollView::setDelegate(d); }
    TextViewDelegate* textViewDelegate() const { return tvDelegate_; }
    bool isEditing() const { return editing_; }
    // The composed text's range (length 0 when none).
    TextRange markedRange() const { return edit_.marked(); }

    bool canBecomeFirstResponder() const override;
    bool canResignFirstResponder() const override;
    void didBecomeFirstResponder() override;
    void didResignFirstResponder() override;
    bool acceptsTextInput() const override { return editable_; }
    void insertText(const std::string& utf8) override;
    void deleteBackward() override;
    void setMarkedText(const std::string& utf8, int cursor) override;
    void unmarkText() override;
    bool keyEvent(const KeyEvent& e) override;
    // "paste:", "copy:", "cut:" and "selectAll:" through the general clipboard.
    bool canPerformAction(const std::string& action) const override;
    bool performAction(const std::string& action) override;

    void touchesBegan(const TouchSet& t, Event* e) override;
    void touchesEnded(const TouchSet& t, Event* e) override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    void moveCaret(int to, bool extend);
    EditableText edit_;
    Font font_ = Font::systemFont(17);
    Color color_ = Color::black();
    TextAlignment align_ = TextAlignment::Left;
    bool editable_ = true, selectable_ = true, editing_ = false;
    TextInputTraits traits_;
    ViewRef inputView_, accessory_;
    TextViewDelegate* tvDelegate_ = nullptr;
    bool tapped_ = false;
};

}  // namespace ql
