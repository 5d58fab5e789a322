// Where the keyboard's focus is when a page or an alert closes, in the application on a
// private X display with a window manager, as a user drives it by keys and clicks: back
// from a page, the ring is on what opened it (the add button, a computer's row, Options, a
// settings row), on the saved computer's row after Save on New Computer, and on the same
// computer when its row moved meanwhile (a new name, computers imported above it); after
// an alert is answered by keys the ring shows again where the keys go. A page left by a
// click leaves the focus there without the ring, which the first arrow shows.
// Screenshots go to <build>/test-artefacts/focus-return.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "catalogue/QLCrypt.h"
#include "catalogue/ServerInfo.h"
#include "catalogue/ServerListFile.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"

using namespace ql;
using namespace ql::test;

namespace {

// A phone-sized window.
constexpr int kW = 360, kH = 720;
constexpr int kBar = 44, kRow = 44, kTabBar = 49;
// The focus ring's colour.
constexpr uint32_t kRing = 0x1565C0;

// The rectangle the focus ring draws: the rows and columns of the window where a run of at
// least 20 of its pixels goes (its edges). Empty when there is no ring.
struct Box {
    int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
    bool empty() const { return x0 < 0 || y0 < 0; }
    bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Box& b) {
    return o << "(" << b.x0 << "," << b.y0 << ")-(" << b.x1 << "," << b.y1 << ")";
}

Box ringBox(const Shot& s) {
    constexpr int kRun = 20;
    Box b;
    for (int y = 0; y < s.h; ++y) {
        int run = 0, longest = 0;
        for (int x = 0; x < s.w; ++x) longest = std::max(longest, run = s.at(x, y) == kRing ? run + 1 : 0);
        if (longest >= kRun) {
            if (b.y0 < 0) b.y0 = y;
            b.y1 = y;
        }
    }
    for (int x = 0; x < s.w; ++x) {
        int run = 0, longest = 0;
        for (int y = 0; y < s.h; ++y) longest = std::max(longest, run = s.at(x, y) == kRing ? run + 1 : 0);
        if (longest >= kRun) {
            if (b.x0 < 0) b.x0 = x;
            b.x1 = x;
        }
    }
    if (b.x0 < 0 || b.y0 < 0) return {};
    return b;
}

// Where the ring is on the Manual tab: "+", "Options", "row N" (0 the list's top row),
// "none", or its rectangle.
std::string ringOnList(const Shot& s) {
    Box b = ringBox(s);
    if (b.empty()) return "none";
    if (b.y1 < kBar) return b.x0 > kW / 2 ? "+" : "Options";
    if (b.x1 - b.x0 > kW * 3 / 4 && b.y0 >= kBar && b.y1 < kH - kTabBar && b.y1 - b.y0 < kRow + 4)
        return "row " + std::to_string((b.y0 - kBar + 4) / kRow);
    std::ostringstream o;
    o << b;
    return o.str();
}

class FocusReturn : public AppUnderX {
protected:
    FocusReturn() : AppUnderX("focus-return", kW, kH) {}
    void SetUp() override {
        AppUnderX::SetUp();
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    // The manual computers Alpha, Bravo, Delta and Echo (and any records given), opened on
    // the Manual tab.
    void writeCatalogue(std::vector<ServerInfoRef> more = {}) {
        Value::Dict list;
        int i = 0;
        for (const char* name : {"Alpha", "Bravo", "Delta", "Echo"}) {
            auto s = ServerInfo::create();
            s->setName(name);
            s->setAddress("127.0.0." + std::to_string(++i));
            s->setHasSeenPasswordPage(true);
            more.push_back(s);
        }
        i = 0;
        for (const auto& s : more) list["manualServer" + std::to_string(i++)] = s->serverToDictionary();
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(std::move(list)));
        d.setObject("selectedServerTab", Value(2));
        ASSERT_TRUE(d.synchronize());
    }
    // Starts the application on that catalogue, and waits for the list's rows (the dark
    // names under the bar).
    bool start() {
        if (!launch()) return false;
        return waitFor(
            [&] {
                Shot s = settle();
                return s.w == kW && ink(s, 50, kBar + kRow * 3, 200, kBar + kRow * 4) > 100;
            });
    }
    static long ink(const Shot& s, int x0, int y0, int x1, int y1) {
        long n = 0;
        for (int y = y0; y < y1 && y < s.h; ++y)
            for (int x = x0; x < x1 && x < s.w; ++x)
                if ((s.at(x, y) >> 16 & 255) < 100 && (s.at(x, y) & 255) < 100) ++n;
        return n;
    }
    // How many pixels differ between two shots, the ring's own pixels left aside.
    static long differs(const Shot& a, const Shot& b) {
        if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
        long n = 0;
        for (int y = 0; y < a.h; ++y)
            for (int x = 0; x < a.w; ++x)
                if (a.at(x, y) != b.at(x, y) && a.at(x, y) != kRing && b.at(x, y) != kRing) ++n;
        return n;
    }
    std::string where() { return ringOnList(settle()); }
    void typeName(const std::string& text) {
        type(text);
        settle();
    }
    // A server list file of computers with these names.
    std::string serverList(const std::vector<std::string>& names) {
        Value::Array list;
        for (const auto& n : names) {
            auto s = ServerInfo::create();
            s->setName(n);
            s->setAddress("10.9.9." + std::to_string(list.size() + 1));
            list.push_back(s->serverToExportDictionary());
        }
        std::string path = work + "/QuenloServers.qlz";
        EXPECT_TRUE(writeFileAtomically(path, *exportServerListFile(list)));
        return path;
    }
};

using Step = std::function<void()>;

// Back from a page: each way in (the add button by keys or a click, a computer's row by
// the Right arrow, its info button by a click, Options, a row of the Settings tab) with
// each way out (Escape, Cancel or the back button by keys or a click, Save by keys or a
// click). Each case starts with the ring on Bravo's row.
TEST_F(FocusReturn, BackFromAPageTheFocusIsOnWhatOpenedIt) {
    // Ways in: what is ringed (or clicked) and opened; each opens a page.
    Step plusByKeys = [this] {
        press("Tab", 3);
        EXPECT_EQ(where(), "+");
        press("Return");
    };
    Step plusByClick = [this] {
        click(kW - 24, kBar / 2);
        settle();
    };
    Step bravoByKeys = [this] { press("Right"); };
    Step deltaInfoByClick = [this] {
        click(kW - 22, kBar + 2 * kRow + kRow / 2);
        settle();
    };
    Step optionsByKeys = [this] {
        press("Tab", 2);
        EXPECT_EQ(where(), "Options");
        press("Return");
    };
    // Ways out.
    Step escape = [this] { press("Escape"); };
    // From the field New Computer opens in: Shift+Tab to Connect, to Cancel; Return.
    Step cancelByKeys = [this] {
        press("shift+Tab", 2);
        Box b = ringBox(settle());
        EXPECT_TRUE(!b.empty() && b.y1 < kBar && b.x1 < kW / 2) << b;
        press("Return");
    };
    Step backByClick = [this] {
        click(30, kBar / 2);
        settle();
    };
    // Named, then Return ends the name, End goes to Save Computer, Return saves.
    auto saveByKeys = [this](const std::string& name) -> Step {
        return [this, name] {
            typeName(name);
            press("Return");
            press("End");
            press("Return");
        };
    };
    auto saveByClick = [this](const std::string& name) -> Step {
        return [this, name] {
            typeName(name);
            click(kW / 2, 414);
            settle();
        };
    };
    Step renameZulu = [this] {
        typeName("Zulu");
        press("Escape");
    };
    struct Case {
        const char* what;
        Step in, out;
        std::string ringed;  // where the ring is, back on the list
        // Left by a click, the ring shows after the first arrow: there on a button, on the
        // row below the list's focus row (the arrow goes on from there).
        std::string afterArrow;
    } cases[] = {
        {"+ by keys, Escape", plusByKeys, escape, "+", ""},
        {"+ by keys, Cancel by keys", plusByKeys, cancelByKeys, "+", ""},
        {"+ by a click, Cancel by a click", plusByClick, backByClick, "none", "+"},
        {"+ by keys, Save of a name that sorts first", plusByKeys, saveByKeys("Aaron"), "row 0", ""},
        {"+ by keys, Save of a name that sorts third", plusByKeys, saveByKeys("Charlie"), "row 2", ""},
        {"+ by keys, Save by a click", plusByKeys, saveByClick("Charlie"), "none", "row 3"},
        {"a row by the Right arrow, Escape", bravoByKeys, escape, "row 1", ""},
        {"a row renamed to sort last, Escape", bravoByKeys, renameZulu, "row 3", ""},
        {"a row's info button by a click, Escape", deltaInfoByClick, escape, "row 2", ""},
        {"a row's info button by a click, back by a click", deltaInfoByClick, backByClick, "none", "row 3"},
        {"Options by keys, Escape", optionsByKeys, escape, "Options", ""},
        {"Options by keys, back by a click", optionsByKeys, backByClick, "none", "Options"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        writeCatalogue();
        ASSERT_TRUE(start()) << appLog();
        press("Down", 2);
        Shot list = save(std::to_string(n) + "-0-list");
        ASSERT_EQ(ringOnList(list), "row 1");
        c.in();
        Shot page = save(std::to_string(n) + "-1-page");
        EXPECT_GT(differs(list, page), 3000) << "no page opened";
        c.out();
        Shot back = save(std::to_string(n) + "-2-back");
        EXPECT_LT(differs(list, back), 3000) << "not back on the list";
        EXPECT_EQ(ringOnList(back), c.ringed);
        if (!c.afterArrow.empty()) {
            press("Down");
            EXPECT_EQ(ringOnList(save(std::to_string(n) + "-3-arrow")), c.afterArrow);
        }
        // Return goes where the ring shows: on +, New Computer again.
        if (c.ringed == "+") {
            press("Return");
            EXPECT_GT(differs(list, settle()), 3000);
        }
        app.stop();
    }

    // A settings row (Account Connection, the Settings tab's last item): its choices, and
    // back by Escape, the ring is on that row again.
    writeCatalogue();
    ASSERT_TRUE(start()) << appLog();
    press("Down");
    press("Tab");
    press("Right");  // the tab bar: on to the Settings tab
    press("Tab");
    press("End");
    Shot onRow = save("settings-1-row");
    Box row = ringBox(onRow);
    ASSERT_FALSE(row.empty());
    EXPECT_GT(row.x1 - row.x0, kW * 3 / 4) << row;
    press("Return");
    EXPECT_GT(differs(onRow, save("settings-2-choices")), 3000);
    press("Escape");
    Shot back = save("settings-3-back");
    EXPECT_LT(differs(onRow, back), 1000);
    EXPECT_EQ(ringBox(back), row);
}

// After an alert answered by keys the ring shows where the keys go: a new name already
// used, refused as its page closes (on the computer's row) or at Save on New Computer (on
// Save Computer, the page staying); the import of computers handed over by a second
// quenlo, which come above the ringed one (on that computer, in its new row); the notice
// that passwords are kept in a file, which comes up as a computer's page opens (in the
// page's name, then back on its row).
TEST_F(FocusReturn, AfterAnAlertAnsweredByKeysTheRingShowsWhereTheKeysGo) {
    {
        SCOPED_TRACE("a name in use, refused as its page closes");
        writeCatalogue();
        ASSERT_TRUE(start()) << appLog();
        press("Down", 2);
        press("Right");
        typeName("Alpha");
        press("Escape");
        Shot asked = save("alert-1-name-used");
        ASSERT_TRUE(alertUp(asked));
        EXPECT_TRUE(ringBox(asked).empty());
        press("Return");
        save("alert-1-answered");
        EXPECT_EQ(where(), "row 1");
        app.stop();
    }
    {
        SCOPED_TRACE("a name in use, at Save on New Computer");
        writeCatalogue();
        ASSERT_TRUE(start()) << appLog();
        press("Down", 2);
        press("Tab", 3);
        press("Return");
        typeName("Alpha");
        press("Return");
        press("End");
        Shot onSave = save("alert-2-on-save");
        Box saveRow = ringBox(onSave);
        ASSERT_FALSE(saveRow.empty());
        press("Return");
        ASSERT_TRUE(alertUp(settle()));
        press("Return");
        Shot answered = save("alert-2-answered");
        EXPECT_LT(differs(onSave, answered), 1000);
        EXPECT_EQ(ringBox(answered), saveRow);
        app.stop();
    }
    {
        SCOPED_TRACE("an import handed over by a second quenlo");
        writeCatalogue();
        ASSERT_TRUE(start()) << appLog();
        press("Down", 2);
        ASSERT_EQ(where(), "row 1");
        const std::string file = serverList({"Aaron", "Bob"});
        ASSERT_EQ(startSecond({file}).wait(), 0) << slurp(work + "/second.log");
        ASSERT_TRUE(waitFor([&] { return alertUp(settle()); })) << appLog();
        save("alert-3-question");
        press("Return");  // Continue
        ASSERT_TRUE(waitFor([&] { return alertUp(settle()) && ink(settle(), 50, kBar + kRow * 5, 200, kBar + kRow * 6) > 100; }))
            << appLog();
        save("alert-3-result");
        press("Return");  // OK
        save("alert-3-answered");
        // Aaron, Alpha, Bob, Bravo: Bravo's row is the fourth now.
        EXPECT_EQ(where(), "row 3");
        app.stop();
    }
    {
        SCOPED_TRACE("the notice that passwords are kept in a file");
        // A computer whose password an earlier run kept in the file; nobody has been told
        // yet why the passwords are kept there.
        std::filesystem::remove(work + "/home/data/quenlo/keychain.plist");
        Keychain file(work + "/home/data/quenlo/keychain.plist");
        QLCrypt::setKeychain(&file);
        auto office = ServerInfo::create();
        office->setName("Office");
        office->setAddress("127.0.0.9");
        office->setPassword("saved secret");
        office->setHasSeenPasswordPage(true);
        writeCatalogue({office});
        QLCrypt::setKeychain(nullptr);
        ASSERT_TRUE(start()) << appLog();
        press("Down", 5);  // Office, the last row
        ASSERT_EQ(where(), "row 4");
        press("Right");
        ASSERT_TRUE(waitFor([&] { return alertUp(settle()); })) << appLog();
        save("alert-4-notice");
        press("Return");
        Shot page = save("alert-4-answered");
        // The page's name has the ring (a field a little below the bar).
        Box b = ringBox(page);
        EXPECT_TRUE(!b.empty() && b.y0 > kBar && b.y1 < kBar + 4 * kRow && b.x0 > kW / 4) << b;
        press("Escape");
        save("alert-4-back");
        EXPECT_EQ(where(), "row 4");
    }
}

}  // namespace
