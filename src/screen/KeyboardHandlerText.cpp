// The soft keyboard's road: the two hidden text views, the translation of their changes
// into keys, spoken commands, paste and the one-line preview.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "catalogue/ServerInfo.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/Application.h"
#include "platform/ui/Graphics.h"
#include "platform/ui/TextUtil.h"
#include "screen/KeyboardHandler.h"
#include "screen/ToolbarHandler.h"
#include "session/ConnectionController.h"

namespace ql {

namespace {

// Numeric comparison of dotted versions ("7.0" < "10.1").
int compareVersions(const std::string& a, const std::string& b) {
    // Each round reads one dotted part from both strings, and a string that has run out gives 0,
    // so "7" equals "7.0" and "7.0.1" is later than "7.0". A character that is not a digit counts
    // as the digit 0.
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        long x = 0, y = 0;
        while (i < a.size() && a[i] != '.') x = x * 10 + (std::isdigit(static_cast<unsigned char>(a[i])) ? a[i] - '0' : 0), ++i;
        while (j < b.size() && b[j] != '.') y = y * 10 + (std::isdigit(static_cast<unsigned char>(b[j])) ? b[j] - '0' : 0), ++j;
        if (x != y) return x < y ? -1 : 1;
        if (i < a.size()) ++i;
        if (j < b.size()) ++j;
    }
    return 0;
}

// The code points after the first n of a text.
std::string tailFrom(const std::u32string& cps, size_t n) { return utf32ToUtf8(cps.substr(std::min(n, cps.size()))); }

}  // namespace

// Positive when the running system is later than the given version, negative when earlier, 0 when
// equal.
int KeyboardHandler::compareSystemVersion(const std::string& version) {
    return compareVersions(Application::shared().systemVersion(), version);
}

// The queued function usually captures this, and the handler may be gone when its turn comes. The
// weak token is checked first, so a late call then does nothing.
void KeyboardHandler::later(double delay, std::function<void()> fn) {
    std::weak_ptr<int> alive = alive_;
    RunLoop::main().perform(
        [alive, fn = std::move(fn)] {
            if (alive.lock()) fn();
        },
        delay);
}

bool KeyboardHandler::connected() const { return cc_.connected(); }

// ---------------------------------------------------------------- the hidden views

void KeyboardHandler::makeHiddenViews() {
    // Both views come from the same recipe and share this handler as delegate, so the change
    // callbacks have to tell them apart by address.
    auto make = [this] {
        auto v = std::make_shared<HiddenTextView>(Rect(-500, -500, 100, 100));
        v->setAlpha(0);
        // The view holds a fixed text and every change to it is read as typing. A correction or
        // capital added by the system would reach the session as keys nobody pressed.
        v->setSpellCheckingType(TextSpellChecking::No);
        v->setAutocapitalizationType(TextAutocapitalization::None);
        v->setAutocorrectionType(TextAutocorrection::No);
        v->setHiddenDelegate(this);
        v->setTextViewDelegate(this);
        // An input method's window opens over the bottom of the session, not off screen.
        std::weak_ptr<int> alive = alive_;
        // The view can outlive the handler through its shared pointer, so the token is tested
        // before any member is read. The result is a strip 40 high just above the soft keyboard:
        // with a session 800 high from 0 and a keyboard of 300, it starts at 460. It never rises
        // above the top of the session.
        v->setTextInputAnchor([this, alive]() -> Rect {
            if (!alive.lock() || !sessionView_) return {};
            Rect b = sessionView_->bounds();
            double h = keyboardIsVisible_ ? keyboardRect_.height() : 0;
            Rect r{b.minX(), std::max(b.minY(), b.maxY() - h - 40), b.width(), 40};
            return sessionView_->convertRectTo(r, nullptr);
        });
        return v;
    };
    keyboardView_ = make();
    hiddenKeyboardView_ = make();
    nullInputView_ = std::make_shared<View>(Rect(0, 0, 0, 0));
    // This view gets a zero-size input view in place of the usual keyboard; it is the one that may
    // take focus while visible_ is false.
    hiddenKeyboardView_->setInputView(nullInputView_);
    resetKeyboardString();
}

// Puts both views back to the fixed text with the caret at its fixed place. The change and
// selection callbacks measure against exactly this state, so it must be restored after each change
// they handle.
void KeyboardHandler::resetKeyboardString() {
    if (!keyboardView_ || !hiddenKeyboardView_) return;
    // Setting text or selection can call back into the delegate methods, which ignore everything
    // while this flag is set. Without it the reset itself would be read as typing or as a caret
    // move.
    isResettingKeyboardString_ = true;
    const std::u16string sentinel = kSentinel;
    const TextRange caret{kSentinelCaret, 0};
    // Views already in the fixed state are left untouched. A marked range counts as a difference,
    // because text still being composed has to be cleared too.
    bool inPlace = keyboardView_->text16() == sentinel && hiddenKeyboardView_->text16() == sentinel &&
                   keyboardView_->selectedRange() == caret && hiddenKeyboardView_->selectedRange() == caret &&
                   keyboardView_->markedRange().length == 0 && hiddenKeyboardView_->markedRange().length == 0;
    if (!inPlace) {
        hiddenKeyboardView_->setText(utf16ToUtf8(sentinel));
        keyboardView_->setText(utf16ToUtf8(sentinel));
        keyboardViewTextLength_ = kSentinelLength;
        hiddenKeyboardView_->setSelectedRange(caret);
        keyboardView_->setSelectedRange(caret);
    }
    isResettingKeyboardString_ = false;
}

bool KeyboardHandler::canHiddenTextViewBecomeResponder(const HiddenTextView& view) {
    // The two conditions exclude each other through visible_, so at any moment only one of the two
    // views can accept focus.
    return (&view == keyboardView_.get() && visible_) || (&view == hiddenKeyboardView_.get() && !visible_);
}

bool KeyboardHandler::hiddenTextViewClaimsKey(const KeyEvent& e) {
    // Without a connection no key is claimed, and the view handles it as ordinary input.
    if (!connected()) return false;
    // Keys that the raw road sends are the session's: the view does not type them again.
    return hardwareKeyIsSent(HardwareKeyEventRecord::fromKeyEvent(e, false));
}

// ---------------------------------------------------------------- changes become keys

void KeyboardHandler::textViewDidChange(TextView& view) {
    if (&view == composeTextView_.get() || isResettingKeyboardString_) return;
    if (&view != keyboardView_.get() && &view != hiddenKeyboardView_.get()) return;
    // An input method's text still being composed is not typed yet: it comes as a whole
    // once committed.
    if (view.markedRange().length > 0) return;
    const std::u16string& t = view.text16();
    const std::u16string sentinel = kSentinel;
    keyboardViewText_ = t;
    const int n = int(t.size());
    keyboardViewTextLength_ = n;

    // The difference from the fixed text: the common start (never past the caret, where
    // every change is anchored) and the common end.
    int prefix = 0;
    while (prefix < kSentinelCaret && prefix < n && t[size_t(prefix)] == sentinel[size_t(prefix)]) ++prefix;
    // The common end may not overlap the common start, in either the new text or the fixed one;
    // otherwise a repeated character would be counted twice.
    int suffix = 0;
    while (suffix < n - prefix && suffix < kSentinelLength - prefix &&
           t[size_t(n - 1 - suffix)] == sentinel[size_t(kSentinelLength - 1 - suffix)])
        ++suffix;
    // Positions and counts here are in UTF-16 units. Typing "a" at the caret leaves the start
    // matched up to the caret and the end matched from it, which gives 0 backspaces and "a"
    // inserted.
    int backspaces = 0, from = prefix, to = n - suffix;
    const int afterCaret = kSentinelLength - kSentinelCaret;
    if (suffix >= afterCaret) {
        // Everything from the caret on is untouched: the change is a deletion back from the
        // caret and what took its place.
        from = std::min(prefix, n - afterCaret);
        // The end is cut at the caret even if more of it matches, because Backspace works only
        // backwards from there. If just the second character before the caret was replaced, this
        // gives 2 backspaces and then the new character followed by the old one after it.
        to = n - afterCaret;
        backspaces = kSentinelCaret - from;
    } else {
        // The change reaches past the caret: whatever part of the fixed text neither end matches
        // is counted as removed, and what now stands there is the insertion.
        backspaces = kSentinelLength - prefix - suffix;
    }
    from = std::clamp(from, 0, n);
    to = std::clamp(to, from, n);
    std::u16string inserted = t.substr(size_t(from), size_t(to - from));

    // The placeholder shown while dictation runs: nothing to type yet, the text stays.
    if (backspaces == 0 && inserted == u"\uFFFC") return;
    // The insertion is already a copy, so the view can be reset before anything is sent. The next
    // change is then measured from the fixed text again.
    resetKeyboardString();
    if (backspaces == 0 && inserted.empty()) return;
    // After the raw key events already queued, so that held modifiers reach the server
    // first.
    later(0, [this, backspaces, inserted] { sendTextChange(backspaces, inserted); });
}

// Deletions go out before the insertion, since the new text takes the place of what was removed.
// The mapping type is read when this runs, not when the change was seen.
void KeyboardHandler::sendTextChange(int backspaces, const std::u16string& inserted) {
    const ServerInfo* s = record();
    int mapping = s ? s->keyboardMappingType() : 0;
    for (int i = 0; i < backspaces; ++i) {
        sendKey("Backspace", kKeyPressTap);
        // The key sent is the same in every case; only the preview differs, following what a held
        // modifier makes Backspace erase on that type of computer.
        const char* shown = "Backspace";
        if (modifier(2) != 0 && computerType_ == 0) shown = "EraseLine";
        else if (modifier(3) != 0 && computerType_ == 0) shown = "EraseWord";
        else if (modifier(1) != 0 && (computerType_ == 1 || computerType_ == 2)) shown = "EraseWord";
        showKeyPressedInTypedTextView(shown, "");
    }
    if (inserted.empty()) return;
    std::string accumulated;
    // Sends the characters gathered so far as one string. It runs before Enter or Tab so that
    // order is kept: "ab", a line break and "c" go out as "ab", Enter, "c".
    auto flush = [&] {
        if (accumulated.empty()) return;
        sendUnmappedKeyboardString(accumulated, mapping);
        showKeyPressedInTypedTextView("", accumulated);
        accumulated.clear();
    };
    std::u32string cps = utf8ToUtf32(utf16ToUtf8(inserted));
    bool plain = true;  // only characters: perhaps a spoken command
    for (char32_t c : cps) {
        newkey_ = utf32ToUtf8(std::u32string(1, c));
        if (c == '\n' || c == '\r') {
            flush();
            sendKey("Enter", kKeyPressTap);
            showKeyPressedInTypedTextView("Enter", "");
            plain = false;
        } else if (c == '\t') {
            // The characters before the tab go first.
            flush();
            sendKey("Tab", kKeyPressTap);
            showKeyPressedInTypedTextView("Tab", "");
            plain = false;
        } else {
            accumulated += modifier(0) != 0 ? simpleUpperCase(newkey_) : newkey_;
        }
    }
    // The command check needs the whole insertion, so it comes before the last flush and only when
    // no Enter or Tab has split the text. A recognised command is not typed.
    if (plain && executeSpeechRecognitionCommand(accumulated)) return;
    flush();
}

void KeyboardHandler::textViewDidChangeSelection(TextView& view) {
    if (&view == composeTextView_.get() || isResettingKeyboardString_) return;
    if (&view != keyboardView_.get() && &view != hiddenKeyboardView_.get()) return;
    // Caret moves are translated only on systems up to and including 7.0; later ones stop here.
    if (compareSystemVersion("7.0") > 0) return;
    // Only a caret that moved over the unchanged text; changes of the text are told apart.
    if (view.text16() != std::u16string(kSentinel) || view.markedRange().length > 0) return;
    // With a hardware keyboard in use the caret is just put back, and no key is sent for the move.
    if (shouldUseHardwareKeyboard_) {
        resetKeyboardString();
        return;
    }
    // The selection is copied first, because the reset moves the caret back and would lose it.
    TextRange sel = view.selectedRange();
    resetKeyboardString();
    later(0, [this, sel] { sendCaretMove(sel); });
}

// Turns a caret jump or selection over the fixed text into the arrow key, with modifiers, that
// would cause it. A jump that matches no row sends nothing.
void KeyboardHandler::sendCaretMove(const TextRange& sel) {
    struct Move {
        int length, delta;  // delta INT32_MIN: any
        bool shift, opt, cmd;
        const char* key;
    };
    static const Move moves[] = {
        {0, 1, false, false, false, "Right"},  {0, -1, false, false, false, "Left"},  {0, 10, false, false, false, "Down"},
        {0, -10, false, false, false, "Up"},   {0, 3, false, true, false, "Right"},   {0, -2, false, true, false, "Left"},
        {0, 5, false, false, true, "Right"},   {0, -4, false, false, true, "Left"},   {0, 15, false, false, true, "Down"},
        {0, -14, false, false, true, "Up"},    {1, -1, true, false, false, "Left"},   {1, 0, true, false, false, "Right"},
        {10, -10, true, false, false, "Up"},   {10, 0, true, false, false, "Down"},   {2, -2, true, true, false, "Left"},
        {3, 0, true, true, false, "Right"},    {4, -4, true, false, true, "Left"},    {5, 0, true, false, true, "Right"},
        {14, -14, true, false, true, "Up"},    {15, 0, true, false, true, "Down"},
    };
    if (sel.length == kSentinelLength) {
        sendKeyAlias("SelectAll");
        return;
    }
    // A range has no direction, so its start tells it: length 10 starting 10 before the caret was
    // selected upwards, while length 10 starting at the caret was selected downwards. The first is
    // sent as Shift down, Up, Shift up.
    int d = sel.location - kSentinelCaret;
    for (const auto& m : moves) {
        if (m.length != sel.length || m.delta != d) continue;
        if (m.shift) sendKey("Shift", kKeyPressDown);
        if (m.cmd) sendKey("Cmd", kKeyPressDown);
        if (m.opt) sendKey("Opt", kKeyPressDown);
        sendKeyAlias(m.key);
        // Modifiers are released in the reverse of the order in which they were pressed, so none
        // stays held after the move.
        if (m.opt) sendKey("Opt", kKeyPressUp);
        if (m.cmd) sendKey("Cmd", kKeyPressUp);
        if (m.shift) sendKey("Shift", kKeyPressUp);
        return;
    }
}

// Returns true when the text was taken as a command, and the caller then does not type it. Each
// phrase includes its trailing space, so "running" is not a match for "run ".
bool KeyboardHandler::executeSpeechRecognitionCommand(const std::string& text) {
    if (computerType_ != 0 && computerType_ != 1) return false;
    std::string lower = simpleLowerCase(text);
    for (const char* phrase : {"switch to ", "launch ", "run "}) {
        std::string p = phrase;
        if (lower.compare(0, p.size(), p) != 0) continue;
        // The name is cut from the lower-case copy, so "Launch Notes" asks for "notes".
        std::string name = lower.substr(p.size());
        // Only a name: the phrase alone (or with spaces) is ordinary text.
        if (name.find_first_not_of(" \t") == std::string::npos) return false;
        std::string answer = cc_.attemptToLaunchAppWithName(name);
        // The answer carries the outcome: empty means the launch failed, one fixed string means
        // there is no application list, and anything else is shown as the name being launched.
        if (answer.empty()) {
            if (hooks_.showTemporaryWarning) hooks_.showTemporaryWarning(formatString(L("COULDNT_LAUNCH_APP"), {name}));
        } else if (answer == "kConnectionControllerNoAppListError") {
            if (hooks_.showTemporaryWarning) hooks_.showTemporaryWarning(L("UPGRADE_QUENLO_CONNECT"));
        } else if (hooks_.showTemporaryText) {
            hooks_.showTemporaryText(formatString(L("LAUNCHING_APP"), {answer}));
        }
        // A failed launch also counts as handled; the user sees the warning and the phrase is not
        // typed into the session.
        return true;
    }
    return false;
}

void KeyboardHandler::dictationDidEnd() {
    liveDictation_ = false;
    dictationOffset_ = 0;
    // Only the preview is cleared here; no Enter goes to the session.
    showKeyPressedInTypedTextView("Enter", "");
    resetKeyboardString();
}

// ---------------------------------------------------------------- paste and password mode

bool KeyboardHandler::canPaste() { return !Pasteboard::general().string().empty(); }

void KeyboardHandler::pasteRequested() {
    std::string text = Pasteboard::general().string();
    if (text.empty()) return;
    // A line break of the desktop's clipboard is one Enter, whichever convention it has.
    std::string normalised;
    normalised.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // "a\r\nb\rc" becomes "a\nb\nc": the pair is taken as one break by skipping its second
        // character.
        if (text[i] == '\r') {
            normalised += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            normalised += text[i];
        }
    }
    // The clipboard text is captured now and sent as one string. It does not pass through
    // sendTextChange, so a pasted "run notes" is never taken for a command.
    later(0, [this, normalised] {
        const ServerInfo* s = record();
        sendUnmappedKeyboardString(normalised, s ? s->keyboardMappingType() : 0);
        showKeyPressedInTypedTextView("", normalised);
    });
}

void KeyboardHandler::toggleSecureMode() {
    if (typedTextView_) typedTextView_->setSecureTextEntry(!typedTextView_->isSecureTextEntry());
}

void KeyboardHandler::typedTextViewWasTouched() {
    auto& menu = MenuController::shared();
    bool secure = typedTextView_ && typedTextView_->isSecureTextEntry();
    // The second item names the opposite of the present state, so the label is worked out each
    // time the menu opens.
    menu.setMenuItems({{L("PASTE"), "pasteRequested:"},
                       {L(secure ? "DISABLE_PASSWORD_MODE" : "ENABLE_PASSWORD_MODE"), "toggleSecureMode:"}});
    if (typedTextView_) menu.setTargetRect(typedTextView_->bounds(), typedTextView_.get());
    menu.setMenuVisible(true, true);
}

// ---------------------------------------------------------------- the preview

void KeyboardHandler::showKeyPressedInTypedTextView(const std::string& key, const std::string& text) {
    // The key acts first and the text is added after it. Working in code points lets Backspace
    // take off a whole character of several bytes rather than one byte.
    std::u32string t = utf8ToUtf32(typedText_);
    if (key == "Backspace") {
        if (!t.empty()) t.pop_back();
    } else if (key == "Enter" || key == "EraseLine") {
        t.clear();
    } else if (key == "EraseWord") {
        while (!t.empty() && t.back() == U' ') t.pop_back();
        while (!t.empty() && t.back() != U' ') t.pop_back();
    } else if (key == "Tab") {
        // A tab is shown as a space, which also makes it a word boundary for EraseWord.
        t += U' ';
    }
    if (!text.empty()) t += utf8ToUtf32(text);
    // Only the end of a long text is kept: the preview shows the last characters typed.
    if (t.size() > kTypedTextLimit) t.erase(0, t.size() - kTypedTextLimit);
    typedText_ = utf32ToUtf8(t);
    updatePreviewField();
}

void KeyboardHandler::clearDisplayedText() {
    typedText_.clear();
    if (typedTextView_) typedTextView_->setText("");
}

void KeyboardHandler::updatePreviewField() {
    if (!typedTextView_) return;
    // 20 units of the width are kept free of text.
    double limit = typedTextView_->bounds().width() - 20;
    const Font& font = typedTextView_->font();
    auto measure = [&](const std::string& s) {
        std::string shown = s;
        // In password mode the width is measured with one bullet for each code point, as the field
        // shows them, while the field itself is still given the real text.
        if (typedTextView_->isSecureTextEntry()) {
            shown.clear();
            for (size_t i = 0; i < utf8CodePointCount(s); ++i) shown += "\xE2\x80\xA2";
        }
        return std::ceil(textMeasurer().width(shown, font));
    };
    if (measure(typedText_) <= limit) {
        typedTextView_->setText(typedText_);
        return;
    }
    // The shortest cut of the start that fits behind an ellipsis, found by bisection.
    std::u32string cps = utf8ToUtf32(typedText_);
    // A cut of 0 has already failed, so the search starts at 1. With 8 characters where cuts of 5
    // or more fit, it tries 4, 6 and 5 and ends at 5. The full length is never measured, so if
    // nothing fits, the ellipsis stands alone.
    size_t lo = 1, hi = cps.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (measure("\xE2\x80\xA6" + tailFrom(cps, mid)) <= limit) hi = mid;
        else lo = mid + 1;
    }
    typedTextView_->setText("\xE2\x80\xA6" + tailFrom(cps, lo));
}

}  // namespace ql
