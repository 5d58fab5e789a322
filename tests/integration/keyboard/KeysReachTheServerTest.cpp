// Keys through a whole session into a real Xvnc: an X client on the server's display logs
// what arrives (xev), and an xterm there shows that a user gets exactly the text typed,
// under a US and a German server layout and keyboard mapping. Input goes in the way the
// desktop's keyboard gives it to the application: key events and typed text.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/TextUtil.h"
#include "platform/ui/UI.h"
#include "screen/KeyboardHandler.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "support/Command.h"
#include "support/Peer.h"
#include "support/TestDeadline.h"

namespace ql {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using test::Child;
using test::spawn;
using test::succeeds;

struct KeyLine {
    bool press;
    uint32_t keysym;
    unsigned state;
    unsigned keycode;
};

// The key events of an xev log, in order.
std::vector<KeyLine> keyEvents(const std::string& log) {
    std::vector<KeyLine> out;
    std::istringstream in(log);
    std::string line;
    int pending = -1;
    while (std::getline(in, line)) {
        if (line.rfind("KeyPress event", 0) == 0) pending = 1;
        else if (line.rfind("KeyRelease event", 0) == 0) pending = 0;
        auto k = line.find("(keysym 0x");
        if (pending >= 0 && k != std::string::npos) {
            unsigned state = 0, keycode = 0;
            auto st = line.find("state 0x");
            if (st != std::string::npos) state = unsigned(std::strtoul(line.c_str() + st + 8, nullptr, 16));
            auto kc = line.find("keycode ");
            if (kc != std::string::npos) keycode = unsigned(std::strtoul(line.c_str() + kc + 8, nullptr, 10));
            out.push_back({pending == 1, uint32_t(std::strtoul(line.c_str() + k + 10, nullptr, 16)), state, keycode});
            pending = -1;
        }
    }
    return out;
}

// Every key pressed has been released.
bool balanced(const std::vector<KeyLine>& e) {
    std::map<unsigned, int> down;
    for (const auto& k : e) down[k.keycode] += k.press ? 1 : -1;
    return !e.empty() && std::all_of(down.begin(), down.end(), [](const auto& d) { return d.second == 0; });
}

std::string dump(const std::vector<KeyLine>& events) {
    std::string out;
    char buf[32];
    for (const auto& e : events) {
        std::snprintf(buf, sizeof buf, " %c%X/%X", e.press ? '+' : '-', unsigned(e.keysym), e.state);
        out += buf;
    }
    return out;
}

bool isModifier(uint32_t sym) { return (sym >= 0xFFE1 && sym <= 0xFFEE) || sym == 0xFE03 || sym == 0xFF7E; }

// What the presses of non-modifier keys type: characters, and \t and \n for Tab and Return.
std::u32string typedText(const std::vector<KeyLine>& events) {
    std::u32string out;
    for (const auto& e : events) {
        if (!e.press || isModifier(e.keysym)) continue;
        if (e.keysym == 0xFF09) out += U'\t';
        else if (e.keysym == 0xFF0D) out += U'\n';
        else out += char32_t(xkb_keysym_to_utf32(e.keysym));
    }
    return out;
}

class KeysReachTheServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RunLoop::current().makeMain();
        loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
        VNCView::registerFactory();
        ConnectionManager::sharedManager();
        ServerManager::sharedManager();
    }
    void SetUp() override {
        ASSERT_TRUE(peer.available());
        display = peer.get("DISPLAY");
        Screen::resetScreens(Size(1024, 768));
        window = std::make_shared<Window>(Rect(0, 0, 1024, 768));
        list = std::make_shared<ViewController>();
        window->setRootViewController(list);
        window->makeKeyAndVisible();
        SessionAppHooks hooks;
        hooks.window = [this] { return window.get(); };
        hooks.serverListController = [this] { return list; };
        setSessionAppHooks(hooks);
        setReachabilityProvider([] { return ReachabilityStatuses{0, 2, 2}; });
        Application::shared().setApplicationState(ApplicationState::Active);
        setLayout("us");
        log = std::string(QUENLO_BINARY_DIR) + "/keyboard-xev.log";
        std::remove(log.c_str());
        xev = spawn({"xev", "-root", "-display", display, "-event", "keyboard", "-event", "property"}, {}, log);
        ASSERT_GT(xev.pid, 0);
        xev.watch("xev on the server's display");
        // xev asks for keys and property changes in one go: it listens once it logs a change
        // of a property of ours (made again until it does).
        const std::string probe = "xprop -display " + display + " -root -f _QUENLO_KEYS_PROBE 8s -set _QUENLO_KEYS_PROBE 1";
        ASSERT_TRUE(test::waitFor([&] {
            return succeeds(probe) && readFile(log).find("(_QUENLO_KEYS_PROBE)") != std::string::npos;
        })) << probe << "\n" << readFile(log);
    }
    void TearDown() override {
        xev.stop();
        ConnectionManager::sharedManager().shutdown();
        AlertView::dismissAll();
        RunLoop::main().runFor(0.05);
        setSessionAppHooks({});
        window.reset();
        setLayout("us");
    }

    void setLayout(const std::string& layout) {
        std::string cmd = "setxkbmap -display " + display + " " + layout;
        ASSERT_TRUE(succeeds(cmd)) << cmd;
    }

    void connect(int mapping = 0) {
        auto s = ServerInfo::create();
        s->setName("keys");
        s->setAddress("127.0.0.1");
        s->setPort(peer.port());
        s->setHasSeenPasswordPage(true);
        s->setIsTemporaryServer(true);
        s->setKeyboardMappingType(mapping);
        ConnectionManager::sharedManager().connectToServer(s);
        cc = ConnectionManager::sharedManager().vncConnectionController();
        ASSERT_TRUE(runUntil([&] {
                auto* v = dynamic_cast<VNCView*>(cc->vncView());
                return cc->didGetFirstUpdate() && v && v->scrollView() && !v->hasLoadingImage();
            }));
        view = dynamic_cast<VNCView*>(cc->vncView());
        ASSERT_TRUE(view && view->keyboardHandler());
        // The keyboard handler's hidden view takes the keyboard once the screen shows.
        ASSERT_TRUE(view->keyboardHandler()->hiddenKeyboardView()->isFirstResponder());
    }

    void key(KeyEvent::Type type, uint16_t usage, uint32_t flags = 0, char32_t character = 0) {
        KeyEvent k;
        k.type = type;
        k.usage = usage;
        k.modifierFlags = flags;
        k.character = character;
        Application::shared().sendKey(k);
    }
    void press(uint16_t usage, uint32_t flags = 0, char32_t character = 0) {
        key(KeyEvent::KeyDown, usage, flags, character);
        key(KeyEvent::KeyUp, usage, flags, character);
    }

    // Runs the main loop until `pred` holds; false when the test's time is up first, or at
    // once when xev or an xterm has ended (the test has then failed, with its output).
    static bool runUntil(const std::function<bool()>& pred) {
        bool gone = false;
        return test::runUntil([&] { return (gone = test::aWatchedChildEnded()) || pred(); }) && !gone;
    }

    // The key events that arrived since `from`, once `done` holds for them.
    std::vector<KeyLine> waitFor(size_t from, const std::function<bool(const std::vector<KeyLine>&)>& done) {
        std::vector<KeyLine> events;
        runUntil([&] {
                auto all = keyEvents(readFile(log));
                events.assign(all.begin() + long(std::min(from, all.size())), all.end());
                return done(events);
            });
        return events;
    }
    size_t mark() { return keyEvents(readFile(log)).size(); }
    static size_t presses(const std::vector<KeyLine>& e, uint32_t sym) {
        return size_t(std::count_if(e.begin(), e.end(), [&](const KeyLine& k) { return k.press && k.keysym == sym; }));
    }
    static size_t releases(const std::vector<KeyLine>& e, uint32_t sym) {
        return size_t(std::count_if(e.begin(), e.end(), [&](const KeyLine& k) { return !k.press && k.keysym == sym; }));
    }

    test::Peer peer{"keyboard-xvnc"};
    std::string display, log;
    Child xev;
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> list;
    std::shared_ptr<ConnectionController> cc;
    VNCView* view = nullptr;
};

TEST_F(KeysReachTheServer, TypedTextArrivesAsTheCharactersTyped) {
    connect();
    const char* cases[] = {"aZ9", "\u00E9", "\u00C9", "\u00DF", "\u20AC", "\uFF08", "\u4E2D\u6587", "\uD55C",
                           "\U0001F600", "\t", "\n", "x@{~"};
    for (const char* text : cases) {
        size_t from = mark();
        std::u32string want = utf8ToUtf32(text);
        Application::shared().sendText(text);
        auto events =
            waitFor(from, [&](const std::vector<KeyLine>& e) { return typedText(e).size() >= want.size() && balanced(e); });
        EXPECT_EQ(utf32ToUtf8(typedText(events)), text);
        EXPECT_TRUE(balanced(events)) << text << ":" << dump(events);
    }
    // Backspace and Return from their keys.
    size_t from = mark();
    press(kHidBackspace);
    press(kHidReturn);
    auto events = waitFor(from, [](const std::vector<KeyLine>& e) { return presses(e, 0xFF0D) > 0; });
    EXPECT_EQ(presses(events, 0xFF08), 1u);
    EXPECT_EQ(presses(events, 0xFF0D), 1u);
}

TEST_F(KeysReachTheServer, ModifiersAliasesAndKeyCommands) {
    connect();
    // Each modifier held and let go: down on the server while held, up afterwards.
    // (Xvnc may type a modifier with another key of its keymap than the usual one, with a
    // Shift of its own: the Windows key comes out as the Alt key's Meta_L. What counts is
    // that every key it presses is released again.)
    struct Mod {
        uint16_t usage;
        uint32_t flag;
        uint32_t sym;
    } mods[] = {{kHidLeftShift, kKeyModifierShift, 0xFFE1},
                {kHidLeftControl, kKeyModifierControl, 0xFFE3},
                {kHidLeftAlt, kKeyModifierAlternate, 0xFFE9},
                {kHidLeftGui, kKeyModifierCommand, 0xFFEB}};
    for (const auto& m : mods) {
        size_t from = mark();
        key(KeyEvent::FlagsChanged, m.usage, m.flag);
        key(KeyEvent::FlagsChanged, m.usage, 0);
        auto events = waitFor(from, balanced);
        EXPECT_TRUE(balanced(events)) << std::hex << m.sym << ":" << dump(events);
        if (m.sym != 0xFFEB) {
            EXPECT_EQ(presses(events, m.sym), 1u) << dump(events);
            EXPECT_EQ(releases(events, m.sym), 1u) << dump(events);
        }
    }
    // A modifier held while the window loses the focus is let go.
    size_t from = mark();
    key(KeyEvent::FlagsChanged, kHidLeftControl, kKeyModifierControl);
    Application::shared().setApplicationState(ApplicationState::Inactive);
    auto events = waitFor(from, [](const std::vector<KeyLine>& e) { return releases(e, 0xFFE3) > 0; });
    EXPECT_EQ(releases(events, 0xFFE3), 1u);
    Application::shared().setApplicationState(ApplicationState::Active);
    key(KeyEvent::FlagsChanged, kHidLeftControl, 0);

    // Ctrl+C from the keyboard: one c, with Control held.
    from = mark();
    key(KeyEvent::FlagsChanged, kHidLeftControl, kKeyModifierControl);
    press(6, kKeyModifierControl, 'c');
    key(KeyEvent::FlagsChanged, kHidLeftControl, 0);
    events = waitFor(from, [](const std::vector<KeyLine>& e) { return releases(e, 0xFFE3) > 0 && presses(e, 'c') > 0; });
    EXPECT_EQ(presses(events, 'c'), 1u) << dump(events);
    for (const auto& e : events) {
        if (e.keysym == 'c' && e.press) {
            EXPECT_TRUE(e.state & 0x4) << "Control held";
        }
    }
    EXPECT_EQ(presses(events, 0xFFE3), releases(events, 0xFFE3)) << dump(events);

    // Arrows, Home/End, PageUp/PageDown, Insert/Delete, F1 and F12, the keypad: a press
    // and a release each.
    const std::pair<uint16_t, uint32_t> keys[] = {{kHidUp, 0xFF52},   {kHidLeft, 0xFF51},     {kHidHome, 0xFF50},
                                                  {kHidEnd, 0xFF57},  {kHidPageUp, 0xFF55},   {kHidPageDown, 0xFF56},
                                                  {kHidInsert, 0xFF63}, {kHidDeleteForward, 0xFFFF}, {kHidF1, 0xFFBE},
                                                  {kHidF12, 0xFFC9},  {kHidEscape, 0xFF1B},   {95, 0xFF50}};
    for (const auto& [usage, sym] : keys) {
        from = mark();
        press(usage);
        events = waitFor(from, [&](const std::vector<KeyLine>& e) { return releases(e, sym) > 0; });
        EXPECT_EQ(presses(events, sym), 1u) << std::hex << sym;
        EXPECT_EQ(releases(events, sym), 1u) << std::hex << sym;
    }

    // A key alias.
    from = mark();
    view->keyboardHandler()->sendKeyAlias("Copy");
    events = waitFor(from, [](const std::vector<KeyLine>& e) { return releases(e, 0xFFE3) > 0; });
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0].press && events[0].keysym == 0xFFE3);
    EXPECT_TRUE(events[1].press && events[1].keysym == 'c' && (events[1].state & 0x4));
    EXPECT_TRUE(!events[3].press && events[3].keysym == 0xFFE3);

    // In the end nothing is held: a last key arrives with no modifier state.
    from = mark();
    Application::shared().sendText("x");
    events = waitFor(from, [](const std::vector<KeyLine>& e) { return presses(e, 'x') > 0; });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state & 0xFF, 0u);
}

// An xterm on the server: the text that the user types arrives there exactly, whatever the
// server's layout and the record's keyboard mapping.
TEST_F(KeysReachTheServer, AnXtermGetsExactlyTheTextTyped) {
    std::string out = std::string(QUENLO_BINARY_DIR) + "/keyboard-xterm.txt";
    const std::string line = "Hello, W\u00F6rld! aZ9 \u00E9\u00C9\u00DF\u20AC@{}[]|~\\ \u4E2D\u6587 \uFF08x\uFF09";
    for (const auto& [layout, mapping] : std::vector<std::pair<std::string, int>>{{"us", 0}, {"de", 3}}) {
        setLayout(layout);
        std::remove(out.c_str());
        Child xterm = spawn({"xterm", "-display", display, "-u8", "-geometry", "80x10+0+0", "-e", "sh", "-c",
                             "stty -echo; cat > '" + out + "'"},
                            {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}, out + ".log");
        ASSERT_GT(xterm.pid, 0);
        xterm.watch("the xterm on the server's display");
        // The keyboard goes to the window under the pointer.
        ASSERT_TRUE(runUntil([&] {
                return succeeds("DISPLAY=" + display + " xdotool search --onlyvisible --class xterm >/dev/null 2>&1");
            }));
        ASSERT_TRUE(succeeds("DISPLAY=" + display + " xdotool mousemove 100 60"));
        RunLoop::main().runFor(0.5);
        connect(mapping);
        Application::shared().sendText(line);
        press(kHidReturn);
        std::string got;
        runUntil([&] {
                got = readFile(out);
                return got.find('\n') != std::string::npos;
            });
        EXPECT_EQ(got, line + "\n") << "server layout " << layout << ", mapping " << mapping;
        cc->hideScreenView();
        runUntil([&] { return !cc->isConnectionThreadRunning(); });
        xterm.stop();
    }
}

// A session typed into through the on-screen keyboard alone, its compose box and an input
// method's committed text: all of it arrives in an xterm on the server.
TEST_F(KeysReachTheServer, TheOnScreenKeyboardAndTheComposeBoxTypeIntoAnXterm) {
    std::string out = std::string(QUENLO_BINARY_DIR) + "/keyboard-soft-xterm.txt";
    std::remove(out.c_str());
    Child xterm = spawn({"xterm", "-display", display, "-u8", "-geometry", "80x10+0+0", "-e", "sh", "-c",
                         "stty -echo; cat > '" + out + "'"},
                        {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}, out + ".log");
    ASSERT_GT(xterm.pid, 0);
    xterm.watch("the xterm on the server's display");
    ASSERT_TRUE(runUntil([&] {
            return succeeds("DISPLAY=" + display + " xdotool search --onlyvisible --class xterm >/dev/null 2>&1");
        }));
    ASSERT_TRUE(succeeds("DISPLAY=" + display + " xdotool mousemove 100 60"));
    RunLoop::main().runFor(0.5);
    auto& app = Application::shared();
    app.setSoftKeyboardEnabled(true);
    connect();
    KeyboardHandler* kh = view->keyboardHandler();
    kh->toggleKeyboard();
    ASSERT_TRUE(runUntil([&] { return kh->keyboardView()->isFirstResponder() && app.isKeyboardShown(); }));
    auto* soft = dynamic_cast<SoftKeyboard*>(app.softKeyboard().get());
    ASSERT_TRUE(soft && soft->window());
    // Taps on the keys, as a finger gives them.
    auto tap = [&](const std::string& label) {
        const SoftKeyboard::Key* k = soft->keyNamed(label);
        ASSERT_NE(k, nullptr) << label;
        Point p = soft->convertPointTo(k->rect.center(), soft->window());
        double t = RunLoop::main().now();
        app.sendTouch(*soft->window(), 7, TouchPhase::Began, p, t);
        app.sendTouch(*soft->window(), 7, TouchPhase::Ended, p, t + 0.05);
        RunLoop::main().runFor(0.02);
    };
    for (const char* k : {"shift", "H", "i", "space", "123", "4", "2", "!", "ABC", "x", "delete", "return"}) tap(k);
    // The compose box: written first, sent in one go.
    kh->toggleComposeText();
    ASSERT_TRUE(runUntil([&] { return kh->composeTextView()->isFirstResponder(); }));
    tap("o");
    tap("k");
    app.sendText(" composed é");
    kh->sendComposedText();
    kh->toggleComposeText();
    ASSERT_TRUE(runUntil([&] { return kh->keyboardView()->isFirstResponder(); }));
    tap("return");
    // An input method: composing shows nothing, its commit types the text.
    app.sendComposition("zhongwen", 8);
    app.sendComposition("", 0);
    app.sendText("中文");
    tap("return");
    std::string got;
    runUntil([&] {
            got = readFile(out);
            return std::count(got.begin(), got.end(), '\n') >= 3;
        });
    EXPECT_EQ(got, "Hi 42!\nok composed é\n中文\n");
    app.setSoftKeyboardEnabled(false);
    cc->hideScreenView();
    runUntil([&] { return !cc->isConnectionThreadRunning(); });
    xterm.stop();
}

}  // namespace
}  // namespace ql
