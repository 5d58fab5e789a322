// The tabs drawn headless (SDL's dummy driver and the software renderer), empty and filled,
// on a desktop window and on a narrow one. The PNGs are kept in
// <build>/test-artefacts/shell; every text on screen must fit its label.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "shell/PalmdeckAppDelegate.h"
#include "platform/Strings.h"
#include "platform/sdl/SdlDisplay.h"
#include "unit/catalogue/TestUtil.h"
#include "unit/shell/ShellTestSupport.h"
#include "unit/ui/UiTestSupport.h"

using namespace ql;
using namespace ql::test;

namespace {

// Every visible label whose text does not fit its bounds, as "text (in WxH)". A server
// row may cut a long computer name short with an ellipsis; nothing else may.
void collectCutTexts(View& v, std::vector<std::string>& out) {
    // A hidden or all but transparent view ends the walk for everything beneath it, so text that
    // is not drawn is not reported.
    if (v.isHidden() || v.alpha() <= 0.01) return;
    // Matches any reuse identifier that begins with kCellIdentifier. Returning here passes over
    // the row's whole subtree, its other labels included.
    if (auto* cell = dynamic_cast<TableViewCell*>(&v); cell && cell->reuseIdentifier().rfind(ServerTab::kCellIdentifier, 0) == 0)
        return;
    if (auto* label = dynamic_cast<Label*>(&v); label && !label->text().empty()) {
        Rect b = label->bounds();
        Font f = label->fittedFont();
        bool fits;
        // A single line is judged by width alone, with half a unit of slack for rounding: in a
        // label 100 wide, text of 100.4 passes and text of 100.6 is reported.
        if (label->numberOfLines() == 1) {
            fits = textSize(label->text(), f).width <= b.width() + 0.5;
        } else {
            auto lines = layoutTextLines(label->text(), f, b.width(), 0, LineBreakMode::WordWrap);
            // Zero for numberOfLines sets no limit on the count, so only the height decides: three
            // lines of 20 need a label at least 59.5 high.
            fits = (label->numberOfLines() == 0 || int(lines.size()) <= label->numberOfLines()) &&
                   lines.size() * textMeasurer().lineHeight(f) <= b.height() + 0.5;
        }
        if (!fits) out.push_back(label->text() + " (in " + std::to_string(int(b.width())) + "x" + std::to_string(int(b.height())) + ")");
    }
    for (const auto& s : v.subviews()) collectCutTexts(*s, out);
}

// Runs each test once per window size, with the application launched on a started display and an
// emptied catalogue.
class ShellScreenshot : public UiFixture, public ::testing::WithParamInterface<Size> {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        Logger::sharedLogger().setConsoleEnabled(false);
        loadStringTables();
        Size size = GetParam();
        // Must come before the display starts, because SDL chooses its video driver when it
        // initialises. The final 1 replaces a value already in the environment.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        SdlDisplayOptions o;
        o.windowSize = size;
        o.hidden = true;
        o.resizable = false;
        std::string err;
        ASSERT_TRUE(display.start(o, &err)) << err;
        ASSERT_FALSE(display.fontPath().empty()) << "no TrueType font (fonts-dejavu-core)";
        artefacts = std::filesystem::path(QUENLO_BINARY_DIR) / "test-artefacts" / "shell";
        std::filesystem::create_directories(artefacts);
        // The catalogue is shared by the whole process and may still hold an earlier test's lists,
        // so it is emptied before the delegate launches and shows it.
        clearCatalogue();
        delegate = std::make_unique<PalmdeckAppDelegate>();
        delegate->applicationDidFinishLaunching();
        advance(1);
    }
    void TearDown() override {
        // Takes down in the reverse order of SetUp: the delegate goes while the display still
        // runs, and pending saves finish before the display stops.
        delegate.reset();
        waitForCatalogueWrites();
        display.stop();
        UiFixture::TearDown();
    }
    void shoot(int tab, const std::string& state) {
        // Another tab is tapped first so that the wanted one is really switched to, even if it was
        // already selected: tab 4 is reached from 3, the others from 4.
        delegate->slc()->tapTab(tab == 4 ? 3 : 4);
        advance(1);
        delegate->slc()->tapTab(tab);
        advance(1);
        Application::shared().layoutWindows();
        std::vector<uint32_t> px;
        int w = 0, h = 0;
        ASSERT_TRUE(display.renderScreen(nullptr, px, w, h));
        // The size comes from the rendered picture, so the runs at different sizes do not
        // overwrite each other: tab 1 filled at 1024 by 768 becomes tab1-filled-1024x768.png.
        std::string name = "tab" + std::to_string(tab) + "-" + state + "-" + std::to_string(w) + "x" + std::to_string(h);
        EXPECT_TRUE(SdlDisplay::savePng(px, w, h, (artefacts / (name + ".png")).string()));
        std::vector<std::string> cut;
        collectCutTexts(*delegate->window(), cut);
        EXPECT_TRUE(cut.empty()) << name << ": " << ::testing::PrintToString(cut);
        // Something beyond the bars is drawn: not a blank window.
        int ink = 0;
        // Leaves out 60 rows at the top and bottom, so at a height of 640 rows 60 to 579 count.
        // The mask drops the highest byte, leaving only the colour to compare with white.
        for (int y = 60; y < h - 60; ++y)
            for (int x = 0; x < w; ++x)
                if ((px[size_t(y) * w + x] & 0xffffff) != 0xffffff) ++ink;
        EXPECT_GT(ink, 200) << name;
    }
    // The name doubles as the soulname and the address is the same for all, so records differ only
    // in the values passed in.
    static ServerInfoRef record(const std::string& name, int type, bool online, int computerType) {
        auto s = ServerInfo::create();
        s->setName(name);
        s->setSoulname(name);
        s->setAddress("10.0.0.1");
        s->setServerType(type);
        s->setIsOnline(online);
        s->setComputerType(computerType);
        return s;
    }

    SdlDisplay display;
    std::unique_ptr<PalmdeckAppDelegate> delegate;
    std::filesystem::path artefacts;
};

TEST_P(ShellScreenshot, EveryTabEmptyAndFilled) {
    // The empty pictures have to come first, as the lists filled below are not emptied again
    // within the test.
    for (int tab = 0; tab < 5; ++tab) shoot(tab, "empty");

    ServerManager& sm = ServerManager::sharedManager();
    sm.setJingleServerList({record("Studio iMac", 2, false, 0)});
    auto moved = record("Office", 1, true, 0);
    moved->setAnnouncedAddress("192.168.178.123");
    moved->setAnnouncedPort(5901);
    auto waking = record("Den", 1, false, 1);
    waking->setIsWaking(true);
    sm.setBonjourServerList({waking, moved, record("Touch panel in the meeting room", 3, true, 3)});
    sm.setDiscoveredBonjourServerList({record("raspberrypi", 1, true, 2), record("WORKSTATION-42", 1, true, 1)});
    // The long name may be shortened on the narrow window without failing the test, since
    // collectCutTexts passes over server rows.
    sm.setManualServerList({record("Lab box", 0, false, -1), record("A computer with a rather long name for its row", 0, false, 0)});
    for (int tab = 0; tab < 3; ++tab) shoot(tab, "filled");
}

// A computer found while the nearby tab is on screen: its row is drawn like any other
// (white, not grey), once its section has faded in.
TEST_P(ShellScreenshot, RowsFoundWhileTheTabIsShown) {
    delegate->slc()->tapTab(1);
    advance(1);
    auto found = record("Kitchen", 1, true, 0);
    ServerManager::sharedManager().serversDiscovered({found});
    advance(1);
    Application::shared().layoutWindows();
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(display.renderScreen(nullptr, px, w, h));
    EXPECT_TRUE(SdlDisplay::savePng(px, w, h, (artefacts / ("found-while-shown-" + std::to_string(w) + ".png")).string()));
    TableView& t = *delegate->slc()->bonjourTab()->tableView();
    // SetUp left the lists empty, so the computer just found is expected as the first row of
    // section 1. The assertion stops the test before a missing cell is used.
    auto* cell = t.cellForRow({1, 0});
    ASSERT_TRUE(cell);
    // Pixels are indexed from the window's corner, hence the conversion. The row number is cut to
    // a whole number before it is multiplied by the width: a midY of 122.5 at width 1024 starts at
    // 122 * 1024 = 124928, whereas cutting afterwards would land half a row sideways.
    Rect r = cell->convertRectTo(cell->bounds(), delegate->window());
    // The far right of the row, left of the accessory: background only.
    uint32_t p = px[size_t(r.midY()) * w + size_t(r.maxX() - 60)];
    EXPECT_EQ(p & 0xffffff, 0xffffffu) << std::hex << p;
}

// The sizes are turned into whole numbers because a test name may not contain the decimal point
// that to_string gives a floating-point value; the result reads 1024x768 or 360x640.
INSTANTIATE_TEST_SUITE_P(Sizes, ShellScreenshot, ::testing::Values(Size{1024, 768}, Size{360, 640}),
                         [](const auto& info) { return std::to_string(int(info.param.width)) + "x" +
                                                       std::to_string(int(info.param.height)); });

}  // namespace
