// The session view's alerts as the SDL layer draws them (dummy video driver, PNGs in
// <build>/test-artefacts/session): an alert over the loading progress is opaque from its
// first frame, and the progress text does not stick out from behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Strings.h"
#include "platform/sdl/SdlDisplay.h"
#include "screen/VNCView.h"
#include "session/ConnectionController.h"
#include "unit/ui/UiTestSupport.h"

namespace ql {
namespace {

constexpr int kW = 600, kH = 400;

class SessionScreenshot : public test::UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
        Screen::resetScreens({kW, kH});
        std::string err;
        for (const char* driver : {"dummy", "offscreen"}) {
            setenv("SDL_VIDEODRIVER", driver, 1);
            SdlDisplayOptions o;
            o.windowSize = {kW, kH};
            o.hidden = true;
            o.resizable = false;
            if (display.start(o, &err)) break;
        }
        ASSERT_TRUE(display.isStarted()) << err;
        artefacts = std::filesystem::path(QUENLO_BINARY_DIR) / "test-artefacts" / "session";
        std::filesystem::create_directories(artefacts);
        window = std::make_shared<Window>(Rect(0, 0, kW, kH));
        window->setBackgroundColor(Color::black());
        window->makeKeyAndVisible();
        cc = std::make_shared<ConnectionController>();
        view = std::make_shared<VNCView>(window->bounds(), *cc);
        window->addSubview(view);
        view->initView();
        view->connectionStateUpdated(1);  // "Waiting for the connection…"
    }
    void TearDown() override {
        if (view) view->teardown();
        view.reset();
        window.reset();
        display.stop();
        UiFixture::TearDown();
    }
    // The screen now, saved as name.png.
    std::vector<uint32_t> shoot(const std::string& name) {
        std::vector<uint32_t> px;
        int w = 0, h = 0;
        EXPECT_TRUE(display.renderScreen(nullptr, px, w, h));
        EXPECT_EQ(w, kW);
        SdlDisplay::savePng(px, w, h, (artefacts / (name + ".png")).string());
        return px;
    }
    // Pixels of r (clipped to the screen) whose red, green and blue all lie in [lo, hi].
    static int count(const std::vector<uint32_t>& px, const Rect& r, int lo, int hi) {
        int n = 0;
        for (int y = std::max(0, int(r.minY())); y < std::min(kH, int(r.maxY())); ++y)
            for (int x = std::max(0, int(r.minX())); x < std::min(kW, int(r.maxX())); ++x) {
                uint32_t p = px[size_t(y) * kW + x];
                int c[3] = {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
                if (c[0] >= lo && c[0] <= hi && c[1] >= lo && c[1] <= hi && c[2] >= lo && c[2] <= hi) ++n;
            }
        return n;
    }

    SdlDisplay display;
    std::filesystem::path artefacts;
    std::shared_ptr<Window> window;
    std::shared_ptr<ConnectionController> cc;
    std::shared_ptr<VNCView> view;
};

TEST_F(SessionScreenshot, AnAlertCoversTheProgressFromItsFirstFrame) {
    // The progress text is there, light on black, in the middle of the screen.
    const Rect band(0, kH / 2.0 - 10, kW, 60);
    ASSERT_GT(count(shoot("waiting"), band, 150, 255), 50);

    view->connectionErrorWithTitle(L("CONNECTION_CLOSED"), L("THE_SERVER_CLOSED_THE_CONNECTION"));
    advance(0);
    auto alerts = AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    Rect panel = alerts[0]->panelRect().insetBy(14, 14);
    for (double t : {0.02, 0.1, 0.5}) {
        advance(t == 0.02 ? 0.02 : t - 0.02);
        auto px = shoot("alert-" + std::to_string(int(t * 1000)) + "ms");
        // The panel: light all over but for its text, never the black behind it.
        EXPECT_GT(count(px, panel, 230, 255), int(panel.width() * panel.height() * 0.7)) << t << " s";
        // Beside the panel, nothing of the progress text.
        Rect left(0, band.minY(), panel.minX() - 14, band.height()), right(panel.maxX() + 14, band.minY(), kW, band.height());
        EXPECT_EQ(count(px, left, 60, 255) + count(px, right, 60, 255), 0) << t << " s";
    }
}

}  // namespace
}  // namespace ql
