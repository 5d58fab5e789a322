// The soft keyboard's road on a recording session controller: changes of the hidden text
// views and the keys they send, the preview, paste and password mode, spoken commands, and
// the keyboard display (showing, hiding, the compose box, a keyboard gone by itself).
#include <gtest/gtest.h>

#include <cmath>

#include "platform/NotificationCenter.h"
#include "platform/ui/TextUtil.h"
#include "platform/ui/UI.h"
#include "screen/KeyboardHandler.h"
#include "screen/ToolbarHandler.h"
#include "unit/keyboard/KeyboardTestSupport.h"
#include "unit/ui/UiTestSupport.h"

namespace ql {
namespace {

const std::u16string S = KeyboardHandler::kSentinel;

// The fixed text with `inserted` at `at` (and `removed` units taken out there first).
std::u16string edited(int at, const std::u16string& inserted, int removed = 0) {
    std::u16string t = S;
    t.replace(size_t(at), size_t(removed), inserted);
    return t;
}

// A text measurer that counts its calls: every character 10 points wide.
struct CountingMeasurer : TextMeasurer {
    int calls = 0;
    double width(const std::string& s, const Font&) override {
        ++calls;
        return double(utf8CodePointCount(s)) * 10;
    }
    double lineHeight(const Font& f) override { return std::ceil(f.size * 1.2); }
};

class SoftKeyboardTest : public test::UiFixture {
protected:
    void make(int computerType = 1) {
        server = record(computerType);
        cc = std::make_shared<RecordingController>(server);
        cc->setConnected(true);
        kh = std::make_unique<KeyboardHandler>(*cc, &layouts());
        tb = std::make_unique<ToolbarHandler>(*cc, *kh);
        kh->setToolbarHandler(tb.get());
        KeyboardDisplayHooks hooks;
        hooks.keyboardButtonHighlight = [this](bool on) { highlighted = on; };
        hooks.hideRemote = [this] { ++remoteHidden; };
        hooks.showTemporaryText = [this](const std::string& t) { messages.push_back(t); };
        hooks.showTemporaryWarning = [this](const std::string& t) { messages.push_back("!" + t); };
        hooks.isRotating = [this] { return rotating; };
        kh->setDisplayHooks(hooks);
    }
    // A session view in a window, with the handler's views built into it.
    void show() {
        window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        sessionView = std::make_shared<View>(Rect(0, 0, 320, 568));
        window->addSubview(sessionView);
        window->makeKeyAndVisible();
        kh->initTextToolbar(*sessionView);
    }
    void TearDown() override {
        advance(1);
        kh.reset();
        tb.reset();
        cc.reset();
        window.reset();
        setTextMeasurer(nullptr);
        Pasteboard::general().setString("");
        test::UiFixture::TearDown();
    }
    // The view's text becomes `t` as the platform's own editing would leave it; the keys
    // that this sends.
    std::string change(const std::u16string& t, TextRange caret = {-1, 0}) {
        auto& v = *kh->hiddenKeyboardView();
        v.setText(utf16ToUtf8(t));
        if (caret.location >= 0) v.setSelectedRange(caret);
        kh->textViewDidChange(v);
        advance(0.02);
        return cc->take();
    }
    bool sentinelInPlace() const {
        for (auto* v : {kh->keyboardView().get(), kh->hiddenKeyboardView().get()})
            if (v->text16() != S || v->selectedRange() != TextRange{14, 0}) return false;
        return true;
    }

    ServerInfoRef server;
    std::shared_ptr<RecordingController> cc;
    std::unique_ptr<KeyboardHandler> kh;
    std::unique_ptr<ToolbarHandler> tb;
    std::shared_ptr<Window> window;
    std::shared_ptr<View> sessionView;
    bool highlighted = false, rotating = false;
    int remoteHidden = 0;
    std::vector<std::string> messages;
};

TEST_F(SoftKeyboardTest, TextChangesBecomeKeysInOrder) {
    make();
    EXPECT_TRUE(sentinelInPlace());
    ASSERT_EQ(S.size(), 29u);
    struct Case {
        const char* what;
        std::u16string text;
        TextRange caret;
        const char* keys;
    } cases[] = {
        {"one letter", edited(14, u"x"), {15, 0}, "+78 -78"},
        {"a word and a space at once", edited(14, u"hello "), {20, 0},
         "+68 -68 +65 -65 +6C -6C +6C -6C +6F -6F +20 -20"},
        {"letters around a tab: the tab after the letters before it", edited(14, u"ab\tc"), {18, 0},
         "+61 -61 +62 -62 +FF09 -FF09 +63 -63"},
        {"a pasted line with tabs", edited(14, u"a\tb\t\n"), {19, 0},
         "+61 -61 +FF09 -FF09 +62 -62 +FF09 -FF09 +FF0D -FF0D"},
        {"delete", edited(13, u"", 1), {13, 0}, "+FF08 -FF08"},
        {"a word deleted", edited(10, u"", 4), {10, 0}, "+FF08 -FF08 +FF08 -FF08 +FF08 -FF08 +FF08 -FF08"},
        {"a replacement of the same length before the caret", edited(12, u"W ", 2), {14, 0},
         "+FF08 -FF08 +FF08 -FF08 +FFE1 +57 -57 -FFE1 +20 -20"},
        {"a space, where the fixed text has spaces", edited(14, u" a"), {16, 0}, "+20 -20 +61 -61"},
        {"inserted text with the caret moved away", edited(14, u"yz"), {0, 0}, "+79 -79 +7A -7A"},
        {"a character outside the basic plane", edited(14, u"\U0001F600"), {16, 0}, "+101F600 -101F600"},
        {"no change", S, {14, 0}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(change(c.text, c.caret), c.keys) << c.what;
        EXPECT_TRUE(sentinelInPlace()) << c.what;
    }
    // Text still being composed by an input method waits for its commit.
    auto& v = *kh->hiddenKeyboardView();
    v.setMarkedText("zhong", 5);
    kh->textViewDidChange(v);
    advance(0.02);
    EXPECT_EQ(cc->take(), "");
    v.insertText("\u4E2D");
    advance(0.02);
    EXPECT_EQ(cc->take(), "+1004E2D -1004E2D");
    EXPECT_TRUE(sentinelInPlace());
    // The placeholder of a running dictation types nothing and stays.
    EXPECT_EQ(change(edited(14, u"\uFFFC")), "");
    EXPECT_EQ(kh->hiddenKeyboardView()->text16().size(), 30u);
    kh->dictationDidEnd();
    EXPECT_TRUE(sentinelInPlace());
}

TEST_F(SoftKeyboardTest, ShiftOfTheBarAndThePreviewOfDeletions) {
    make(0);
    tb->setModifierForIndex(0, ToolbarHandler::kLocked);
    EXPECT_EQ(change(edited(14, u"ab")), "+41 -41 +42 -42") << "Shift held: capitals";
    tb->setModifierForIndex(0, ToolbarHandler::kOff);
    kh->clearDisplayedText();
    kh->showKeyPressedInTypedTextView("", "one two three");
    tb->setModifierForIndex(3, ToolbarHandler::kLocked);  // Opt on a Mac: a word goes
    EXPECT_EQ(change(edited(13, u"", 1)), "+FF08 -FF08");
    EXPECT_EQ(kh->typedText(), "one two ");
    tb->setModifierForIndex(3, ToolbarHandler::kOff);
    tb->setModifierForIndex(2, ToolbarHandler::kLocked);  // Cmd on a Mac: the line goes
    change(edited(13, u"", 1));
    EXPECT_EQ(kh->typedText(), "");
}

TEST_F(SoftKeyboardTest, ThePreviewShowsTheEndOfWhatWasTyped) {
    make();
    show();
    auto counting = std::make_shared<CountingMeasurer>();
    setTextMeasurer(counting);
    kh->showKeyPressedInTypedTextView("", "abc");
    kh->showKeyPressedInTypedTextView("Tab", "d");
    EXPECT_EQ(kh->typedText(), "abc d");
    kh->showKeyPressedInTypedTextView("Backspace", "");
    kh->showKeyPressedInTypedTextView("EraseWord", "");
    EXPECT_EQ(kh->typedText(), "");
    kh->showKeyPressedInTypedTextView("", "x y  ");
    kh->showKeyPressedInTypedTextView("EraseWord", "");
    EXPECT_EQ(kh->typedText(), "x ");
    kh->showKeyPressedInTypedTextView("Enter", "");
    EXPECT_EQ(kh->typedText(), "");
    EXPECT_EQ(kh->typedTextView()->text(), "");

    // A 100 KB paste: the preview keeps the end, shown behind an ellipsis, found with a few
    // measurements.
    const double room = kh->typedTextView()->bounds().width() - 20;
    const size_t fits = size_t(room / 10);
    std::string big(100000, 'a');
    big += "0123456789";
    counting->calls = 0;
    kh->showKeyPressedInTypedTextView("", big);
    EXPECT_LE(counting->calls, 20);
    std::string shown = kh->typedTextView()->text();
    ASSERT_EQ(shown.rfind("\xE2\x80\xA6", 0), 0u);
    EXPECT_EQ(utf8CodePointCount(shown), fits);
    EXPECT_EQ(shown, "\xE2\x80\xA6" + big.substr(big.size() - (fits - 1)));
    EXPECT_LE(utf8CodePointCount(kh->typedText()), KeyboardHandler::kTypedTextLimit);
}

TEST_F(SoftKeyboardTest, PasteAndPasswordModeFromThePreviewsMenu) {
    make();
    show();
    auto& menu = MenuController::shared();
    Pasteboard::general().setString("");
    EXPECT_FALSE(kh->hiddenKeyboardView()->canPerformAction("pasteRequested:"));
    EXPECT_TRUE(kh->hiddenKeyboardView()->canPerformAction("toggleSecureMode:"));
    // None of the text view's own edit actions.
    Pasteboard::general().setString("a\tb\r\nc");
    for (const char* a : {"paste:", "copy:", "cut:", "selectAll:"}) EXPECT_FALSE(kh->hiddenKeyboardView()->canPerformAction(a)) << a;
    kh->typedTextViewWasTouched();
    ASSERT_TRUE(menu.isMenuVisible());
    auto items = menu.enabledItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, "Paste");
    EXPECT_EQ(items[1].title, "Enable Password Mode");
    menu.tapItem(0);
    advance(0.02);
    EXPECT_EQ(cc->take(), "+61 -61 +FF09 -FF09 +62 -62 +FF0D -FF0D +63 -63");
    EXPECT_EQ(kh->typedText(), "a\tb\nc");
    kh->typedTextViewWasTouched();
    menu.tapItem(1);
    EXPECT_TRUE(kh->typedTextView()->isSecureTextEntry());
    kh->typedTextViewWasTouched();
    EXPECT_EQ(menu.enabledItems()[1].title, "Disable Password Mode");
    menu.setMenuVisible(false);
}

TEST_F(SoftKeyboardTest, SpokenCommandsNeedAnApplicationsName) {
    make(0);
    // Without the companion's application list: the upgrade warning, nothing typed.
    EXPECT_EQ(change(edited(14, u"launch Safari")), "");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "!Upgrade Quenlo Connect");
    cc->setApplicationList({{"Safari.app", "Safari"}, {"Terminal.app", "Terminal"}});
    messages.clear();
    EXPECT_EQ(change(edited(14, u"Switch to terminal")), "");
    EXPECT_EQ(messages, std::vector<std::string>{"Launching Terminal"});
    messages.clear();
    EXPECT_EQ(change(edited(14, u"run notes")), "");
    EXPECT_EQ(messages, std::vector<std::string>{"!Couldn't launch notes"});
    // The phrase alone is text like any other.
    messages.clear();
    EXPECT_EQ(change(edited(14, u"run ")), "+72 -72 +75 -75 +6E -6E +20 -20");
    EXPECT_EQ(change(edited(14, u"launch  ")).empty(), false);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(cc->attemptToLaunchAppWithName(""), "");
    // Other computer types type it.
    make(2);
    EXPECT_EQ(change(edited(14, u"run x")), "+72 -72 +75 -75 +6E -6E +20 -20 +78 -78");
}

TEST_F(SoftKeyboardTest, ShowingHidingAndTheKeyboardsPlace) {
    make();
    show();
    Application::shared().setSoftKeyboardEnabled(true);
    auto& app = Application::shared();
    EXPECT_TRUE(kh->hiddenKeyboardView()->isFirstResponder());
    EXPECT_FALSE(app.isKeyboardShown()) << "the hidden view shows no keyboard";
    kh->setKeyboardHidden(true);
    EXPECT_FALSE(kh->visible());
    EXPECT_FALSE(highlighted);

    kh->setKeyboardHidden(false);
    EXPECT_TRUE(kh->visible());
    EXPECT_TRUE(highlighted);
    EXPECT_EQ(remoteHidden, 1);
    advance(0);
    EXPECT_TRUE(kh->keyboardView()->isFirstResponder());
    EXPECT_TRUE(app.isKeyboardShown());
    EXPECT_TRUE(kh->keyboardIsVisible());
    advance(0.3);
    // The on-screen keyboard and the accessory bar above it, docked at the bottom.
    EXPECT_DOUBLE_EQ(kh->getKeyboardRectHeight(), SoftKeyboard::kHeight + Toolbar::kHeight);
    EXPECT_TRUE(kh->isDocked());
    EXPECT_TRUE(kh->toolbarHolderView()->window() != nullptr);
    EXPECT_TRUE(kh->visible()) << "a keyboard that stays is not taken for gone";

    // Keys of the on-screen keyboard reach the server.
    auto* soft = dynamic_cast<SoftKeyboard*>(app.softKeyboard().get());
    ASSERT_TRUE(soft);
    soft->press(*soft->keyNamed("q"));
    soft->press(*soft->keyNamed("return"));
    soft->press(*soft->keyNamed("delete"));
    advance(0.02);
    EXPECT_EQ(cc->take(), "+71 -71 +FF0D -FF0D +FF08 -FF08");
    // Prev, Next and Esc of the accessory bar.
    kh->previousButtonPressed();
    kh->nextButtonPressed();
    kh->escapeButtonPressed();
    EXPECT_EQ(cc->take(), "+FFE1 +FF09 -FF09 -FFE1 +FF09 -FF09 +FF1B -FF1B");

    // Hiding: the hidden view takes over after the keyboard's animation.
    kh->toggleKeyboard();
    EXPECT_FALSE(highlighted);
    advance(0.3);
    EXPECT_TRUE(kh->hiddenKeyboardView()->isFirstResponder());
    EXPECT_FALSE(app.isKeyboardShown());
    EXPECT_FALSE(kh->keyboardIsVisible());

    // Rotating: a hide notification during a turn is not a keyboard gone by itself.
    kh->toggleKeyboard();
    advance(0.3);
    rotating = true;
    KeyboardNotificationInfo gone;
    gone.beginFrame = kh->keyboardRect();
    gone.endFrame = Rect(0, 568, 320, gone.beginFrame.height());
    NotificationCenter::defaultCenter().post(kKeyboardDidHideNotification, gone);
    advance(1);
    EXPECT_TRUE(kh->visible());
    rotating = false;
    // A keyboard whose frame moves off screen by itself (a hardware keyboard attached):
    // the handler marks itself hidden and the button loses its highlight.
    NotificationCenter::defaultCenter().post(kKeyboardWillChangeFrameNotification, gone);
    NotificationCenter::defaultCenter().post(kKeyboardDidChangeFrameNotification, gone);
    advance(0.2);
    EXPECT_TRUE(kh->visible()) << "waits for the animation";
    advance(0.1);
    EXPECT_FALSE(kh->visible());
    EXPECT_FALSE(highlighted);
    // A keyboard that merely changes its size is not taken for gone.
    kh->toggleKeyboard();
    advance(0.3);
    KeyboardNotificationInfo smaller;
    smaller.beginFrame = kh->keyboardRect();
    smaller.endFrame = Rect(0, 568 - 44, 320, 44);
    NotificationCenter::defaultCenter().post(kKeyboardDidChangeFrameNotification, gone);
    NotificationCenter::defaultCenter().post(kKeyboardWillChangeFrameNotification, smaller);
    advance(1);
    EXPECT_TRUE(kh->visible());
}

TEST_F(SoftKeyboardTest, TheComposeBoxKeepsItsTextUntilSent) {
    make();
    show();
    auto& app = Application::shared();
    kh->toggleKeyboard();
    advance(0.3);
    kh->toggleComposeText();
    EXPECT_TRUE(kh->isComposingText());
    EXPECT_TRUE(kh->isTransitioningComposeText());
    advance(0.4);
    EXPECT_FALSE(kh->isTransitioningComposeText());
    auto box = kh->composeTextView();
    ASSERT_TRUE(box->isFirstResponder());
    EXPECT_DOUBLE_EQ(box->alpha(), 0.8);
    EXPECT_DOUBLE_EQ(kh->composeToolbar()->alpha(), 1);
    EXPECT_DOUBLE_EQ(kh->textToolbar()->alpha(), 0);
    // The box takes the screen above the keyboard.
    Rect f = box->frame();
    EXPECT_DOUBLE_EQ(f.maxY(), 568 - kh->getKeyboardRectHeight());
    app.sendText("Hello\nworld");
    advance(0.02);
    EXPECT_EQ(cc->take(), "") << "composed text waits for Send";

    // Hiding the keyboard while composing keeps the text, and the hidden view takes the
    // keyboard again (typing goes on).
    kh->toggleKeyboard();
    advance(0.5);
    EXPECT_FALSE(kh->isComposingText());
    EXPECT_TRUE(kh->hiddenKeyboardView()->isFirstResponder());
    app.sendText("k");
    advance(0.02);
    EXPECT_EQ(cc->take(), "+6B -6B");
    // Showing and composing again: the text is back.
    kh->toggleKeyboard();
    advance(0.3);
    kh->toggleComposeText();
    advance(0.4);
    EXPECT_EQ(box->text(), "Hello\nworld");
    // Closing with Hide and opening again keeps it too.
    kh->toggleComposeText();
    advance(0.4);
    EXPECT_TRUE(kh->keyboardView()->isFirstResponder());
    EXPECT_DOUBLE_EQ(box->alpha(), 0);
    kh->toggleComposeText();
    advance(0.4);
    EXPECT_EQ(box->text(), "Hello\nworld");
    // Send: all of it in one go, and the box empties.
    kh->sendComposedText();
    advance(0.02);
    EXPECT_TRUE(box->text().empty());
    EXPECT_EQ(cc->data.size(), 11u * 16u);
    kh->toggleComposeText();
    advance(0.4);
    kh->toggleComposeText();
    advance(0.4);
    EXPECT_TRUE(box->text().empty());
}

TEST_F(SoftKeyboardTest, HardwareKeysThroughTheHiddenView) {
    make();
    show();
    auto& app = Application::shared();
    auto key = [&](uint16_t usage, uint32_t flags = 0) {
        KeyEvent k;
        k.type = KeyEvent::KeyDown;
        k.usage = usage;
        k.modifierFlags = flags;
        bool taken = app.sendKey(k);
        k.type = KeyEvent::KeyUp;
        app.sendKey(k);
        return taken;
    };
    EXPECT_FALSE(key(kHidBackspace));
    EXPECT_FALSE(key(kHidReturn));
    EXPECT_FALSE(key(kHidTab));
    advance(0.02);
    EXPECT_EQ(cc->take(), "+FF08 -FF08 +FF0D -FF0D +FF09 -FF09");
    // A key the session sends itself is not typed into the view as well.
    EXPECT_TRUE(key(kHidF1 + 4));
    EXPECT_TRUE(key(kHidHome));
    EXPECT_TRUE(sentinelInPlace());
}

}  // namespace
}  // namespace ql
