// Settings pages worked with the keyboard alone in the application, on a private X display
// with a window manager, at phone size and at a desktop size, as a desktop user types:
// nothing typed is lost or added to what a field showed. New Computer reached from the
// list with Tab and Return; its name typed, Return, and typed on; the protocol chosen on
// its list, where the focus stays on the row chosen; the address typed, Return to the port,
// whose standard port is selected and replaced by what is typed, Return, and Backspace and
// typing there again; Save Computer. On Options, End, Home, Page Up and Page Down reach the
// last and the first item whatever has the focus, so that Return and Space act on what the
// user went to. Screenshots go to <build>/test-artefacts/typing-<size>.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "catalogue/ServerInfo.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"

using namespace ql;
using namespace ql::test;

namespace {

// The focus ring's colour and the selected text's background.
constexpr uint32_t kRing = 0x1565C0, kSelection = 0xB3D4FC;

struct WindowSize {
    int w, h;
    std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};

class KeyboardTyping : public AppUnderX, public ::testing::WithParamInterface<WindowSize> {
protected:
    KeyboardTyping() : AppUnderX("typing-" + GetParam().name(), GetParam().w, GetParam().h) {}
    void SetUp() override {
        AppUnderX::SetUp();
        // One computer on the manual tab, which opens first; discovery on, the account's
        // connection method HTTPS.
        auto s = ServerInfo::create();
        s->setName("Studio");
        s->setAddress("10.1.0.1");
        s->setHasSeenPasswordPage(true);
        Value::Dict list;
        list["manualServer0"] = s->serverToDictionary();
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(std::move(list)));
        d.setObject("selectedServerTab", Value(2));
        d.setObject("doBonjourDiscovery", Value(true));
        d.setObject("jingleConnectionType", Value(1));
        ASSERT_TRUE(d.synchronize());
        // A web page opened (a social row of Options) is written down, not shown.
        std::filesystem::create_directories(work + "/bin");
        std::ofstream(work + "/bin/xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << work << "/opened.log'\n";
        ::chmod((work + "/bin/xdg-open").c_str(), 0755);
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    int W() const { return GetParam().w; }
    int H() const { return GetParam().h; }
    bool start() {
        const char* path = std::getenv("PATH");
        if (!launch({"PATH=" + work + "/bin:" + (path ? path : "/usr/bin:/bin")})) return false;
        // The list, its row drawn: its computer's icon and name in the first row under the bar.
        return waitFor([&] { return count(settle(), 0, 0, 46, W() / 2, 86, true) > 300; });
    }
    // Pixels of a colour (or, with `notWhite`, any but white) in a rectangle of the window.
    static long count(const Shot& s, uint32_t colour, int x0, int y0, int x1, int y1, bool notWhite = false) {
        long n = 0;
        for (int y = std::max(0, y0); y < y1 && y < s.h; ++y)
            for (int x = std::max(0, x0); x < x1 && x < s.w; ++x)
                n += notWhite ? s.at(x, y) != 0xffffff : s.at(x, y) == colour;
        return n;
    }
    static long changed(const Shot& a, const Shot& b) {
        if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
        long n = 0;
        for (size_t i = 0; i < a.rgb.size(); ++i) n += a.rgb[i] != b.rgb[i];
        return n;
    }
    // The top edge of the focus ring round a row or field (a line of its colour across a
    // third of the window's middle), -1 when there is none.
    int ringTop(const Shot& s) const {
        for (int y = 0; y < s.h; ++y) {
            int n = 0;
            for (int x = W() / 3; x < 2 * W() / 3 && x < s.w; ++x) n += s.at(x, y) == kRing;
            if (n >= W() / 4) return y;
        }
        return -1;
    }
    Value stored(const std::string& k) { return UserDefaults(defaultsPath()).objectForKey(k); }
    // The computer saved with this address, null until there is one.
    Value savedWithAddress(const std::string& address) {
        Value list = stored("manualServerList");
        if (!list.isDict()) return Value();
        for (const auto& [k, record] : list.dict())
            if (record["address"].asString() == address) return record;
        return Value();
    }
    // From the list (its first row with the focus): Tab to the tab bar, Tab to Options, and
    // on to the add button with one more.
    void fromTheListTab(int times) {
        press("Down");
        ASSERT_TRUE(waitFor([&] { return ringTop(settle()) != -1; })) << appLog();
        press("Tab", times);
    }
};

TEST_P(KeyboardTyping, NewComputerTypedInKeepsAllThatWasTypedAndNothingElse) {
    ASSERT_TRUE(start()) << appLog();
    Shot list = save("01-list");
    fromTheListTab(3);
    press("Return");
    Shot page = save("02-new-computer");
    ASSERT_GT(changed(list, page), 3000) << appLog();

    // The name: typed, Return (its last field: editing ends there), typed on.
    typeIn("Desk");
    press("Return");
    save("03-name-after-return");
    typeIn("top");
    save("04-name-typed-on");

    // The protocol list, opened on VNC: Down, Return chooses RDP and the focus stays there;
    // Return once more changes nothing.
    press("Down");
    press("Return");
    Shot protocols = save("05-protocol-list");
    int vnc = ringTop(protocols);
    ASSERT_NE(vnc, -1);
    press("Down");
    int rdp = ringTop(save("06-on-rdp"));
    ASSERT_GT(rdp, vnc);
    press("Return");
    EXPECT_EQ(ringTop(save("07-rdp-chosen")), rdp);
    press("Return");
    EXPECT_EQ(ringTop(settle()), rdp);
    press("Escape");

    // The address: typed, Return to the port, whose 3389 is selected, then replaced by
    // what is typed; Return ends editing there; Backspace twice and typing go on in it.
    press("Down");
    press("Return");
    save("08-address-screen");
    typeIn("127.0.0.1");
    press("Return");
    Shot port = save("09-port-selected");
    EXPECT_GT(count(port, kSelection, 0, 44, W(), H() / 2), 150);
    typeIn("6401");
    press("Return");
    save("10-port-after-return");
    press("BackSpace", 2);
    typeIn("22");
    save("11-port-typed-on");
    press("Return");
    press("Escape");
    press("End");
    save("12-save-computer");
    press("Return");
    save("13-saved");

    ASSERT_TRUE(waitFor([&] { return !savedWithAddress("127.0.0.1").isNull(); })) << appLog();
    Value added = savedWithAddress("127.0.0.1");
    EXPECT_EQ(added["name"].asString(), "Desktop");
    EXPECT_EQ(added["protocol"].asInt(), 2);
    EXPECT_EQ(added["port"].asInt(), 6422);
    EXPECT_EQ(stored("manualServerList").dict().size(), 2u);
}

TEST_P(KeyboardTyping, OnOptionsEndHomeAndThePageKeysReachTheLastAndTheFirstItem) {
    ASSERT_TRUE(start()) << appLog();
    Shot list = save("01-list");
    fromTheListTab(2);
    press("Return");
    Shot options = save("02-options");
    ASSERT_GT(changed(list, options), 3000) << appLog();

    // The focus is on the first switch: End, Return opens the connection method (on
    // HTTPS), where Down, Return chooses XMPP.
    press("End");
    save("03-options-end");
    press("Return");
    Shot method = save("04-connection-method");
    EXPECT_GT(changed(options, method), 3000);
    press("Down");
    press("Return");
    EXPECT_TRUE(waitFor([&] { return stored("jingleConnectionType").asInt() == 2; })) << appLog();
    press("Escape");

    // Home from the method's row: the first switch, which Space turns off.
    press("Home");
    save("05-options-home");
    press("space");
    EXPECT_TRUE(waitFor([&] { return !stored("doBonjourDiscovery").asBool(); })) << appLog();
    // Page Down to the method's row (Return opens it again), Page Up to the first switch.
    press("Next");
    press("Return");
    EXPECT_GT(changed(options, save("06-connection-method-again")), 3000);
    press("Escape");
    press("Prior");
    save("07-options-page-up");
    press("space");
    EXPECT_TRUE(waitFor([&] { return stored("doBonjourDiscovery").asBool(); })) << appLog();

    // The other switches were never touched, and no web page was opened.
    EXPECT_FALSE(stored("doConfirmDisconnection").asBool());
    EXPECT_FALSE(stored("shouldUseAlternativeRightClick").asBool());
    EXPECT_EQ(stored("jingleConnectionType").asInt(), 2);
    EXPECT_FALSE(std::filesystem::exists(work + "/opened.log")) << slurp(work + "/opened.log");
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeyboardTyping, ::testing::Values(WindowSize{360, 720}, WindowSize{1024, 768}),
                         [](const ::testing::TestParamInfo<WindowSize>& i) { return "W" + i.param.name(); });

}  // namespace
