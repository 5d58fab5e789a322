// The lists and the tabs as a desktop user works them in the application, on a private X
// display with a window manager: the manual tab's list of 10,000 computers and one of 50
// scrolled with the wheel wherever the pointer is over it (also when the window is busy
// and the pointer has moved on before it gets to the wheel's steps) and dragged; the tabs,
// the list and New Computer worked with the keyboard alone (the arrows, Tab, Return,
// Escape, also on a computer's delete question), the focus in view all along, and a computer
// added that way; a computer deleted and an RDP server's certificate accepted by keys alone;
// a click on the list while another program has the focus.
// Screenshots go to <build>/test-artefacts/desktop-input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <iterator>
#include <set>

#include "catalogue/ServerInfo.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/PrivatePeer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 1024, kH = 768;
constexpr int kNavBar = 44, kTabBar = 49, kRow = 44;
// The focus ring's colour.
constexpr uint32_t kRing = 0x1565C0;

class DesktopInput : public AppUnderX {
protected:
    DesktopInput() : AppUnderX("desktop-input", kW, kH) {}
    void SetUp() override {
        AppUnderX::SetUp();
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    void TearDown() override {
        thaw();
        AppUnderX::TearDown();
    }
    // A catalogue of `n` manual computers ("Computer 00000"...), opened on the manual tab.
    void writeCatalogue(int n) {
        Value::Dict list;
        for (int i = 0; i < n; ++i) {
            auto s = ServerInfo::create();
            char name[32];
            std::snprintf(name, sizeof name, "Computer %05d", i);
            s->setName(name);
            s->setAddress("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
            s->setHasSeenPasswordPage(true);
            list["manualServer" + std::to_string(i)] = s->serverToDictionary();
        }
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(std::move(list)));
        d.setObject("selectedServerTab", Value(2));
        ASSERT_TRUE(d.synchronize());
    }
    // The window is busy (stopped) while what follows happens, and catches up on thaw():
    // it then handles all that came meanwhile at once.
    void freeze() {
        if (app.pid > 0 && !frozen_) frozen_ = ::kill(app.pid, SIGSTOP) == 0;
    }
    void thaw() {
        if (frozen_ && app.pid > 0) ::kill(app.pid, SIGCONT);
        frozen_ = false;
    }
    // Waits until the list shows rows: white rows with dark names, under the bars.
    bool listShown() {
        return waitFor(
            [&] {
                Shot s = settle();
                return s.w >= kW && s.at(kW / 2, kNavBar + 2 * kRow + 10) == 0xffffff &&
                       ink(s, 50, kNavBar, 300, kNavBar + 3 * kRow) > 300;
            });
    }
    void pointerTo(int px, int py) { xdo("mousemove --window " + window + " " + std::to_string(px) + " " + std::to_string(py)); }
    // The list's band: what lies between the bars.
    static long changed(const Shot& a, const Shot& b) {
        if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
        long n = 0;
        for (int y = kNavBar + 1; y < kH - kTabBar; ++y)
            for (int xx = 0; xx < a.w; ++xx)
                if (a.at(xx, y) != b.at(xx, y)) ++n;
        return n;
    }
    static long ink(const Shot& s, int x0, int y0, int x1, int y1) {
        long n = 0;
        for (int y = y0; y < y1 && y < s.h; ++y)
            for (int xx = x0; xx < x1 && xx < s.w; ++xx)
                if (s.at(xx, y) != 0xffffff) ++n;
        return n;
    }
    // The rows of the window where the focus ring runs across (at least `length` of its
    // pixels between x0 and x1): its top and bottom edges. {-1, -1} when there is none.
    static std::pair<int, int> ringEdges(const Shot& s, int x0, int x1, int length) {
        int top = -1, bottom = -1;
        for (int y = 0; y < s.h; ++y) {
            int n = 0;
            for (int xx = x0; xx < x1 && xx < s.w; ++xx) n += s.at(xx, y) == kRing;
            if (n >= length) {
                if (top < 0) top = y;
                bottom = y;
            }
        }
        return {top, bottom};
    }
    // The list's row (0 at the top of the list) that the ring goes round, -1 when none.
    static int ringedRow(const Shot& s) {
        auto [top, bottom] = ringEdges(s, 100, kW - 100, 400);
        if (top < kNavBar || bottom - top < kRow - 8 || bottom - top > kRow + 2) return -1;
        return (top - kNavBar) / kRow;
    }
    static int tabX(int t) { return int((t + 0.5) * kW / 5); }
    // The selected tab: the one with the accent line along its top.
    static int selectedTab(const Shot& s) {
        for (int t = 0; t < 5; ++t) {
            uint32_t m = s.at(tabX(t), kH - kTabBar + 1);
            if (((m >> 16) & 255) < 40 && ((m >> 8) & 255) > 90 && (m & 255) > 200) return t;
        }
        return -1;
    }
    Value stored(const std::string& k) { return UserDefaults(defaultsPath()).objectForKey(k); }
    // The names of the manual computers kept on disk.
    std::multiset<std::string> names() {
        std::multiset<std::string> out;
        Value list = stored("manualServerList");
        if (list.isDict())
            for (const auto& [k, record] : list.dict()) out.insert(record["name"].asString());
        return out;
    }
    // Keys pressed one right after another, with no time between them, by one xdotool: key
    // names, and text as the keys that type it (letters, digits and dots).
    void keysAtOnce(const std::vector<std::string>& keys) {
        std::string line = "key --delay 0";
        for (const auto& k : keys) line += " " + k;
        xdo(line);
    }
    static std::vector<std::string> keysFor(const std::string& text) {
        std::vector<std::string> out;
        for (char c : text) {
            if (c == '.') out.push_back("period");
            else if (std::isupper(static_cast<unsigned char>(c))) out.push_back(std::string("shift+") + char(std::tolower(c)));
            else out.push_back(std::string(1, c));
        }
        return out;
    }
    // On a computer's page that the Right arrow opened: the focus shows there, Down and End
    // take it to the page's last item (Delete Computer), and Return asks (saved as `name`).
    // The page before the question, and the question.
    std::pair<Shot, Shot> askToDelete(const std::string& name) {
        EXPECT_TRUE(waitFor([&] { return ringEdges(settle(), 100, kW - 100, 400).first != -1; }));
        press("Down");
        press("End");
        Shot onDelete = settle();
        press("Return");
        Shot asked = save(name);
        EXPECT_GT(changed(onDelete, asked), 20000);
        return {onDelete, asked};
    }

private:
    bool frozen_ = false;
};

// Wherever the pointer is over the list (a name, an icon, a detail button, a row's gap, the
// lowest row) the wheel moves it, a notch at a time, both ways, also when the window is
// busy while the notches come and the pointer has gone on to the bars by the time it takes
// them; a drag moves it too. The same for a list of 10,000 and one of 50.
TEST_F(DesktopInput, WheelAndDragScrollTheListWhateverItsLengthAndWhereverThePointerIs) {
    for (int n : {10000, 50}) {
        SCOPED_TRACE(n);
        writeCatalogue(n);
        ASSERT_TRUE(launch()) << appLog();
        ASSERT_TRUE(listShown()) << appLog();
        Shot top = save("list-" + std::to_string(n) + "-top");
        struct Where {
            int x, y;
        } points[] = {{200, kNavBar + kRow / 2}, {30, kNavBar + 3 * kRow + 20}, {kW - 22, kNavBar + 5 * kRow + 22},
                      {kW / 2, kNavBar + 2 * kRow}, {kW / 2, kH - kTabBar - 5}};
        for (const auto& p : points) {
            freeze();
            wheel(p.x, p.y, 5, 3);
            pointerTo(kW / 2, kNavBar / 2);
            thaw();
            Shot down = settle();
            EXPECT_GT(changed(top, down), 5000) << p.x << "," << p.y;
            freeze();
            wheel(p.x, p.y, 4, 3);
            pointerTo(tabX(0), kH - 20);
            thaw();
            EXPECT_LT(changed(top, settle()), 200) << p.x << "," << p.y;
        }
        // Sixty notches down: other rows; sixty up: the first rows again.
        freeze();
        wheel(kW / 2, kH / 2, 5, 60);
        pointerTo(kW / 2, kNavBar / 2);
        thaw();
        Shot far = save("list-" + std::to_string(n) + "-wheeled");
        EXPECT_GT(changed(top, far), 5000);
        wheel(kW / 2, kH / 2, 4, 60);
        EXPECT_LT(changed(top, settle()), 200);
        // Dragged up by 300 points and back down.
        swipe(kW / 2, kH - 150, kW / 2, kH - 450);
        Shot dragged = save("list-" + std::to_string(n) + "-dragged");
        EXPECT_GT(changed(top, dragged), 5000);
        swipe(kW / 2, kH - 450, kW / 2, kH - 150);
        EXPECT_LT(changed(top, settle()), 200);
        app.stop();
    }
}

// Another program has the focus; a click on a computer of the list opens it, the click that
// brings the window to the front being one like any other. The window is busy as the click
// comes, so that it handles the focus and the click together.
TEST_F(DesktopInput, TheClickThatBringsTheWindowToTheFrontOpensTheComputer) {
    writeCatalogue(50);
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(listShown()) << appLog();
    Shot list = settle();
    Child other = spawn({"xmessage", "-geometry", "+700+600", "Another program"},
                        {"DISPLAY=" + x.display, "HOME=" + work}, work + "/xmessage.log");
    other.watch("xmessage");
    std::string otherWindow;
    ASSERT_TRUE(waitFor(
        [&] {
            std::istringstream ids(run("DISPLAY=" + x.display + " xdotool search --name '^xmessage$' 2>/dev/null"));
            return bool(ids >> otherWindow);
        }));
    xdo("windowactivate --sync " + otherWindow + " windowfocus --sync " + otherWindow);
    ASSERT_NE(run("DISPLAY=" + x.display + " xdotool getwindowfocus").find(otherWindow), std::string::npos);
    freeze();
    click(200, kNavBar + kRow / 2);
    thaw();
    EXPECT_TRUE(waitFor([&] { return changed(list, settle()) > 5000; })) << appLog();
    save("focus-click");
}

// Without the mouse: the first arrow shows the focus on the list's first row, the arrows
// move it (the list follows), the Right arrow opens a computer's page (where Escape is the
// Cancel of the delete question) and Escape comes back to it; Tab goes round the add
// button, the list and the tab bar, whose arrows change the tab; Return on the add button
// opens New Computer in its name (Escape goes back to the add button), from where Tab, Tab
// and Return open the address, Return
// goes from the address to the port (which keeps digits only), and Save Computer adds the
// computer with all that was typed, beside the others.
TEST_F(DesktopInput, TheKeyboardAloneWorksTheTabsTheListAndNewComputer) {
    writeCatalogue(50);
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(listShown()) << appLog();
    Shot start = save("keys-01-list");
    EXPECT_EQ(ringedRow(start), -1);
    press("Down");
    Shot first = save("keys-02-first-row");
    EXPECT_EQ(ringedRow(first), 0);
    press("Down", 3);
    EXPECT_EQ(ringedRow(settle()), 3);
    press("Up");
    EXPECT_EQ(ringedRow(settle()), 2);
    // Further down than the window shows: the list scrolls with the focus, which stays in view.
    press("Down", 20);
    Shot low = save("keys-03-scrolled-with-the-focus");
    EXPECT_GT(changed(first, low), 5000);
    EXPECT_GE(ringedRow(low), 5);
    press("Home");
    EXPECT_EQ(ringedRow(settle()), 0);
    press("Down", 2);
    // Its page, where the focus shows in its name: Down to its rows, End reaches Delete
    // Computer, whose question Escape answers with Cancel; Escape again, back to the list,
    // the focus on the same computer.
    press("Right");
    Shot page = save("keys-04-computer-page");
    EXPECT_GT(changed(first, page), 5000);
    auto [onDelete, asked] = askToDelete("keys-04-delete-asked");
    press("Escape");
    EXPECT_LT(changed(onDelete, settle()), 500);
    EXPECT_EQ(stored("manualServerList").dict().size(), 50u);
    press("Escape");
    Shot back = save("keys-05-back-on-the-list");
    EXPECT_TRUE(waitFor([&] { return ringedRow(settle()) == 2; }));

    // Tab: the tab bar, Options, the add button, the list again.
    press("Tab");
    Shot onTabs = save("keys-06-tab-bar");
    EXPECT_EQ(ringedRow(onTabs), -1);
    EXPECT_NE(ringEdges(onTabs, tabX(2) - 60, tabX(2) + 60, 60).first, -1);
    press("Right");
    Shot settings = save("keys-07-settings-tab");
    EXPECT_EQ(selectedTab(settings), 3);
    press("Left");
    EXPECT_EQ(selectedTab(settle()), 2);
    press("Tab");
    Shot onOptions = save("keys-08-options-button");
    EXPECT_NE(ringEdges(onOptions, 0, 90, 20).first, -1);
    press("Tab");
    Shot onAdd = save("keys-08-add-button");
    EXPECT_NE(ringEdges(onAdd, kW - 60, kW, 20).first, -1);
    press("Return");
    Shot newComputer = save("keys-09-new-computer");
    EXPECT_GT(changed(back, newComputer), 5000);
    // Escape is Cancel: the list again, the focus on the add button; Return there once more.
    press("Escape");
    Shot cancelled = settle();
    EXPECT_LT(changed(onAdd, cancelled), 3000);
    EXPECT_NE(ringEdges(cancelled, kW - 60, kW, 20).first, -1);
    press("Return");
    EXPECT_LT(changed(newComputer, settle()), 3000);

    // New Computer opens in its name: typed first, it is the name. Tab, Tab: Protocol,
    // Address (never Cancel); Return opens the address, where Return goes from the address
    // to the port and ends editing there.
    Shot named = save("keys-10-new-computer-name");
    EXPECT_NE(ringEdges(named, 100, kW - 100, 400).first, -1);
    type("Desk");
    press("Tab", 2);
    press("Return");
    Shot address = save("keys-11-address");
    EXPECT_GT(changed(newComputer, address), 2000);
    type("127.0.0.1");
    press("Return");
    press("ctrl+a");
    type("59X01");
    press("Return");
    save("keys-12-address-and-port");
    // Back on New Computer, the focus on the address row again: down to Save Computer, Return.
    press("Escape");
    EXPECT_TRUE(waitFor([&] { return ringEdges(settle(), 100, kW - 100, 400).first != -1; }));
    press("End");
    save("keys-13-save-computer");
    press("Return");
    save("keys-14-saved");
    // Saved with the name, the address and the port as typed (the port without its letter),
    // beside the fifty that were there.
    auto added = [&]() -> Value {
        Value list = stored("manualServerList");
        for (const auto& [k, record] : list.dict())
            if (record["address"].asString() == "127.0.0.1") return record;
        return Value();
    };
    ASSERT_TRUE(waitFor([&] { return !added().isNull(); })) << appLog();
    EXPECT_EQ(added()["name"].asString(), "Desk");
    EXPECT_EQ(added()["port"].asInt(), 5901);
    EXPECT_EQ(stored("manualServerList").dict().size(), 51u);
}

// Questions answered by keys alone, in the order a user meets them: a computer's delete
// question (Return there is Cancel; Tab shows the ring on Cancel, Up moves it to Delete,
// Return deletes), then an RDP server's certificate (Return there is Reject; Tab shows the
// ring on Reject, Tab moves it to Accept, Return accepts and the session comes up). The
// ring shows on the button it is on, and on no other.
TEST_F(DesktopInput, QuestionsAreAnsweredByKeysAlone) {
    PrivatePeer rdp("rdp-shadow-tls", work + "/rdp");
    ASSERT_TRUE(rdp.ok()) << slurp(work + "/rdp.log");
    {
        auto spare = ServerInfo::create();
        spare->setName("Desk to delete");
        spare->setAddress("10.1.0.1");
        spare->setHasSeenPasswordPage(true);
        auto lab = ServerInfo::create();
        lab->setName("Lab RDP");
        lab->setProtocol(2);
        lab->setAddress("127.0.0.1");
        lab->setPort(rdp.env().port());
        lab->setHasSeenPasswordPage(true);
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(Value::Dict{{"manualServer0", spare->serverToDictionary()},
                                                          {"manualServer1", lab->serverToDictionary()}}));
        d.setObject("selectedServerTab", Value(2));
        ASSERT_TRUE(d.synchronize());
    }
    auto names = [&] {
        std::set<std::string> out;
        Value list = stored("manualServerList");
        for (const auto& [k, record] : list.dict()) out.insert(record["name"].asString());
        return out;
    };
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(waitFor([&] { return ink(settle(), 50, kNavBar, 300, kNavBar + kRow) > 100; })) << appLog();

    // The first computer's page (Right), its delete question.
    press("Down");
    press("Right");
    Shot asked = askToDelete("questions-01-delete-asked").second;
    // The sheet along the bottom, 420 wide: no ring until a key moves it.
    const int sheetX0 = kW / 2 - 210, sheetX1 = kW / 2 + 210;
    EXPECT_EQ(ringEdges(asked, sheetX0, sheetX1, 300).first, -1);
    press("Tab");
    Shot onCancel = save("questions-02-ring-on-cancel");
    auto [cancelTop, cancelBottom] = ringEdges(onCancel, sheetX0, sheetX1, 300);
    EXPECT_GT(cancelTop, kH - 70) << "the ring on Cancel, the sheet's lowest button";
    press("Up");
    Shot onDeleteButton = save("questions-03-ring-on-delete");
    auto [deleteTop, deleteBottom] = ringEdges(onDeleteButton, sheetX0, sheetX1, 300);
    EXPECT_LT(deleteBottom, cancelTop) << "the ring on Delete, above Cancel, and only there";
    EXPECT_GT(deleteBottom - deleteTop, 30);
    press("Return");
    EXPECT_TRUE(waitFor([&] { return names() == std::set<std::string>{"Lab RDP"}; })) << appLog();
    save("questions-04-deleted");

    // The computer left, its certificate asked about.
    press("Down");
    press("Return");
    ASSERT_TRUE(waitFor([&] { return alertUp(settle()); })) << appLog();
    Shot certificate = save("questions-05-certificate");
    // The alert's two buttons side by side across its 270 points, Reject on the left.
    const int left0 = kW / 2 - 135, middle = kW / 2, right1 = kW / 2 + 135;
    EXPECT_EQ(ringEdges(certificate, left0, right1, 80).first, -1);
    press("Tab");
    Shot onReject = save("questions-06-ring-on-reject");
    EXPECT_NE(ringEdges(onReject, left0, middle, 80).first, -1);
    EXPECT_EQ(ringEdges(onReject, middle, right1, 80).first, -1);
    press("Tab");
    Shot onAccept = save("questions-07-ring-on-accept");
    EXPECT_EQ(ringEdges(onAccept, left0, middle, 80).first, -1);
    EXPECT_NE(ringEdges(onAccept, middle, right1, 80).first, -1);
    press("Return");
    // Accepted: the session's toolbar along the top, the certificate remembered.
    EXPECT_TRUE(waitFor(
        [&] {
            Shot s = shot();
            return s.w == kW && s.at(kW - 3, 2) == 0x141414 && !alertUp(s);
        }))
        << appLog();
    save("questions-08-session");
    EXPECT_NE(slurp(work + "/home/config/quenlo/rdp-certificates").find(std::to_string(rdp.env().port())), std::string::npos);
}

// New Computer and a saved computer's page opened by keys and typed in at once, with no
// time between the key that opens the page and the keys after it: what is typed while the
// page slides in goes, in order, to the name it opens in, and the names saved are those
// typed. A saved computer's name typed over and Escape back (to that computer's row,
// wherever its new name sorts it); New Computer's name, Tab, Tab, Return to its address,
// the address typed, Escape back, End and Return to save it. Each once as the keys come,
// and once while the window is busy, so that it takes the key that opens the page and all
// typed after it together.
TEST_F(DesktopInput, NamesTypedWhileTheirPageSlidesInAreSaved) {
    writeCatalogue(3);
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(listShown()) << appLog();
    std::multiset<std::string> expected = names();
    press("Down");
    ASSERT_TRUE(waitFor([&] { return ringedRow(settle()) == 0; })) << appLog();
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "the window busy" : "the keys as they come");
        const std::string name = busy ? "Qr61u5" : "Np50t4";
        Shot list = settle();
        int row = ringedRow(list);
        ASSERT_GE(row, 0);
        std::vector<std::string> keys{"Right"};
        for (auto& k : keysFor(name)) keys.push_back(k);
        keys.push_back("Escape");
        if (busy) freeze();
        keysAtOnce(keys);
        thaw();
        save(std::string("slide-01-saved-page-") + (busy ? "busy" : "idle"));
        // The computer of that row renamed: one of the names before is gone, the typed one came.
        EXPECT_TRUE(waitFor([&] { return names().count(name) == 1 && names().size() == expected.size(); }))
            << appLog();
        std::multiset<std::string> now = names();
        std::vector<std::string> gone;
        std::set_difference(expected.begin(), expected.end(), now.begin(), now.end(), std::back_inserter(gone));
        EXPECT_EQ(gone.size(), 1u);
        expected = now;
        // Back on the list, the focus is on that computer, in the row its new name sorts it
        // to (the names sort alike in the list and here).
        int renamed = int(std::distance(now.begin(), now.find(name)));
        EXPECT_TRUE(waitFor([&] { return ringedRow(settle()) == renamed; })) << appLog();
    }
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "the window busy" : "the keys as they come");
        const std::string name = busy ? "Desk7b" : "Desk7a", address = busy ? "127.0.0.8" : "127.0.0.7";
        // From the list's row to the add button: the tab bar, Options, the add button.
        press("Tab", 3);
        auto [ringTop, ringBottom] = ringEdges(settle(), kW - 60, kW, 20);
        ASSERT_TRUE(ringTop != -1 && ringBottom < kNavBar) << appLog();
        std::vector<std::string> keys{"Return"};
        for (auto& k : keysFor(name)) keys.push_back(k);
        for (const char* k : {"Tab", "Tab", "Return"}) keys.push_back(k);
        for (auto& k : keysFor(address)) keys.push_back(k);
        for (const char* k : {"Escape", "End", "Return"}) keys.push_back(k);
        if (busy) freeze();
        keysAtOnce(keys);
        thaw();
        save(std::string("slide-02-new-computer-") + (busy ? "busy" : "idle"));
        auto added = [&]() -> Value {
            Value list = stored("manualServerList");
            if (list.isDict())
                for (const auto& [k, record] : list.dict())
                    if (record["address"].asString() == address) return record;
            return Value();
        };
        ASSERT_TRUE(waitFor([&] { return !added().isNull(); })) << appLog();
        EXPECT_EQ(added()["name"].asString(), name);
        expected.insert(name);
        EXPECT_EQ(names(), expected);
    }
}

// The first keys the window gets, all at once, with no time between them (as a fast typist,
// a password manager's auto-type or a paste tool gives them): the first after the start,
// the first after a click, and keys that came while the window was stopped, which it takes
// all together when it goes on. The Down arrow shows the focus on the list, the Right arrow
// opens that computer's page, the name is typed there and Escape goes back: the name saved
// is the one typed, whole. The name's letters come as a person types them on the keyboard
// layout of the case: a letter made of more than one key (a dead key and a letter, or the
// Compose key and two more) is one letter of the name, as it is in a field that already has
// the keyboard; Caps Lock, AltGr, another layout's letters (alone, or switched to), the
// keypad. And New Computer opened by Tab, Tab and Return as the first keys after the start,
// its name and address typed and saved with End and Return. Each case in an application of
// its own (in a UTF-8 locale, with the window system's own composition and no input-method
// server), ended (SIGTERM) once it has handled the keys: what it saved is then on disk.
TEST_F(DesktopInput, TheFirstKeysTypedReachThePageTheyOpen) {
    enum class Before { Nothing, Click, ClickThenStopped };
    struct Case {
        std::string name;
        Before before;
        std::vector<std::string> keys;
        std::string typed;
        bool adds = false;  // a computer added, not one renamed
        // setxkbmap's arguments: the keyboard's layout and options.
        std::string layout = "us";
    };
    auto rename = [&](const std::vector<std::string>& nameKeys) {
        std::vector<std::string> keys{"Down", "Right"};
        keys.insert(keys.end(), nameKeys.begin(), nameKeys.end());
        keys.push_back("Escape");
        return keys;
    };
    std::vector<std::string> newComputer{"Tab", "Tab", "Return"};
    for (auto& k : keysFor("Loft9")) newComputer.push_back(k);
    for (const char* k : {"Tab", "Tab", "Return"}) newComputer.push_back(k);
    for (auto& k : keysFor("127.0.0.9")) newComputer.push_back(k);
    for (const char* k : {"Escape", "End", "Return"}) newComputer.push_back(k);
    std::vector<Case> cases = {
        {"after-start", Before::Nothing, rename(keysFor("Np50t4")), "Np50t4"},
        {"after-click", Before::Click, rename(keysFor("Yp71e2")), "Yp71e2"},
        {"stopped", Before::ClickThenStopped, rename(keysFor("Kw38b9")), "Kw38b9"},
        {"new-computer", Before::Nothing, newComputer, "Loft9", true},
    };
    // Letters made of more than one key, as the first keys after the start, after a click,
    // and while the window was stopped.
    const struct {
        const char* name;
        std::string layout;
        std::vector<std::string> keys;
        std::string typed;
    } composed[] = {
        {"dead-diaeresis", "us -variant intl", {"x", "dead_diaeresis", "a", "y"}, "x\u00E4y"},
        {"dead-circumflex", "de", {"x", "dead_circumflex", "a", "z"}, "x\u00E2z"},
        {"compose", "us -option compose:ralt", {"x", "Multi_key", "quotedbl", "a", "y"}, "x\u00E4y"},
    };
    for (const auto& c : composed)
        for (auto [before, when] : {std::pair{Before::Nothing, "after-start"}, std::pair{Before::Click, "after-click"},
                                    std::pair{Before::ClickThenStopped, "stopped"}})
            cases.push_back({std::string(c.name) + "-" + when, before, rename(c.keys), c.typed, false, c.layout});
    // The keys' own text on other layouts and with modifiers, as the first keys.
    cases.push_back({"caps-lock", Before::Nothing, rename({"x", "Caps_Lock", "a", "b", "Caps_Lock", "y"}), "xABy"});
    cases.push_back({"altgr", Before::Nothing, rename({"x", "ISO_Level3_Shift+q", "y"}), "x@y", false, "de"});
    cases.push_back({"russian", Before::Nothing, rename({"Cyrillic_de", "Cyrillic_o", "Cyrillic_em"}),
                     "\u0434\u043E\u043C", false, "ru"});
    cases.push_back({"keypad", Before::Nothing, rename({"x", "KP_1", "KP_Add", "y"}), "x1+y"});
    // The second layout's letter while the key that switches to it (the right Alt here) is held.
    cases.push_back({"group-switch", Before::Nothing, rename({"x", "Mode_switch+l", "y"}), "x\u0434y", false,
                     "us,ru -option grp:switch"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeCatalogue(3);
        const std::multiset<std::string> before = names();
        const std::string setLayout = "setxkbmap -display " + x.display + " -option '' " + c.layout;
        ASSERT_TRUE(succeeds(setLayout)) << setLayout;
        ASSERT_TRUE(launch({"LC_ALL=C.UTF-8", "XMODIFIERS=@im=none"})) << appLog();
        ASSERT_TRUE(listShown()) << appLog();
        if (c.before != Before::Nothing) {
            // The keyboard in use (the focus shows on the list), then a click where it finds
            // nothing to press (the list below its last row), which hides the focus.
            press("Down");
            ASSERT_EQ(ringedRow(settle()), 0) << appLog();
            click(kW / 2, kNavBar + 6 * kRow);
            ASSERT_EQ(ringedRow(settle()), -1) << "a click hides the focus";
        }
        if (c.before == Before::ClickThenStopped) freeze();
        keysAtOnce(c.keys);
        thaw();
        save("first-keys-" + c.name);
        ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
        ASSERT_EQ(app.wait(), 0) << appLog();
        // One name came (the computer renamed, or the one added), the one typed.
        std::multiset<std::string> after = names();
        std::vector<std::string> came;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(came));
        EXPECT_EQ(came, std::vector<std::string>{c.typed}) << appLog();
        EXPECT_EQ(after.size(), before.size() + (c.adds ? 1 : 0));
    }
}

}  // namespace
