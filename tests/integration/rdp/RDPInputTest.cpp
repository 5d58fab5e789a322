// Keys, characters and the pointer of an RDP session, checked where they arrive: on the
// display that FreeRDP's shadow server shows and on the Xvnc behind xrdp (an X client logs
// the keysyms and buttons it receives there), and at the in-process test server for the
// characters those servers cannot type (Unicode events).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <xkbcommon/xkbcommon-compose.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "integration/rdp/RdpSessionFixture.h"
#include "screen/KeyboardHandler.h"
#include "support/RdpTestServer.h"

namespace ql::test {
namespace {

// An X client that logs the keys and buttons a display receives (tests/support/xinputlog.c).
class XInputLog {
public:
    XInputLog(const std::string& display, const std::string& path) : path_(path) {
        std::remove(path.c_str());
        process_ = spawn({QUENLO_XINPUTLOG, display, path}, {}, "");
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    bool ready() const {
        auto l = lines();
        return std::find(l.begin(), l.end(), "ready") != l.end();
    }
    // Where the display's pointer was when the log started.
    std::optional<std::pair<int, int>> pointerAtStart() const {
        for (const auto& l : lines()) {
            int x = 0, y = 0;
            if (std::sscanf(l.c_str(), "pointer %d %d", &x, &y) == 2) return std::make_pair(x, y);
        }
        return std::nullopt;
    }
    // The keys pressed since the log started, modifiers and locks left out.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.rfind("key ", 0) != 0) continue;
            std::string k = l.substr(4);
            static const char* const skip[] = {"Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R",
                                               "ISO_Level3_Shift", "Caps_Lock", "Meta_L", "Super_L", "Mode_switch"};
            if (std::find(std::begin(skip), std::end(skip), k) == std::end(skip)) out.push_back(k);
        }
        return out;
    }
    std::vector<std::string> buttons() const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.rfind("button ", 0) == 0 || l.rfind("release ", 0) == 0) out.push_back(l);
        return out;
    }

private:
    std::string path_;
    Child process_;
};

// What keys named as the log names them type for an application on the display: a dead key
// and the key after it become the one character X's compose rules for UTF-8 locales give
// ("dead_circumflex space" is "asciicircum"); any other key is itself.
std::vector<std::string> composed(const std::vector<std::string>& keys) {
    struct Table {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
        xkb_compose_table* table =
            context ? xkb_compose_table_new_from_locale(context, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS) : nullptr;
    };
    static Table t;
    std::vector<std::string> out;
    if (!t.table) {
        ADD_FAILURE() << "no compose table for en_US.UTF-8";
        return out;
    }
    xkb_compose_state* state = xkb_compose_state_new(t.table, XKB_COMPOSE_STATE_NO_FLAGS);
    for (const auto& k : keys) {
        xkb_compose_state_feed(state, xkb_keysym_from_name(k.c_str(), XKB_KEYSYM_NO_FLAGS));
        switch (xkb_compose_state_get_status(state)) {
            case XKB_COMPOSE_COMPOSING: break;
            case XKB_COMPOSE_COMPOSED: {
                char name[64];
                xkb_keysym_get_name(xkb_compose_state_get_one_sym(state), name, sizeof name);
                out.push_back(name);
                xkb_compose_state_reset(state);
                break;
            }
            case XKB_COMPOSE_CANCELLED: out.push_back("(cancelled) " + k); break;
            case XKB_COMPOSE_NOTHING: out.push_back(k); break;
        }
    }
    xkb_compose_state_unref(state);
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
    return out;
}

_rfbPointerEventMsg pointer(uint8_t mask, uint16_t x, uint16_t y) {
    _rfbPointerEventMsg m;
    m.buttonMask = mask;
    m.x = htons(x);
    m.y = htons(y);
    return m;
}

QuenloKeyEvent keysym(uint32_t k, bool down) {
    QuenloKeyEvent e;
    e.key = k;
    e.down = down;
    return e;
}

class RDPInput : public RdpSessionTest {
protected:
    Peer shadow{"rdp-shadow-input"};
    Peer xrdp{"xrdp-input"};

    // Sets the keyboard layout of an X display (as the remote computer's own layout).
    static void setLayout(const Peer& peer, const std::string& layout) {
        ASSERT_TRUE(succeeds("setxkbmap -display " + peer.get("DISPLAY") + " " + layout));
    }
    std::unique_ptr<XInputLog> startLog(const Peer& peer) {
        auto log = std::make_unique<XInputLog>(peer.get("DISPLAY"), std::string(QUENLO_BINARY_DIR) + "/test-home/" +
                                                                          peer.name() + "-input.log");
        EXPECT_TRUE(runUntil([&] { return log->ready(); }));
        return log;
    }
    KeyboardHandler& keyboard() { return *sessionView()->keyboardHandler(); }
    // A record whose keyboard layout is the given one (the remote computer's).
    ServerInfoRef recordWithLayout(const Peer& peer, const std::string& layoutId) {
        auto s = record(peer.port(), peer.get("USERNAME"), peer.get("PASSWORD"));
        s->setMacScancodeKeyboardMappingID(layoutId);
        return s;
    }
    bool keysAre(const XInputLog& log, const std::vector<std::string>& want) {
        return runUntil([&] { return log.keys() == want; });
    }
    // Types text as a US keyboard gives it to the application: its Shift key goes down
    // (the session's key events) before each character that the US layout types with
    // Shift and up after it, and the character comes as text.
    static void typeOnUSKeyboard(const std::string& text) {
        static const std::string shifted = "~!@#$%^&*()_+{}|:\"<>?ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        auto& app = Application::shared();
        for (char c : text) {
            bool shift = shifted.find(c) != std::string::npos;
            if (shift) app.sendKey({KeyEvent::FlagsChanged, kHidLeftShift, kKeyModifierShift});
            app.sendText(std::string(1, c));
            if (shift) app.sendKey({KeyEvent::FlagsChanged, kHidLeftShift, 0});
        }
    }
};

TEST_F(RDPInput, KeysAndTypedTextArriveOnTheShadowedDisplay) {
    QL_REQUIRE_PEER(shadow);
    setLayout(shadow, "us");
    connectAndShow(recordWithLayout(shadow, "com.apple.keylayout.US"));
    auto log = startLog(shadow);
    keyboard().sendTypedText("Hi!\n");
    for (const char* k : {"Esc", "F5", "Up", "Del", "Home", "Tab", "Backspace"}) keyboard().sendKey(k, kKeyPressTap);
    std::vector<std::string> want = {"H", "i", "exclam", "Return", "Escape", "F5", "Up", "Delete", "Home", "Tab", "BackSpace"};
    EXPECT_TRUE(keysAre(*log, want)) << joined(log->keys());
    cc->hideScreenView();
    expectEndedCleanly("typed");
}

// The X keysym name of a printable ASCII character.
std::string keysymName(char c) {
    static const std::map<char, std::string> names = {
        {' ', "space"},        {'!', "exclam"},      {'"', "quotedbl"},     {'#', "numbersign"}, {'$', "dollar"},
        {'%', "percent"},      {'&', "ampersand"},   {'\'', "apostrophe"},  {'(', "parenleft"},  {')', "parenright"},
        {'*', "asterisk"},     {'+', "plus"},        {',', "comma"},        {'-', "minus"},      {'.', "period"},
        {'/', "slash"},        {':', "colon"},       {';', "semicolon"},    {'<', "less"},       {'=', "equal"},
        {'>', "greater"},      {'?', "question"},    {'@', "at"},           {'[', "bracketleft"}, {'\\', "backslash"},
        {']', "bracketright"}, {'^', "asciicircum"}, {'_', "underscore"},   {'`', "grave"},      {'{', "braceleft"},
        {'|', "bar"},          {'}', "braceright"},  {'~', "asciitilde"},
    };
    auto it = names.find(c);
    return it != names.end() ? it->second : std::string(1, c);
}

// Every printable ASCII character typed on a US keyboard arrives as itself, whatever the
// computer's layout: each with exactly the Shift and AltGr that layout needs (the
// keyboard's Shift, held on the server, goes up around a character typed without it),
// "<" on a US or Polish layout as Shift and the comma key (never the extra key of European
// keyboards, which such a server reads as ">"), and a character that the layout types only
// with a dead key (German "^" and "`") as the dead key and a space.
TEST_F(RDPInput, EveryPrintableAsciiCharacterArrivesAsItself) {
    QL_REQUIRE_PEER(shadow);
    std::string ascii;
    for (char c = 0x20; c < 0x7F; ++c) ascii += c;
    std::vector<std::string> want;
    for (char ch : ascii) want.push_back(keysymName(ch));
    struct Case {
        Peer* peer;
        const char* xkb;
        const char* layoutId;
    };
    const Case cases[] = {
        {&shadow, "us", "com.apple.keylayout.US"},      {&xrdp, "us", "com.apple.keylayout.US"},
        {&shadow, "pl", "com.apple.keylayout.Polish"},  {&shadow, "de", "com.apple.keylayout.German"},
        {&shadow, "fr", "com.apple.keylayout.French"},
    };
    for (const auto& c : cases) {
        if (!c.peer->available()) continue;
        markBaseline();
        setLayout(*c.peer, c.xkb);
        connectAndShow(recordWithLayout(*c.peer, c.layoutId));
        ASSERT_TRUE(keyboard().hiddenKeyboardView()->isFirstResponder());
        auto log = startLog(*c.peer);
        typeOnUSKeyboard(ascii);
        EXPECT_TRUE(runUntil([&] { return composed(log->keys()) == want; }))
            << c.peer->name() << " " << c.xkb << ": " << joined(composed(log->keys()));
        cc->hideScreenView();
        expectEndedCleanly(c.peer->name() + " " + c.xkb);
        setLayout(*c.peer, "us");
    }
}

TEST_F(RDPInput, AccentedLettersAndAltGrThroughTheComputersLayout) {
    QL_REQUIRE_PEER(shadow);
    // French: é is a key of its own, € is AltGr with E.
    setLayout(shadow, "fr");
    connectAndShow(recordWithLayout(shadow, "com.apple.keylayout.French"));
    {
        auto log = startLog(shadow);
        keyboard().sendTypedText("é€a");
        EXPECT_TRUE(keysAre(*log, {"eacute", "EuroSign", "a"})) << joined(log->keys());
    }
    cc->hideScreenView();
    expectEndedCleanly("French");
    // German: AltGr with Q types "@".
    markBaseline();
    setLayout(shadow, "de");
    connectAndShow(recordWithLayout(shadow, "com.apple.keylayout.German"));
    {
        auto log = startLog(shadow);
        keyboard().sendTypedText("@zy");
        EXPECT_TRUE(keysAre(*log, {"at", "z", "y"})) << joined(log->keys());
    }
    cc->hideScreenView();
    expectEndedCleanly("German");
    setLayout(shadow, "us");
}

// Clicks, a wheel step and a drag with the wheel, each at a new place, sent at one instant.
// The server is FreeRDP's shadow server, which takes a move to the place where it last saw
// its pointer for no move and presses a button wherever its pointer is: the test's places
// are all different and none is where the display's pointer rests when the test begins
// (where an earlier run left it, long enough before for the server to have seen it), so
// that no move of the test is one the server may drop, however late it looks. (How the
// session holds a button that follows a quick move back is tested on a clock of its own.)
TEST_F(RDPInput, ClicksAndWheelArriveWhereThePointerIs) {
    QL_REQUIRE_PEER(shadow);
    connectAndShow(record(shadow.port()));
    auto log = startLog(shadow);
    const auto start = log->pointerAtStart();
    ASSERT_TRUE(start) << joined(log->lines());
    struct Step {
        uint8_t mask;
        int x, y;
    };
    const Step steps[] = {
        {0, 90, 40},   {1, 100, 50},      {0, 100, 50},                    // left click
        {4, 300, 200}, {0, 300, 200},                                      // right click
        {8, 10, 20},   {8, 10, 20},       {0, 10, 20},                     // a wheel step up, as the touch layer sends it
        {1, 400, 300}, {1 | 16, 400, 300}, {1, 400, 300}, {0, 400, 300},  // the wheel during a drag
    };
    int dx = 0;
    while (std::any_of(std::begin(steps), std::end(steps),
                       [&](const Step& s) { return std::make_pair(s.x + dx, s.y) == *start; }))
        ++dx;
    for (const auto& s : steps) cc->sendPointerInput(pointer(s.mask, uint16_t(s.x + dx), uint16_t(s.y)));
    auto at = [dx](const char* what, int x, int y) {
        return std::string(what) + " " + std::to_string(x + dx) + " " + std::to_string(y);
    };
    const std::vector<std::string> want = {
        at("button 1", 100, 50),   at("release 1", 100, 50),   at("button 3", 300, 200), at("release 3", 300, 200),
        at("button 4", 10, 20),    at("release 4", 10, 20),    at("button 1", 400, 300), at("button 5", 400, 300),
        at("release 5", 400, 300), at("release 1", 400, 300)};
    // Every button arrives (the server drops none): once they are all there, they are
    // compared.
    ASSERT_TRUE(runUntil([&] { return log->buttons().size() >= want.size(); })) << joined(log->buttons());
    EXPECT_EQ(joined(log->buttons()), joined(want)) << "the pointer was at " << start->first << ", " << start->second;
    cc->hideScreenView();
    expectEndedCleanly("clicked");
}

// The shadow server looks where its display's pointer is 16 times a second, and the session
// holds a press that follows a quick move back for two of those looks. On a machine busy with
// other work the server's looks come late, past the hold, and the press lands where the
// pointer went away to whatever the client does: the server and its display go ahead of the
// other work (every thread of both; the server's later threads inherit it), so that its
// looks come when it asks for them. Without the right to do so, they stay as they are.
void putAheadOfOtherWork(const Peer& peer) {
    for (const char* key : {"PID", "XPID"}) {
        const std::string tasks = "/proc/" + peer.get(key) + "/task";
        DIR* d = ::opendir(tasks.c_str());
        if (!d) continue;
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ::setpriority(PRIO_PROCESS, id_t(std::atoi(e->d_name)), -10);
        ::closedir(d);
    }
}

// The pointer goes away from where it rests and straight back, and clicks there, all at one
// instant. FreeRDP's shadow server looks where its pointer is only 16 times a second and
// takes a move to the place where it last saw it for no move: it has not seen the pointer
// leave, drops the move back and would press where the pointer went away to. The click
// still lands where it was sent: from where the display's pointer has rested since before
// the session (the session's first moves), and from a new place the pointer rested at in
// the session.
TEST_F(RDPInput, AClickAwayAndBackLandsWhereItWasSent) {
    QL_REQUIRE_PEER(shadow);
    putAheadOfOtherWork(shadow);
    connectAndShow(record(shadow.port()));
    auto log = startLog(shadow);
    const auto start = log->pointerAtStart();
    ASSERT_TRUE(start) << joined(log->lines());
    auto at = [](const char* what, int px, int py) {
        return std::string(what) + " " + std::to_string(px) + " " + std::to_string(py);
    };
    std::vector<std::string> want;
    for (bool inSession : {false, true}) {
        auto [x, y] = *start;
        if (inSession) {
            // A place new to the session and the server, where the pointer surely goes; it
            // rests there for several of the server's looks, past the session's first
            // moves. (Should the rest fall short on a busy machine, the server has not seen
            // the pointer there and takes the move back for a move all the more: the click
            // lands where it was sent either way.)
            y = y < 384 ? y + 200 : y - 200;
            cc->sendPointerInput(pointer(0, uint16_t(x), uint16_t(y)));
            RunLoop::main().runFor(0.3);
        }
        const int away = x < 512 ? x + 200 : x - 200;
        for (const auto& [mask, px] : {std::pair{0, away}, {0, x}, {1, x}, {0, x}})
            cc->sendPointerInput(pointer(uint8_t(mask), uint16_t(px), uint16_t(y)));
        want.push_back(at("button 1", x, y));
        want.push_back(at("release 1", x, y));
        ASSERT_TRUE(runUntil([&] { return log->buttons().size() >= want.size(); })) << joined(log->buttons());
        EXPECT_EQ(joined(log->buttons()), joined(want)) << (inSession ? "in the session" : "at its start");
    }
    cc->hideScreenView();
    expectEndedCleanly("away and back");
}

TEST_F(RDPInput, CapsLockStaysOnAfterATap) {
    // xrdp keeps the lock state the client synchronises (and picks the keysym from it);
    // the shadow server takes the key itself.
    for (Peer* peer : {&shadow, &xrdp}) {
        QL_REQUIRE_PEER(*peer);
        markBaseline();
        setLayout(*peer, "us");
        connectAndShow(recordWithLayout(*peer, "com.apple.keylayout.US"));
        auto log = startLog(*peer);
        keyboard().sendTypedText("a");
        ASSERT_TRUE(keysAre(*log, {"a"})) << peer->name() << ": " << joined(log->keys());
        cc->sendKeyInput(keysym(0xFFE5, true));
        cc->sendKeyInput(keysym(0xFFE5, false));
        keyboard().sendTypedText("b");
        EXPECT_TRUE(keysAre(*log, {"a", "B"})) << peer->name() << ": " << joined(log->keys());
        // The second tap turns it off again.
        cc->sendKeyInput(keysym(0xFFE5, true));
        cc->sendKeyInput(keysym(0xFFE5, false));
        keyboard().sendTypedText("c");
        EXPECT_TRUE(keysAre(*log, {"a", "B", "c"})) << peer->name() << ": " << joined(log->keys());
        cc->hideScreenView();
        expectEndedCleanly(peer->name());
    }
}

TEST_F(RDPInput, CharactersNoKeyTypesGoAsUnicodeEvents) {
    RdpTestServer server;
    ASSERT_NE(server.port(), 0);
    markBaseline();  // the server's own thread and descriptors stay
    auto s = record(server.port());
    s->setMacScancodeKeyboardMappingID("com.apple.keylayout.US");
    connectAndShow(s);
    ASSERT_TRUE(server.waitFor([](const auto&) { return true; }));
    server.clearEvents();
    // é and € have no key on a US layout; a full-width bracket and a CJK character none
    // anywhere: each goes as its character, down and up.
    keyboard().sendTypedText("é€（中");
    using E = RdpTestServer::Event;
    auto unicodes = [](const std::vector<E>& ev) {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        for (const auto& e : ev)
            if (e.kind == 'u') out.emplace_back(e.code, e.flags);
        return out;
    };
    const std::vector<std::pair<uint16_t, uint16_t>> want = {{0xE9, 0x4000},   {0xE9, 0x8000},   {0x20AC, 0x4000},
                                                             {0x20AC, 0x8000}, {0xFF08, 0x4000}, {0xFF08, 0x8000},
                                                             {0x4E2D, 0x4000}, {0x4E2D, 0x8000}};
    EXPECT_TRUE(server.waitFor([&](const auto& ev) { return unicodes(ev) == want; })) << unicodes(server.events()).size();
    // ...and none of them as a key: no keyboard event at all.
    for (const auto& e : server.events()) EXPECT_NE(e.kind, 'k') << std::hex << e.code;
    cc->hideScreenView();
    expectEndedCleanly("unicode");
}

// A button waits a moment where the server may not have seen the pointer leave the place it
// comes to (for servers that look where their pointer is only now and then), as at the end
// of a quick drag at the start of a session, when the place the server saw last is not
// known: such a release, closed at once, still reaches the server, and no button is left
// down there.
TEST_F(RDPInput, AReleaseHeldBackAsTheSessionClosesStillGoes) {
    RdpTestServer server;
    ASSERT_NE(server.port(), 0);
    markBaseline();  // the server's own thread and descriptors stay
    connectAndShow(record(server.port()));
    server.clearEvents();
    for (const auto& [mask, x] : {std::pair{1, 10}, {1, 20}, {1, 30}, {0, 30}})
        cc->sendPointerInput(pointer(uint8_t(mask), uint16_t(x), 10));
    cc->hideScreenView();
    expectEndedCleanly("closed");
    auto releases = [](const std::vector<RdpTestServer::Event>& ev) {
        return std::count_if(ev.begin(), ev.end(), [](const auto& e) { return e.kind == 'm' && e.flags == 0x1000; });
    };
    EXPECT_TRUE(server.waitFor([&](const auto& ev) { return releases(ev) == 1; }, test::testSecondsLeft()))
        << releases(server.events()) << " releases of " << server.events().size() << " events";
}

}  // namespace
}  // namespace ql::test
