// A session view on a recording session controller, in a window of the UI model on the
// manual clock: what the screen surface sends (pointer events, keys, update requests) is
// written down instead of going to a server.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/UI.h"
#include "screen/ExternalScreenManager.h"
#include "screen/KeyboardHandler.h"
#include "screen/ScrollView.h"
#include "screen/ToolbarHandler.h"
#include "screen/VNCView.h"
#include "session/ConnectionController.h"
#include "unit/ui/UiTestSupport.h"

namespace ql::test {

// The pixel format is 32 bits, 24 of them colour, least significant byte first, with red at bit
// 16, green at 8 and blue at 0. A test on a little-endian machine can therefore copy a uint32_t
// such as 0x2040C0 straight into the buffer as red 0x20, green 0x40, blue 0xC0. Sizes go in as
// host-order 16-bit values, so they must stay below 65536.
inline std::shared_ptr<FrameBuffer> makeFrameBuffer(int w, int h) {
    _rfbServerInitMsg sim{};
    sim.framebufferWidth = uint16_t(w);
    sim.framebufferHeight = uint16_t(h);
    sim.format = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
    return std::make_shared<FrameBuffer>("screen", sim);
}

// Records pointer events as "x,y/mask" and keys as "+Name" / "-Name".
class RecordingController : public ConnectionController {
public:
    RecordingController(ServerInfoRef s, std::shared_ptr<FrameBuffer> fb) {
        serverInfo_ = std::move(s);
        frameBuffer_ = std::move(fb);
        connected_ = true;
    }
    // The event's coordinates are in network byte order and are swapped back before being written
    // down: a press at the far corner of a 1920 x 1080 screen reads "1919,1079/1", its release
    // "1919,1079/0".
    void sendPointerInput(const _rfbPointerEventMsg& e) override {
        pointer.push_back(std::to_string(ntohs(e.x)) + "," + std::to_string(ntohs(e.y)) + "/" + std::to_string(e.buttonMask));
        events.push_back("p" + pointer.back());
    }
    // A key missing from the table is written as its code in upper-case hex, so pressing 0x61
    // gives "+61".
    void sendKeyInput(const QuenloKeyEvent& e) override {
        static const std::map<uint32_t, std::string> names = {
            {0xFFE1, "Shift"}, {0xFFE3, "Ctrl"}, {0xFFE9, "Alt"}, {0xFFE7, "Opt"}, {0xFFEB, "Win"}, {0xFF09, "Tab"},
            {0xFF51, "Left"},  {0xFF53, "Right"}, {0x2B, "+"},    {0x2D, "-"},     {0x3D, "="},   {0xFF0D, "Enter"}};
        auto it = names.find(e.key);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", unsigned(e.key));
        keys.push_back(std::string(e.down ? "+" : "-") + (it != names.end() ? it->second : hex));
        events.push_back("k" + keys.back());
    }
    void requestDelayedUpdate() override { ++updateRequests; }
    void sendData(const uint8_t*, size_t) override {}
    void setMacKey() { macAesKey_ = std::make_unique<MacAesKey>(); }
    std::string takePointer() { return take(pointer); }
    std::string takeKeys() { return take(keys); }
    std::string takeEvents() { return take(events); }
    // Joins the entries with spaces and empties the list, so each call returns only what came
    // since the last one, or an empty string. Taking one list leaves the others as they are.
    static std::string take(std::vector<std::string>& v) {
        std::string s;
        for (auto& e : v) s += (s.empty() ? "" : " ") + e;
        v.clear();
        return s;
    }
    // Each entry also goes into events with a "p" or "k" in front, which keeps the order between
    // pointer and keys that the separate lists lose.
    std::vector<std::string> pointer, keys, events;
    int updateRequests = 0;
};

// make() must run before touch(), mouse() or toolbar(), which use the window and view it builds.
class ScreenFixture : public UiFixture {
public:
    using UiFixture::advance;
    using UiFixture::now;

protected:
    // A session view of size w x h on a frame buffer of fbW x fbH, revealed (toolbar and
    // modifier bar built).
    void make(int w, int h, int fbW, int fbH, ServerInfoRef s = nullptr, std::function<void()> beforeView = {}) {
        Screen::resetScreens({double(w), double(h)});
        // Runs after the screens are reset and before the view exists, so a test can connect an
        // external display that the view then finds.
        if (beforeView) beforeView();
        if (!s) {
            s = ServerInfo::create();
            s->setComputerType(1);
        }
        server = s;
        fb = makeFrameBuffer(fbW, fbH);
        cc = std::make_shared<RecordingController>(server, fb);
        window = std::make_shared<Window>(Rect(0, 0, w, h));
        window->makeKeyAndVisible();
        view = std::make_shared<VNCView>(window->bounds(), *cc);
        window->addSubview(view);
        view->initView();
        view->connectionStateUpdated(4);  // connected: no cancel sheet
        view->createScrollView();
        sv = view->scrollView().get();
        view->showView();
        advance(1);
        view->removeLoadingImage();
        view->revealFinished();
        Application::shared().layoutWindows();
        // Drops what opening the session sent, so a test reads only its own input. The
        // updateRequests count is not reset here.
        cc->takeEvents();
        cc->takePointer();
        cc->takeKeys();
    }
    void TearDown() override {
        // A test may already have released the view itself.
        if (view) view->teardown();
        ExternalScreenManager::sharedExternalScreenManager().reset();
        // Lets delayed work run out while the view, window and controller still exist.
        advance(2);
        view.reset();
        window.reset();
        cc.reset();
        UiFixture::TearDown();
    }
public:
    // A touch in the session view's coordinates.
    void touch(int64_t id, TouchPhase phase, double x, double y) {
        // The view fills the window from its origin, so its coordinates are also the window's.
        Application::shared().sendTouch(*window, id, phase, Point(x, y), now());
    }
    // The clock stops at the release; a test advances it further before reading clicks that are
    // sent with a delay.
    void tap(double x, double y, int64_t id = 1) {
        touch(id, TouchPhase::Began, x, y);
        advance(0.05);
        touch(id, TouchPhase::Ended, x, y);
    }
    void mouse(MouseEvent::Type type, double x, double y, int button = 0, uint32_t flags = 0, double wheelY = 0,
               double wheelX = 0) {
        MouseEvent m;
        m.type = type;
        m.location = Point(x, y);
        m.button = button;
        m.modifierFlags = flags;
        m.wheelY = wheelY;
        m.wheelX = wheelX;
        m.timestamp = now();
        Application::shared().sendMouse(*window, m);
    }
    ToolbarHandler& toolbar() { return *view->toolbarHandler(); }

    ServerInfoRef server;
    std::shared_ptr<FrameBuffer> fb;
    std::shared_ptr<RecordingController> cc;
    std::shared_ptr<Window> window;
    std::shared_ptr<VNCView> view;
    // Not owned: valid only as long as the view keeps its scroll view.
    screen::ScrollView* sv = nullptr;
};

}  // namespace ql::test
