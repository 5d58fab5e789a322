// A field being edited on a computer's pages when the window is closed (the window
// manager's close), in the application at phone size on a private X display with openbox:
// the editing ends as leaving the field ends it, so what was typed is kept under the same
// rules (a name another saved computer has is not taken, and the next start says so), the
// application ends by itself, and a computer being added (New Computer) is not saved.
// Screenshots go to <build>/test-artefacts/close-editing-<case>.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>

#include "catalogue/ServerInfo.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 360, kH = 720;

class EditingAtClose;

// close-editing-<case> (each case keeps its screenshots apart).
std::string artefactsName() {
    std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (auto slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
    return "close-editing-" + n;
}

// The saved record whose `key` is `value` (null for none).
Value find(const std::vector<Value>& saved, const std::string& key, const std::string& value) {
    for (const auto& r : saved)
        if (r[key].asString() == value) return r;
    return Value();
}

// One case: where it starts (the list's row of the computer whose page opens, or -1 for New
// Computer), what is typed there, and what the catalogue holds once the window has closed.
struct Case {
    std::string name;
    int row;
    std::function<void(EditingAtClose&)> type;
    std::function<void(const std::vector<Value>& saved)> check;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class EditingAtClose : public AppUnderX, public ::testing::WithParamInterface<Case> {
public:
    EditingAtClose() : AppUnderX(artefactsName(), kW, kH) {}
    using AppUnderX::press;
    using AppUnderX::save;
    using AppUnderX::typeIn;

    void SetUp() override {
        AppUnderX::SetUp();
        writeCatalogue("Attic");
        UserDefaults d(defaultsPath());
        d.setObject("selectedServerTab", Value(2));
        ASSERT_TRUE(d.synchronize());
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }

    // Three saved computers on the manual tab, which opens first, in the list's order: a VNC
    // one named `first`, an RDP one and another VNC one.
    void writeCatalogue(const std::string& first) {
        Value::Dict list;
        auto add = [&](const std::string& name, const std::string& address, bool rdp) {
            auto s = ServerInfo::create();
            s->setName(name);
            s->setAddress(address);
            if (rdp) s->setProtocol(2);
            s->setPort(rdp ? 3389 : 5900);
            s->setHasSeenPasswordPage(true);
            list["manualServer" + std::to_string(list.size())] = s->serverToDictionary();
        };
        add(first, "10.1.0.1", false);
        add("Bench", "10.1.0.2", true);
        add("Garage", "10.1.0.3", false);
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(std::move(list)));
        ASSERT_TRUE(d.synchronize());
    }

    // Started, its list drawn (the first row's icon and name under the bar).
    Shot start() {
        if (!launch()) {
            ADD_FAILURE() << "no window: " << appLog();
            return {};
        }
        Shot s;
        if (!waitFor([&] { return count(s = settle(), 0, 46, kW / 2, 86) > 300; }))
            ADD_FAILURE() << "the list was not drawn: " << appLog();
        return s;
    }
    // Pixels other than white in a rectangle of the window.
    static long count(const Shot& s, int x0, int y0, int x1, int y1) {
        long n = 0;
        for (int y = std::max(0, y0); y < y1 && y < s.h; ++y)
            for (int x = std::max(0, x0); x < x1 && x < s.w; ++x) n += s.at(x, y) != 0xffffff;
        return n;
    }
    static long changed(const Shot& a, const Shot& b) {
        if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
        long n = 0;
        for (size_t i = 0; i < a.rgb.size(); ++i) n += a.rgb[i] != b.rgb[i];
        return n;
    }
    // From the list, with the keyboard: the page of the computer in `row` (its row's detail
    // button, the Right arrow), or New Computer (the add button, Tab three times from the list).
    void openPage(int row, const Shot& list) {
        press("Down");
        if (row < 0)
            press("Tab", 3);
        else
            press("Down", row);
        press(row < 0 ? "Return" : "Right");
        Shot page = save("01-page");
        ASSERT_GT(changed(list, page), 3000) << appLog();
    }
    // The window manager's close, as the frame's close button gives it; the application
    // ends by itself, and well.
    void closeWindow() {
        run("DISPLAY=" + x.display + " wmctrl -i -c " + window);
        // Waited for until it ends, or the test's time is up (it then hangs).
        EXPECT_EQ(app.wait(testSecondsLeft()), 0) << appLog();
    }
    // The files that keep names refused at close for the next start.
    std::vector<std::string> refusedNamesFiles() const {
        std::vector<std::string> out;
        std::error_code none;
        for (const auto& e : std::filesystem::directory_iterator(work + "/home/state/quenlo", none))
            if (e.path().filename().string().rfind("refused-names-", 0) == 0) out.push_back(e.path());
        return out;
    }
    // The saved computers as the file holds them.
    std::vector<Value> saved() {
        std::vector<Value> out;
        Value list = UserDefaults(defaultsPath()).objectForKey("manualServerList");
        if (list.isDict())
            for (const auto& [k, record] : list.dict()) out.push_back(record);
        return out;
    }
};

TEST_P(EditingAtClose, WhatTheFieldBeingEditedHoldsIsKeptAsLeavingItKeepsIt) {
    const Case& c = GetParam();
    Shot list = start();
    ASSERT_FALSE(HasFailure());
    openPage(c.row, list);
    ASSERT_FALSE(HasFailure());
    c.type(*this);
    save("02-typed");
    closeWindow();
    c.check(saved());
}

// The computer renamed at close has its new name when the application starts again: its
// list is drawn as the list of a catalogue saved under that name.
TEST_F(EditingAtClose, ARenameAtCloseIsTheNameAfterARestart) {
    Shot list = start();
    ASSERT_FALSE(HasFailure());
    openPage(0, list);
    ASSERT_FALSE(HasFailure());
    typeIn("Attic room");
    closeWindow();
    ASSERT_EQ(find(saved(), "address", "10.1.0.1")["name"].asString(), "Attic room");

    Shot restarted = start();
    snap("03-restarted");
    closeWindow();
    writeCatalogue("Attic room");
    Shot expected = start();
    snap("04-saved-so");
    EXPECT_EQ(changed(restarted, expected), 0);
    EXPECT_GT(changed(list, restarted), 0);
}

// A name refused at close (another saved computer has it) is told at the next start: the
// computer keeps its name, and an alert says so over the list. Quenlo ended (SIGTERM) while
// that alert is up tells it again at the start after; once answered, a start after that
// shows it no more. The name refused as the window closes, and as Quenlo is ended by
// SIGTERM, which ends it as a close does.
TEST_F(EditingAtClose, ANameRefusedAtCloseIsToldUntilItsAlertIsAnswered) {
    for (const bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "SIGTERM" : "the window closed");
        const std::string way = signalled ? "-sigterm" : "-closed";
        Shot list = start();
        ASSERT_FALSE(HasFailure());
        openPage(0, list);
        ASSERT_FALSE(HasFailure());
        typeIn("Garage");
        if (signalled) {
            ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
            EXPECT_EQ(app.wait(testSecondsLeft()), 0) << appLog();
        } else {
            closeWindow();
        }
        EXPECT_EQ(find(saved(), "address", "10.1.0.1")["name"].asString(), "Attic");
        ASSERT_EQ(refusedNamesFiles().size(), 1u) << appLog();
        const std::string kept = slurp(refusedNamesFiles()[0]);
        for (const char* name : {"Garage", "Attic"}) EXPECT_NE(kept.find(name), std::string::npos) << kept;
        EXPECT_EQ(std::filesystem::status(refusedNamesFiles()[0]).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        start();
        Shot told = save("03-told-at-start" + way);
        EXPECT_GE(alertBoxBottom(told, true), 0) << "no alert at the next start: " << appLog();
        // Ended while the alert is up, before anyone read it: told again.
        ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
        EXPECT_EQ(app.wait(testSecondsLeft()), 0) << appLog();
        ASSERT_EQ(refusedNamesFiles().size(), 1u) << "forgotten unanswered: " << appLog();
        start();
        Shot again = save("04-told-again" + way);
        EXPECT_GE(alertBoxBottom(again, true), 0) << "not told again after an end over the alert: " << appLog();
        press("Return");
        EXPECT_TRUE(waitFor([&] { return refusedNamesFiles().empty(); })) << "kept once answered: " << appLog();
        closeWindow();
    }
    start();
    Shot after = save("05-start-after");
    EXPECT_LT(alertBoxBottom(after, true), 0) << "told again";
    closeWindow();
}

const Case kCases[] = {
    // Blanks around the name are dropped, as when the field is left.
    {"Rename", 0, [](EditingAtClose& t) { t.typeIn("  Workshop  "); },
     [](const std::vector<Value>& saved) {
         EXPECT_EQ(find(saved, "address", "10.1.0.1")["name"].asString(), "Workshop");
         EXPECT_EQ(saved.size(), 3u);
     }},
    // The name of another saved computer: not taken, and saying so cannot hold the close up.
    {"RenameToATakenName", 0, [](EditingAtClose& t) { t.typeIn("Garage"); },
     [](const std::vector<Value>& saved) {
         EXPECT_EQ(find(saved, "address", "10.1.0.1")["name"].asString(), "Attic");
         EXPECT_EQ(find(saved, "address", "10.1.0.3")["name"].asString(), "Garage");
         EXPECT_EQ(saved.size(), 3u);
     }},
    // The address typed and left with Tab; the port being edited at close.
    {"AddressAndPort", 0,
     [](EditingAtClose& t) {
         t.press("Down", 2);
         t.press("Return");
         t.save("02-address-screen");
         t.typeIn("10.9.8.7");
         t.press("Tab");
         t.typeIn("5911");
     },
     [](const std::vector<Value>& saved) {
         Value attic = find(saved, "name", "Attic");
         EXPECT_EQ(attic["address"].asString(), "10.9.8.7");
         EXPECT_EQ(attic["port"].asInt(), 5911);
     }},
    // An RDP computer's startup program, on a page of its RDP settings whose fields are
    // written back when the page goes.
    {"RdpStartupProgram", 1,
     [](EditingAtClose& t) {
         t.press("Down", 4);
         t.press("Return");
         t.save("02-rdp-settings");
         t.press("Down", 4);
         t.press("Return");
         t.save("02-startup-program");
         t.typeIn("notepad.exe");
     },
     [](const std::vector<Value>& saved) {
         EXPECT_EQ(find(saved, "name", "Bench")["rdpStartupAppPath"].asString(), "notepad.exe");
     }},
    // A computer being added is saved by its Save button alone.
    {"NewComputer", -1,
     [](EditingAtClose& t) {
         t.typeIn("Spare");
         t.press("Down", 2);
         t.press("Return");
         t.save("02-address-screen");
         t.typeIn("10.5.5.5");
     },
     [](const std::vector<Value>& saved) {
         EXPECT_EQ(saved.size(), 3u);
         EXPECT_TRUE(find(saved, "name", "Spare").isNull());
         EXPECT_TRUE(find(saved, "address", "10.5.5.5").isNull());
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, EditingAtClose, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
