// The remote keypad: its pages from our property lists, the key grid, showing and hiding,
// and the auto-repeat of a held key.
#include <gtest/gtest.h>

#include "catalogue/Device.h"
#include "platform/UserDefaults.h"
#include "platform/ui/UI.h"
#include "screen/KeyboardHandler.h"
#include "screen/RemoteHandler.h"
#include "screen/ToolbarHandler.h"
#include "unit/keyboard/KeyboardTestSupport.h"
#include "unit/ui/UiTestSupport.h"

namespace ql {
namespace {

Value listOf(const std::string& file) {
    Bytes bytes;
    EXPECT_TRUE(readFile(std::string(QUENLO_RESOURCE_DIR) + "/" + file, bytes)) << file;
    auto v = Value::fromPlist(bytes);
    return v ? *v : Value();
}

class RemoteKeypadTest : public test::UiFixture {
protected:
    void SetUp() override {
        test::UiFixture::SetUp();
        Application::shared().setUserInterfaceIdiom(InterfaceIdiom::Phone);
        setDeviceIdiom(0);
    }
    void make(int computerType = 1) {
        server = record(computerType);
        cc = std::make_shared<RecordingController>(server);
        cc->setConnected(true);
        kh = std::make_unique<KeyboardHandler>(*cc, &layouts());
        tb = std::make_unique<ToolbarHandler>(*cc, *kh);
        kh->setToolbarHandler(tb.get());
        rh = std::make_unique<RemoteHandler>(*cc, *kh);
    }
    void TearDown() override {
        advance(2);
        rh.reset();
        kh.reset();
        tb.reset();
        cc.reset();
        window.reset();
        setDeviceIdiom(-1);
        Application::shared().setUserInterfaceIdiom(InterfaceIdiom::Pad);
        test::UiFixture::TearDown();
    }
    ServerInfoRef server;
    std::shared_ptr<RecordingController> cc;
    std::unique_ptr<KeyboardHandler> kh;
    std::unique_ptr<ToolbarHandler> tb;
    std::unique_ptr<RemoteHandler> rh;
    std::shared_ptr<Window> window;
};

TEST_F(RemoteKeypadTest, PagesComeFromTheListsOfTheDeviceFamily) {
    EXPECT_NE(RemoteHandler::configPath().find("remoteConfigiPhone.plist"), std::string::npos);
    Value phone = listOf("remoteConfigiPhone.plist"), tablet = listOf("remoteConfigiPad.plist");
    ASSERT_TRUE(phone.isArray() && tablet.isArray());
    size_t n = phone.array().size();
    ASSERT_GE(n, 3u);
    // A phone whose server shows no media keys drops the last page; a tablet keeps it.
    EXPECT_EQ(RemoteHandler::buttonsFromList(phone, 1, true).size(), n - 1);
    EXPECT_EQ(RemoteHandler::buttonsFromList(tablet, 1, false).size(), tablet.array().size());
    // Every key of every list has an alias a session can send.
    for (const Value* list : {&phone, &tablet})
        for (auto& page : RemoteHandler::buttonsFromList(*list, 1, false))
            for (auto& row : page)
                for (auto& b : row) EXPECT_FALSE(b->keyAlias().empty()) << b->title();

    // Titles, aliases, types and the computer type's own forms.
    Value list = *Value::fromPlist(std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array><array><array>
 <dict><key>title</key><string></string><key>keyAlias</key><string>Home</string></dict>
 <dict><key>title</key><string></string><key>keyAlias</key><string>Play</string><key>buttonType</key><string>kCustomButton</string></dict>
 <dict><key>title</key><string>Switch</string><key>keyAlias</key><string>TaskSwitch</string>
  <key>winTitle</key><string>Alt+Tab</string><key>macTitle</key><string>Cmd+Tab</string><key>macKeyAlias</key><string>Media</string>
  <key>buttonType</key><string>kSmallButton</string></dict>
 <dict><key>keyAlias</key><string>Esc</string><key>buttonType</key><string>kOddButton</string></dict>
</array></array></array></plist>)"));
    auto mac = RemoteHandler::buttonsFromList(list, 0, false);
    ASSERT_EQ(mac.size(), 1u);
    auto& row = mac[0][0];
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0]->getTitle(), "home");
    EXPECT_EQ(row[1]->getTitle(), "");
    EXPECT_EQ(row[1]->iconName(), "play");
    EXPECT_EQ(row[2]->getTitle(), "Cmd+Tab");
    EXPECT_EQ(row[2]->keyAlias(), "Media");
    EXPECT_EQ(row[2]->remoteButtonType(), RemoteButton::kSmallButton);
    EXPECT_EQ(row[3]->remoteButtonType(), RemoteButton::kWhiteButton);
    EXPECT_EQ(RemoteHandler::buttonsFromList(list, 1, false)[0][0][2]->getTitle(), "Alt+Tab");
    EXPECT_EQ(RemoteHandler::buttonsFromList(list, 2, false)[0][0][2]->getTitle(), "Switch");
    // One page on a phone without media keys, a missing list, a list that is no array:
    // no pages at all, and a panel with no page control.
    EXPECT_TRUE(RemoteHandler::buttonsFromList(list, 1, true).empty());
    EXPECT_TRUE(RemoteHandler::buttonsFromList(Value(), 1, true).empty());
    EXPECT_TRUE(RemoteHandler::buttonsFromList(Value(Value::Dict{}), 1, false).empty());
    RemoteView empty({}, 0);
    EXPECT_EQ(empty.totalPages(), 0);
    EXPECT_EQ(empty.getRemotePageControlHeight(), 0);
    EXPECT_EQ(empty.pageControl()->superview(), nullptr);
    EXPECT_DOUBLE_EQ(empty.remoteScrollView()->frame().height(), 216);
}

// Every custom key of both lists (the media keys of the last page among them) has its icon
// among the application's own images, at both scales: nothing depends on the symbols an
// installed font may lack.
TEST_F(RemoteKeypadTest, EveryCustomKeyHasItsIconImage) {
    int custom = 0;
    for (const char* file : {"remoteConfigiPhone.plist", "remoteConfigiPad.plist"}) {
        auto pages = RemoteHandler::buttonsFromList(listOf(file), 1, false);
        ASSERT_FALSE(pages.empty()) << file;
        for (const auto& page : pages)
            for (const auto& row : page)
                for (const auto& key : row) {
                    if (key->remoteButtonType() != RemoteButton::kCustomButton) continue;
                    ++custom;
                    std::string base = std::string(QUENLO_RESOURCE_DIR) + "/images/" + key->iconName();
                    Bytes png;
                    EXPECT_TRUE(readFile(base + ".png", png) && png.size() > 8) << file << ": " << key->keyAlias();
                    EXPECT_TRUE(readFile(base + "@2x.png", png) && png.size() > 8) << file << ": " << key->keyAlias();
                }
    }
    EXPECT_GE(custom, 20);
}

TEST_F(RemoteKeypadTest, KeysSitOnTheirGrid) {
    // Phone portrait, a row of three keys in a 320-point panel: 103 wide at 2, 109, 215.
    RemotePages pages(2);
    for (int p = 0; p < 2; ++p) {
        pages[size_t(p)].resize(1);
        for (int c = 0; c < 3; ++c) pages[size_t(p)][0].push_back(std::make_shared<RemoteButton>(p, 0, c, 0, "k", "k"));
    }
    RemoteView view(pages, 0);
    EXPECT_DOUBLE_EQ(view.frame().height(), 216);
    EXPECT_EQ(view.getRemotePageControlHeight(), 20);
    EXPECT_DOUBLE_EQ(view.remoteScrollView()->frame().height(), 196);
    const double xs[] = {2, 109, 215};
    for (int c = 0; c < 3; ++c) {
        Rect f = pages[0][0][size_t(c)]->frame();
        EXPECT_DOUBLE_EQ(f.x(), xs[c]);
        EXPECT_DOUBLE_EQ(f.width(), 103);
    }
    // Swiping to the second page.
    view.remoteScrollView()->setContentOffset({320, 0});
    view.scrollViewDidEndDecelerating(*view.remoteScrollView());
    EXPECT_EQ(view.currentRemotePage(), 1);
    EXPECT_EQ(view.pageControl()->currentPage(), 1);
    // Orientation 0 lays out as portrait.
    view.rotateRemoteToOrientation(0);
    EXPECT_DOUBLE_EQ(view.frame().height(), 216);
}

TEST_F(RemoteKeypadTest, AHeldKeyRepeatsUntilReleased) {
    make();
    window = std::make_shared<Window>(Rect(0, 0, 320, 568));
    auto session = std::make_shared<View>(Rect(0, 0, 320, 568));
    window->addSubview(session);
    window->makeKeyAndVisible();
    rh->initializeButtonsAndView(*session);
    ASSERT_FALSE(rh->buttons().empty());
    bool highlighted = false;
    rh->setHooks({nullptr, [&](bool on) { highlighted = on; }});

    // Showing the keypad hides the soft keyboard; showing the keyboard hides the keypad.
    kh->setDisplayHooks({});
    kh->initTextToolbar(*session);
    kh->setKeyboardHidden(false);
    rh->toggleRemote();
    EXPECT_TRUE(rh->visible());
    EXPECT_TRUE(highlighted);
    EXPECT_FALSE(kh->visible());
    advance(0.5);
    EXPECT_DOUBLE_EQ(rh->remoteView()->frame().maxY(), 568);
    EXPECT_DOUBLE_EQ(rh->getRemoteViewHeight(), 216);

    RemoteButton home(0, 0, 0, 0, "", "Home"), end(0, 0, 1, 0, "", "End");
    rh->remoteButtonPressed(home);
    EXPECT_EQ(cc->take(), "+FF50 -FF50");
    advance(0.79);
    EXPECT_EQ(cc->take(), "");
    advance(0.02);
    EXPECT_EQ(cc->take(), "+FF50 -FF50");
    advance(0.1);
    advance(0.1);
    EXPECT_EQ(cc->take(), "+FF50 -FF50 +FF50 -FF50");
    // Another key takes over: the first one's repeats stop.
    rh->remoteButtonPressed(end);
    advance(0.85);
    EXPECT_EQ(cc->take(), "+FF57 -FF57 +FF57 -FF57");
    // Releasing another key than the held one changes nothing; releasing it stops it.
    rh->remoteButtonReleased(home);
    advance(0.1);
    EXPECT_EQ(cc->take(), "+FF57 -FF57");
    rh->remoteButtonReleased(end);
    advance(2);
    EXPECT_EQ(cc->take(), "");
    // A handler that goes away with a key held sends nothing more.
    rh->remoteButtonPressed(home);
    EXPECT_EQ(cc->take(), "+FF50 -FF50");
    rh.reset();
    advance(2);
    EXPECT_EQ(cc->take(), "");
}

}  // namespace
}  // namespace ql
