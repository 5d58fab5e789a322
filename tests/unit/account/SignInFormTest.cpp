// The account's sign-in form and privacy page, headless on a manual clock, against an
// account manager that records what the form asks of it.
#include <gtest/gtest.h>

#include "account/screens/JingleLoginView.h"
#include "unit/account/FakeAccount.h"
#include "catalogue/ServerManager.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "unit/settings/SettingsTestSupport.h"

namespace ql::test {
namespace {

class SignInFormTest : public SettingsFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(kFakeAccountRegistered);
        SettingsFixture::SetUp();
        fakeAccount().reset();
        form = std::dynamic_pointer_cast<account::JingleLoginView>(fakeAccount().makeLoginView(*root));
        ASSERT_TRUE(form);
        form->setFrame(root->view()->bounds());
        root->view()->addSubview(form);
        runFor0();
    }
    void TearDown() override {
        if (auto r = Application::shared().firstResponder()) r->resignFirstResponder();
        if (form) form->removeFromSuperview();
        form.reset();
        SettingsFixture::TearDown();
    }
    // The account manager announces a new state, as it does on every engine change.
    void announce(int state, int error = 0) {
        fakeAccount().state = state;
        fakeAccount().error = error;
        NotificationCenter::defaultCenter().post(kJingleLoginStateChangeNotification);
        settle();
    }
    // The field loses the keyboard the way the user leaves it.
    void leave(TextField& f, const std::string& text) {
        ASSERT_TRUE(f.becomeFirstResponder());
        f.setText(text);
        f.resignFirstResponder();
    }
    // The Return key as the keyboard sends it to the field that has the focus.
    static void pressReturn() { Application::shared().sendKey({KeyEvent::KeyDown, kHidReturn, 0}); }
    std::string storedPassword(const std::string& user) {
        ServerManager::sharedManager().waitUntilSaved();
        std::string pw;
        KeychainStatus st = Keychain::standard().readString(ServerManager::kAccountKeychainService, user, pw);
        return st == KeychainStatus::Ok ? pw : "<" + std::to_string(int(st)) + ">";
    }

    std::shared_ptr<account::JingleLoginView> form;
};

TEST_F(SignInFormTest, FilledFromTheAccountWithItsFieldsAndSections) {
    EXPECT_EQ(form->userNameField()->text(), "ann@example.com");
    EXPECT_EQ(form->passwordField()->text(), "secret-1");
    EXPECT_TRUE(form->saveSwitch()->isOn());
    EXPECT_EQ(form->userNameField()->keyboardType(), KeyboardType::EmailAddress);
    EXPECT_EQ(form->userNameField()->returnKeyType(), ReturnKeyType::Next);
    EXPECT_EQ(form->userNameField()->placeholder(), "name@example.com");
    EXPECT_TRUE(form->passwordField()->isSecureTextEntry());
    EXPECT_EQ(form->passwordField()->returnKeyType(), ReturnKeyType::Go);
    EXPECT_EQ(form->passwordField()->placeholder(), L("PASSWORD"));

    TableView& t = *form->tableView();
    ASSERT_EQ(t.numberOfSections(), 3);
    EXPECT_EQ(t.numberOfRows(0), 0);
    EXPECT_EQ(t.numberOfRows(1), 4);
    EXPECT_EQ(t.numberOfRows(2), 1);
    // The fields and the switch sit in their rows; a tap on a row selects nothing.
    EXPECT_TRUE(form->userNameField()->isDescendantOf(t.cellForRow({1, 0})));
    EXPECT_TRUE(form->passwordField()->isDescendantOf(t.cellForRow({1, 1})));
    EXPECT_TRUE(form->saveSwitch()->isDescendantOf(t.cellForRow({1, 2})));
    EXPECT_EQ(t.rectForRow({1, 3}).height(), 0);
    t.tapRow({1, 2});
    EXPECT_FALSE(t.indexPathForSelectedRow());

    // Saved values come back in a new form.
    fakeAccount().user = "bob@example.net";
    fakeAccount().pass = "";
    fakeAccount().save = false;
    auto other = std::dynamic_pointer_cast<account::JingleLoginView>(makeJingleLoginView(*root));
    EXPECT_EQ(other->userNameField()->text(), "bob@example.net");
    EXPECT_EQ(other->passwordField()->text(), "");
    EXPECT_FALSE(other->saveSwitch()->isOn());
}

TEST_F(SignInFormTest, OverlayFollowsTheLoginState) {
    struct Case {
        int state;
        bool save;
        bool overlay;
        std::string passwordAfter;
    };
    const Case cases[] = {
        {2, true, true, "secret-1"},   // signing in
        {1, true, false, "secret-1"},  // signed in, password kept
        {2, false, true, "secret-1"},
        {1, false, false, ""},         // signed in without saving: the field forgets it
        {4, true, true, "secret-1"},   // the connection dropped: signing in again
        {0, true, false, "secret-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state) + (c.save ? " saving" : " not saving"));
        form->passwordField()->setText("secret-1");
        form->saveSwitch()->setOn(c.save);
        announce(c.state);
        EXPECT_EQ(form->isStatusViewShown(), c.overlay);
        EXPECT_EQ(form->statusView()->alpha(), c.overlay ? 1.0 : 0.0);
        EXPECT_EQ(form->activityIndicator()->isAnimating(), c.overlay);
        EXPECT_EQ(form->statusLabel()->text(), c.overlay ? L("SIGNING_IN") : "");
        EXPECT_EQ(form->passwordField()->text(), c.passwordAfter);
    }

    // While shown the overlay covers the form above everything else, its spinner just left
    // of its text, both above the middle.
    announce(2);
    View& overlay = *form->statusView();
    EXPECT_EQ(overlay.frame(), form->bounds());
    EXPECT_EQ(form->subviews().back().get(), &overlay);
    Rect label = form->statusLabel()->frame(), spin = form->activityIndicator()->frame();
    EXPECT_GT(label.width(), 0);
    EXPECT_LE(spin.maxX(), label.x());
    EXPECT_NEAR(label.midY(), overlay.bounds().midY() - 40, 1);
    EXPECT_NEAR((spin.x() + label.maxX()) / 2, overlay.bounds().midX(), 1);
    // A second announcement of the same state does not fade it in again.
    form->updateUI();
    EXPECT_EQ(overlay.alpha(), 1.0);
    // Fades: in over 0.2 s, out over 0.35 s.
    announce(0);
    fakeAccount().state = 2;
    form->updateUI();
    advance(0.1);
    EXPECT_GT(overlay.presentationAlpha(now()), 0.0);
    EXPECT_LT(overlay.presentationAlpha(now()), 1.0);
    advance(0.1);
    EXPECT_EQ(overlay.presentationAlpha(now()), 1.0);
    form->hideStatusView();
    advance(0.3);
    EXPECT_GT(overlay.presentationAlpha(now()), 0.0);
    advance(0.05);
    EXPECT_EQ(overlay.presentationAlpha(now()), 0.0);
}

TEST_F(SignInFormTest, AFailedSignInPutsTheFocusOnTheUserNameWhenTheNameIsAtFault) {
    struct Case {
        int error;
        std::string user;
        bool focused;
    };
    const Case cases[] = {
        {13, "ann@example.com", true},   // credentials refused
        {17, "ann@example.com", false},  // connection closed, an address of the provider
        {17, "ann@example.net", false},  // its second domain
        {17, "ann@elsewhere.org", true},
        {14, "ann@elsewhere.org", false},
        {15, "ann@example.com", false},
        {18, "ann@example.com", false},
        {0, "ann@elsewhere.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + " " + c.user);
        endEditing();
        form->userNameField()->setText(c.user);
        fakeAccount().user = c.user;
        ASSERT_TRUE(form->passwordField()->becomeFirstResponder());
        announce(2);
        // Every announcement takes the keyboard away first.
        EXPECT_FALSE(hasFocus(*form->passwordField()));
        announce(0, c.error);
        EXPECT_FALSE(form->isStatusViewShown());
        EXPECT_EQ(hasFocus(*form->userNameField()), c.focused);
    }
}

TEST_F(SignInFormTest, LeavingTheUserNameCompletesItAndEveryFieldIsSavedAtOnce) {
    struct Case {
        std::string typed, kept;
    };
    const Case cases[] = {
        {"ann", "ann@example.com"},
        {"  ann.b \n", "ann.b@example.com"},
        {" bob@example.net ", "bob@example.net"},
        {"carl@elsewhere.org", "carl@elsewhere.org"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.typed + "'");
        leave(*form->userNameField(), c.typed);
        EXPECT_EQ(form->userNameField()->text(), c.kept);
        EXPECT_EQ(fakeAccount().user, c.kept);
        ServerManager::sharedManager().waitUntilSaved();
        EXPECT_EQ(UserDefaults::standard().stringForKey("jingleUsername"), c.kept);
    }

    leave(*form->userNameField(), "dora");
    leave(*form->passwordField(), "pw-of-dora");
    EXPECT_EQ(fakeAccount().pass, "pw-of-dora");
    EXPECT_EQ(storedPassword("dora@example.com"), "pw-of-dora");
    EXPECT_TRUE(fakeAccount().requests.empty());
}

TEST_F(SignInFormTest, ReturnMovesOnAndSignsInOnlyWithBothFieldsFilled) {
    // Return in the name field goes on to the password.
    ASSERT_TRUE(form->userNameField()->becomeFirstResponder());
    form->userNameField()->setText("erin");
    pressReturn();
    EXPECT_TRUE(hasFocus(*form->passwordField()));
    EXPECT_EQ(form->userNameField()->text(), "erin@example.com");
    EXPECT_TRUE(fakeAccount().requests.empty());

    // Without a password, Return only puts the keyboard away.
    form->passwordField()->setText("");
    pressReturn();
    EXPECT_FALSE(hasFocus(*form->passwordField()));
    EXPECT_TRUE(fakeAccount().requests.empty());

    // With both, the same request as the tab's button, with what the fields hold.
    ASSERT_TRUE(form->passwordField()->becomeFirstResponder());
    form->passwordField()->setText("pw-2");
    pressReturn();
    ASSERT_EQ(fakeAccount().requests.size(), 1u);
    EXPECT_EQ(fakeAccount().requests[0], std::make_pair(std::string("erin@example.com"), std::string("pw-2")));

    // The button's request answers as the account manager does.
    fakeAccount().answer = false;
    EXPECT_FALSE(form->attemptStateChange());
    fakeAccount().answer = true;
    EXPECT_TRUE(form->attemptStateChange());
    EXPECT_EQ(fakeAccount().requests.size(), 3u);
}

TEST_F(SignInFormTest, TurningSaveOffForgetsThePasswordEverywhere) {
    leave(*form->passwordField(), "kept-pw");
    EXPECT_EQ(storedPassword("ann@example.com"), "kept-pw");

    // The switch as the user flips it.
    form->saveSwitch()->setOn(false);
    form->saveSwitch()->sendActionsForControlEvents(kControlEventValueChanged);
    EXPECT_EQ(form->passwordField()->text(), "");
    EXPECT_FALSE(fakeAccount().save);
    EXPECT_EQ(storedPassword("ann@example.com"), "");
    EXPECT_FALSE(UserDefaults::standard().boolForKey("jingleSavePassword"));

    // Signing in afterwards without typing it again hands the manager no password (it
    // refuses with its alert for missing credentials).
    form->attemptStateChange();
    ASSERT_EQ(fakeAccount().requests.size(), 1u);
    EXPECT_EQ(fakeAccount().requests[0].second, "");

    // On again: a password typed now is kept.
    form->saveSwitch()->setOn(true);
    form->saveSwitch()->sendActionsForControlEvents(kControlEventValueChanged);
    leave(*form->passwordField(), "new-pw");
    EXPECT_EQ(storedPassword("ann@example.com"), "new-pw");
    EXPECT_TRUE(UserDefaults::standard().boolForKey("jingleSavePassword"));
}

TEST_F(SignInFormTest, TheLinkOpensThePrivacyPage) {
    ASSERT_TRUE(form->passwordField()->becomeFirstResponder());
    Button* why = form->whyButton();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->currentTitle(), L("WHY_DO_I_NEED_GMAIL?"));
    EXPECT_TRUE(why->isDescendantOf(form->tableView()));
    why->sendActionsForControlEvents(kControlEventTouchUpInside);
    settle();
    EXPECT_FALSE(hasFocus(*form->passwordField()));
    auto* info = dynamic_cast<JingleInfoView*>(nav->topViewController());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title(), L("WHY_GMAIL?"));
    TableView& t = *info->tableView();
    ASSERT_EQ(t.numberOfSections(), 1);
    ASSERT_EQ(t.numberOfRows(0), 1);
    EXPECT_EQ(t.separatorStyle(), TableViewSeparatorStyle::None);
    // The whole statement shows in its row, at least as high as the platform's page.
    TableViewCell* cell = t.cellForRow({0, 0});
    ASSERT_TRUE(cell);
    Label* text = nullptr;
    for (auto& v : cell->contentView().subviews())
        if (auto* l = dynamic_cast<Label*>(v.get())) text = l;
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), L("GOOGLE_CONNECT_STATEMENT"));
    EXPECT_NE(text->text(), "GOOGLE_CONNECT_STATEMENT");
    auto lines = layoutTextLines(text->text(), text->font(), text->bounds().width(), 0, LineBreakMode::WordWrap);
    EXPECT_LE(lines.size() * textMeasurer().lineHeight(text->font()), text->bounds().height() + 0.5);
    EXPECT_GE(t.rectForRow({0, 0}).height(), 240);
    back();
    EXPECT_EQ(nav->topViewController(), root.get());
}

}  // namespace
}  // namespace ql::test
