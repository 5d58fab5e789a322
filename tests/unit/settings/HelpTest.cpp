// The help screens headless: topics read per language with their placeholders, the paged
// viewer and its pictures, the help tab, the setup guides, the gesture hints, the web help
// and the empty-list placeholder.
#include <filesystem>
#include <fstream>

#include "catalogue/Logger.h"
#include "platform/SysLog.h"
#include "platform/UserDefaults.h"
#include "settings/HelpContent.h"
#include "settings/HelpControls.h"
#include "settings/HelpSetupMenu.h"
#include "settings/HelpTab.h"
#include "settings/HelpViewContainer.h"
#include "settings/HelpWebviewController.h"
#include "settings/NoServerHelp.h"
#include "settings/SettingsRegistration.h"
#include "unit/settings/SettingsTestSupport.h"

using namespace ql;
using namespace ql::test;

namespace {

namespace fs = std::filesystem;

// Pictures of their true size without decoding them: the width and height of a PNG's header.
std::shared_ptr<Image> pngOfHeaderSize(const std::string& path) {
    // A file that cannot be opened leaves the stream failed, so the read below fails as well. A
    // missing picture and one shorter than 24 bytes both come back as nullptr, which the tests
    // rely on for pages without a picture.
    std::ifstream in(path, std::ios::binary);
    // The buffer covers the 8-byte signature, the first chunk's length and type (8 bytes), then
    // the width and height at offsets 16 and 20. The bytes are unsigned so that values of 128 and
    // up do not turn negative when widened to int.
    unsigned char h[24] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return nullptr;
    // PNG stores its numbers with the high byte first: the bytes 0, 0, 1, 0 give 1 << 8 = 256.
    auto be = [&](int at) { return int(h[at]) << 24 | int(h[at + 1]) << 16 | int(h[at + 2]) << 8 | int(h[at + 3]); };
    return std::make_shared<Image>(be(16), be(20));
}


// Stands in for the signed-in account. It remembers the user name and nothing else: the password
// setters drop what they are given and the getters answer with fixed values.
class FakeAccount : public JingleServerManager {
public:
    std::string username() const override { return user; }
    void setUsername(const std::string& u) override { user = u; }
    std::string password() const override { return ""; }
    void setPassword(const std::string&) override {}
    bool savePassword() const override { return false; }
    void setSavePassword(bool) override {}
    // Public, so that a test can sign a user in by assigning it. It starts empty, which the help
    // texts treat as nobody being signed in.
    std::string user;
};

// A content folder of the tests' own: <dir>/en.lproj/<file>.
class ContentDir {
public:
    ContentDir() {
        // The process id keeps parallel test runs apart, and the counter keeps apart several
        // folders within one run, as in the test that holds three of them at once.
        dir_ = fs::temp_directory_path() / ("quenlo-help-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
        fs::create_directories(dir_ / "en.lproj");
    }
    ~ContentDir() {
        // The overload with an error code reports a failure instead of throwing, since an
        // exception must not leave a destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Wraps the body in a property list and puts it in the English folder. The body goes in
    // unescaped, so callers pass well-formed plist markup. The stream is a temporary that closes
    // at the end of the statement, so the file is complete before a manager reads it.
    void write(const std::string& file, const std::string& xmlBody) {
        std::ofstream(dir_ / "en.lproj" / file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                                                 << xmlBody << "\n</plist>\n";
    }
    std::string path() const { return dir_.string(); }

private:
    // Shared by all instances and never reset, so a folder name does not come back within the
    // process.
    static inline int n_ = 0;
    fs::path dir_;
};

// Builds one page of a topic as plist markup. The extra text lands inside the same dictionary, so
// it has to be whole key and value pairs, such as a picture name.
std::string page(const std::string& title, const std::string& message, const std::string& extra = "") {
    return "<dict><key>title</key><string>" + title + "</string><key>message</key><string>" + message + "</string>" +
           extra + "</dict>";
}

// Replaces the process-wide services the help screens use with recording or lightweight ones for
// one test: the account, the system log, the picture loader and the URL opener. What reaches the
// log and the opener is collected in vectors for the tests to check.
class HelpTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        Logger::sharedLogger().setConsoleEnabled(false);
        account = std::make_shared<FakeAccount>();
        JingleServerManager::registerShared(account);
        // The sink and the URL opener below capture this fixture, so both must be taken out again
        // in TearDown before the fixture is destroyed.
        setSysLogSink([this](LogLevel, const std::string& line) { logLines.push_back(line); });
        Image::setLoader(pngOfHeaderSize);
        opened.clear();
        // Returning true tells the caller that the address was opened. A test that needs a device
        // without a browser installs an opener that returns false.
        Application::shared().setURLOpener([this](const std::string& u) {
            opened.push_back(u);
            return true;
        });
    }
    void TearDown() override {
        // Everything SetUp installed is removed before the base fixture is torn down, so nothing
        // global still points at this test's members.
        Application::shared().setURLOpener(nullptr);
        setSysLogSink(nullptr);
        Image::setLoader(nullptr);
        JingleServerManager::registerShared(nullptr);
        SettingsFixture::TearDown();
    }
    // A window whose root is the application's tab bar of five tabs, the fifth the Help tab.
    void makeTabs() {
        std::vector<ViewControllerRef> tabs;
        // Four empty tabs come first, which puts the Help tab at index 4, the index the tests
        // select.
        for (int i = 0; i < 4; ++i) tabs.push_back(NavigationController::make(std::make_shared<ViewController>()));
        helpTab = std::make_shared<HelpTab>();
        tabs.push_back(NavigationController::make(helpTab));
        tabBar = std::make_shared<TabBarController>();
        tabBar->setViewControllers(tabs);
        window->setRootViewController(tabBar);
        runFor0();
    }
    // Usable only after makeTabs, because helpTab is null until then.
    NavigationController* helpNav() const { return helpTab->navigationController(); }

    std::shared_ptr<FakeAccount> account;
    std::vector<std::string> logLines;
    std::vector<std::string> opened;
    std::shared_ptr<HelpTab> helpTab;
    std::shared_ptr<TabBarController> tabBar;
};

// True if the part occurs anywhere within one of the lines, so a test can look for a message
// without knowing the text around it.
bool contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST_F(HelpTest, TopicsLoadForEnglishAndFallBackFromAMissingLanguage) {
    HelpContentManager en("en", helpResourceDir());
    for (const char* key : {"win", "mac", "internet-offline-mac", "internet-offline-win", "discovered-offline", "wol", "lion"}) {
        ASSERT_TRUE(en.hasTopic(key)) << key;
        for (const auto& p : en.pagesForTopic(key)) {
            EXPECT_FALSE(p["title"].asString().empty()) << key;
            EXPECT_FALSE(p["message"].asString().empty()) << key;
            // The device placeholder must have been replaced while loading, so its raw name may
            // not show up in a message of these topics.
            EXPECT_EQ(p["message"].asString().find("IOSDEVICE"), std::string::npos) << key;
        }
    }
    // English is found directly. A line here would mean that the fallback had run for the language
    // the others fall back to.
    EXPECT_TRUE(logLines.empty());

    HelpContentManager other("xx-YY", helpResourceDir());
    // Equal key lists show that the fallback delivered the whole English content and not just a
    // part of it.
    EXPECT_EQ(other.topicKeys(), en.topicKeys());
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_EQ(logLines[0], "Loading xx-YY failed, loading english dict as fallback");
    // A language text that is not a folder name never leaves the content folder.
    logLines.clear();
    HelpContentManager odd("../../etc", helpResourceDir());
    EXPECT_EQ(odd.topicKeys(), en.topicKeys());
    EXPECT_EQ(logLines.size(), 1u);

    // The gesture hints: the same rule, with their own line.
    logLines.clear();
    HelpControls hints("xx", helpResourceDir());
    EXPECT_GE(hints.controlsInfo().size(), 5u);
    EXPECT_TRUE(contains(logLines, "Loading xx failed, loading english plist array as fallback"));
}

TEST_F(HelpTest, PlaceholdersAndPictureNames) {
    ContentDir content;
    // The third page names a picture of its own, to show below that the name in the content does
    // not decide which picture is used.
    content.write("HelpContent.plist",
                  "<dict><key>t</key><array>" + page("One", "IOSDEVICE and IOSDEVICE, GMAILID") + page("Two", "b") +
                      page("Three", "c", "<key>imageNamed</key><string>other.png</string>") + "</array></dict>");
    HelpContentManager m("en", content.path());
    auto pages = m.pagesForTopic("t");
    ASSERT_EQ(pages.size(), 3u);
    std::string device = L("GENERIC_MODEL_NAME");
    // The device name is filled in at load time, at both places where it occurs, while GMAILID is
    // still untouched in the loaded pages.
    EXPECT_EQ(pages[0]["message"].asString(), device + " and " + device + ", GMAILID");
    // The name is built from the topic key and the page's index from 0, so the third page of topic
    // t gets help-t-2.png in place of the other.png it asked for.
    EXPECT_EQ(pages[2]["imageNamed"].asString(), "help-t-2.png");
    EXPECT_EQ(pages[0]["imageNamed"].asString(), "help-t-0.png");

    // "GMAILID" is filled in when the topic is shown: it follows a later sign-in.
    auto viewer = std::dynamic_pointer_cast<HelpViewContainer>(m.helpViewContainerForKey("t", nullptr));
    ASSERT_TRUE(viewer);
    nav->pushViewController(viewer, false);
    runFor0();
    // No user name is set yet, so the placeholder turns into the general wording instead of an
    // address.
    EXPECT_EQ(viewer->helpViews()[0]->message(), device + " and " + device + ", " + L("YOUR_GMAIL_ID"));
    back();
    account->user = "anna@example.com";
    nav->pushViewController(m.helpViewContainerForKey("t", nullptr), false);
    runFor0();
    // This checks the viewer from the first showing. The manager hands out the same object for the
    // same key, so its text must have been filled in again when it was pushed the second time.
    EXPECT_EQ(viewer->helpViews()[0]->message(), device + " and " + device + ", anna@example.com");

    // One viewer per key; the last next screen asked for wins.
    auto next = std::make_shared<ViewController>();
    EXPECT_EQ(m.helpViewContainerForKey("t", next.get()), viewer);
    EXPECT_EQ(viewer->nextViewController(), next.get());
    EXPECT_EQ(m.helpViewContainerForKey("t", nullptr), viewer);
    EXPECT_EQ(viewer->nextViewController(), nullptr);
}

TEST_F(HelpTest, MissingTopicsAndFilesShowHelpNotAvailable) {
    ContentDir content;
    // Two ways for a topic to be unusable: a list without pages, and a value that is not a list.
    // The loop adds a third, a key that is not there at all.
    content.write("HelpContent.plist", "<dict><key>empty</key><array/><key>broken</key><string>x</string></dict>");
    HelpContentManager m("en", content.path());
    for (const char* key : {"empty", "broken", "no-such-topic"}) {
        auto viewer = std::dynamic_pointer_cast<HelpViewContainer>(m.helpViewContainerForKey(key, nullptr));
        ASSERT_TRUE(viewer) << key;
        nav->pushViewController(viewer, false);
        runFor0();
        ASSERT_EQ(viewer->pageCount(), 1) << key;
        EXPECT_EQ(viewer->navigationItem().title(), HelpViewContainer::notAvailablePages()[0]["title"].asString());
        // The replacement is a single page, so it is also the last one and has its finishing
        // button at once. Without it the user would have no such button to leave by.
        ASSERT_TRUE(viewer->navigationItem().rightBarButtonItem()) << key;
        viewer->finish();
        settle();
        // Finishing pops back to the root, which also gives the next key the same starting point.
        EXPECT_EQ(nav->topViewController(), root.get()) << key;
    }
    // No file, or a file that is not a property list: an empty list and a log line.
    ContentDir none;
    logLines.clear();
    HelpContentManager missing("en", none.path());
    EXPECT_TRUE(missing.topicKeys().empty());
    EXPECT_TRUE(contains(logLines, "could not be read"));
    ContentDir junk;
    // Written directly, because write() would wrap the text in a valid property list. The folder
    // en.lproj exists already, made by the ContentDir constructor.
    std::ofstream(junk.path() + "/en.lproj/HelpContent.plist") << "\x01\x02 not a plist";
    logLines.clear();
    HelpContentManager bad("en", junk.path());
    EXPECT_TRUE(bad.topicKeys().empty());
    EXPECT_FALSE(logLines.empty());
    // Cleared again so that the line expected below can come only from the gesture hints and not
    // from the help content before.
    logLines.clear();
    HelpControls noHints("en", none.path());
    EXPECT_TRUE(noHints.controlsInfo().empty());
    EXPECT_FALSE(logLines.empty());
}

TEST_F(HelpTest, PagingTitlesAndTheFinishingButton) {
    ContentDir content;
    content.write("HelpContent.plist", "<dict><key>three</key><array>" + page("A", "a") + page("B", "b") + page("C", "c") +
                                           "</array><key>one</key><array>" + page("Only", "o") + "</array></dict>");
    HelpContentManager m("en", content.path());
    auto viewer = std::dynamic_pointer_cast<HelpViewContainer>(m.helpViewContainerForKey("three", nullptr));
    nav->pushViewController(viewer, false);
    runFor0();
    EXPECT_EQ(viewer->navigationItem().title(), "A");
    EXPECT_EQ(viewer->pageControl()->numberOfPages(), 3);
    EXPECT_GT(viewer->pageControl()->alpha(), 0.5);
    EXPECT_FALSE(viewer->navigationItem().rightBarButtonItem());
    // A finger swiped to the left over the page's empty part, as the user pages.
    {
        // The swipe starts at 80 % of the width and takes ten steps of 6 %, 20 ms apart: 0.8 -
        // 0.06 * 10 = 0.2, where the finger is lifted after 0.25 s. The height stays at 70 %, so
        // the movement is purely horizontal.
        Rect b = window->bounds();
        double t = now();
        Application::shared().sendTouch(*window, 7, TouchPhase::Began, {b.width() * 0.8, b.height() * 0.7}, t);
        for (int i = 1; i <= 10; ++i)
            Application::shared().sendTouch(*window, 7, TouchPhase::Moved, {b.width() * (0.8 - 0.06 * i), b.height() * 0.7},
                                            t + 0.02 * i);
        Application::shared().sendTouch(*window, 7, TouchPhase::Ended, {b.width() * 0.2, b.height() * 0.7}, t + 0.25);
        settle();
    }
    EXPECT_EQ(viewer->currentPage(), 1);
    EXPECT_EQ(viewer->navigationItem().title(), "B");
    EXPECT_FALSE(viewer->navigationItem().rightBarButtonItem());
    // Without animation the page and its title change within the call, so no settling is needed
    // before the checks.
    viewer->scrollToPage(2, false);
    EXPECT_EQ(viewer->navigationItem().title(), "C");
    ASSERT_TRUE(viewer->navigationItem().rightBarButtonItem());
    EXPECT_EQ(viewer->navigationItem().rightBarButtonItem()->title(), L("DONE"));
    viewer->scrollToPage(0, false);
    EXPECT_TRUE(viewer->navigationItem().rightBarButtonItem());  // stays once added
    // Done pops back; a second showing starts at page 0.
    viewer->scrollToPage(2, false);
    viewer->finish();
    settle();
    EXPECT_EQ(nav->topViewController(), root.get());
    nav->pushViewController(m.helpViewContainerForKey("three", nullptr), false);
    runFor0();
    // It is the same viewer that was left on page 2, so the reset to the first page has to happen
    // when it is shown again.
    EXPECT_EQ(viewer->currentPage(), 0);
    EXPECT_EQ(viewer->navigationItem().title(), "A");
    back();

    // One page: no dots, the button at once; with a next screen it reads Next and pushes it.
    auto next = std::make_shared<ViewController>();
    // The next screen changes both the button's title and what finish() does: it pushes that
    // screen instead of going back.
    auto single = std::dynamic_pointer_cast<HelpViewContainer>(m.helpViewContainerForKey("one", next.get()));
    nav->pushViewController(single, false);
    runFor0();
    EXPECT_LT(single->pageControl()->alpha(), 0.01);
    ASSERT_TRUE(single->navigationItem().rightBarButtonItem());
    EXPECT_EQ(single->navigationItem().rightBarButtonItem()->title(), L("NEXT"));
    single->finish();
    settle();
    EXPECT_EQ(nav->topViewController(), next.get());

    // As the root of a presented navigation controller, Done closes the presentation.
    nav->popToRootViewController(false);
    runFor0();
    auto modal = std::dynamic_pointer_cast<HelpViewContainer>(m.helpViewContainerForKey("one", nullptr));
    auto modalNav = NavigationController::make(modal);
    root->presentViewController(modalNav, false);
    settle();
    ASSERT_EQ(root->presentedViewController(), modalNav.get());
    EXPECT_EQ(modal->navigationItem().rightBarButtonItem()->title(), L("NEXT"));  // kept from the first showing
    modal->setNextViewController(nullptr);
    // The viewer is the root of its own stack here, so there is nothing to pop to and finishing
    // has to dismiss the whole presentation.
    modal->finish();
    settle();
    settle();
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(HelpTest, PicturesFitZoomAndSpringBack) {
    // The application icon (256 x 256) as a page picture in a page smaller and larger than it.
    struct Case {
        Rect frame;
        const char* zoomType;
    } cases[] = {{{0, 0, 200, 600}, ""}, {{0, 0, 200, 600}, "width"}, {{0, 0, 1000, 900}, ""}};
    for (const auto& c : cases) {
        Value p = Value::Dict{};
        p.set("message", "text");
        p.set("imageNamed", "quenlo-256.png");
        p.set("imageZoomType", c.zoomType);
        auto page = std::make_shared<HelpTableView>(p);
        // Depends on the loader from SetUp, which gives the picture its size from the file header.
        ASSERT_TRUE(page->bottomImage());
        window->addSubview(page);
        page->setFrame(c.frame);
        page->layoutIfNeeded();
        // One section for the text and one for the picture. The page is its own data source, which
        // is why it is passed to itself.
        EXPECT_EQ(page->numberOfSections(*page), 2);
        settle();
        auto* sv = page->imageScrollView();
        ASSERT_TRUE(sv);
        ASSERT_TRUE(page->hasAdjustedScrollView()) << c.frame.width();
        // The zoom range is never inverted, and the start is inside it.
        EXPECT_LE(sv->minimumZoomScale(), sv->maximumZoomScale());
        EXPECT_GE(sv->zoomScale(), sv->minimumZoomScale() - 1e-9);
        EXPECT_LE(sv->zoomScale(), sv->maximumZoomScale() + 1e-9);
        // Only the 1000-point page gets here. The two 200-point pages have to shrink or scroll the
        // picture and take the other branch.
        if (c.frame.width() > 256) {
            // Smaller than its view: centred, not scrollable, natural size.
            EXPECT_DOUBLE_EQ(sv->zoomScale(), 1.0);
            EXPECT_FALSE(sv->isScrollEnabled());
            EXPECT_GT(sv->contentInset().left, 0);
        } else {
            double start = sv->zoomScale();
            // A double tap at the fitted zoom: one picture pixel per screen pixel; at any
            // other zoom: the fitted zoom. Three seconds later: the starting zoom again.
            bool fitted = std::abs(sv->zoomScale() - sv->minimumZoomScale()) < 1e-6;
            double fit = sv->minimumZoomScale();
            page->doubleTap();
            settle();
            EXPECT_DOUBLE_EQ(sv->zoomScale(), fitted ? 1.0 : fit) << c.zoomType;
            // One second past the delay, so that the timer has surely fired and the zoom is back
            // at its start.
            advance(HelpTableView::kSpringBackSeconds + 1);
            EXPECT_NEAR(sv->zoomScale(), start, 1e-9);
            // A resize re-fits a picture the user left alone.
            page->setFrame({0, 0, 150, 600});
            page->layoutIfNeeded();
            settle();
            // The page has become narrower, from 200 to 150, so the fitted zoom may shrink or stay
            // but not grow.
            EXPECT_LE(sv->zoomScale(), start + 1e-9);
            EXPECT_NEAR(sv->zoomScale(), page->startingZoom(), 1e-9);
        }
        page->removeFromSuperview();
    }
    // A page whose picture is missing has its text row only.
    Value p = Value::Dict{};
    p.set("message", "text");
    // The loader finds no such file and returns nullptr. The page then has to leave out the
    // picture section and create no scroll view for it.
    p.set("imageNamed", "help-none-0.png");
    HelpTableView plain(p);
    EXPECT_EQ(plain.numberOfSections(plain), 1);
    EXPECT_EQ(plain.imageScrollView(), nullptr);
}

TEST_F(HelpTest, HelpTabRowsFirstVisitAndSaves) {
    makeTabs();
    // The first visit of a run with an empty catalogue opens the setup guides.
    tabBar->setSelectedIndex(4);
    settle();
    EXPECT_EQ(helpNav()->topViewController(), helpTab->helpSetupMenu().get());
    helpNav()->popToRootViewController(false);
    tabBar->setSelectedIndex(0);
    settle();
    // The second visit in the same run must stay on the table, although the catalogue is still
    // empty.
    tabBar->setSelectedIndex(4);
    settle();
    EXPECT_EQ(helpNav()->topViewController(), helpTab.get());

    QLTableView& t = *helpTab->tableView();
    ASSERT_EQ(t.numberOfSections(), 3);
    // The first two sections have two rows, so their last two entries are null. The assertion on
    // the row count below keeps the loop from passing those on to L().
    const char* rows[3][4] = {{"SETUP", "GESTURE_HINTS"}, {"EMAIL_SUPPORT", "SEND_FEATURE_REQUEST"},
                              {"TELL_A_FRIEND", "WRITE_A_REVIEW", "FOLLOW_MAKER_PAGE", "LIKE_QUENLO_ON_FACEBOOK"}};
    for (int s = 0; s < 3; ++s) {
        ASSERT_EQ(t.numberOfRows(s), s == 2 ? 4 : 2);
        for (int r = 0; r < t.numberOfRows(s); ++r) EXPECT_EQ(t.cellForRow({s, r})->textLabel()->text(), L(rows[s][r]));
    }
    // Gesture hints pushed: no Done button without a session.
    t.tapRow({0, 1});
    settle();
    auto* hints = dynamic_cast<HelpControls*>(helpNav()->topViewController());
    ASSERT_NE(hints, nullptr);
    EXPECT_FALSE(hints->navigationItem().rightBarButtonItem());
    // A server saved anywhere brings the tab back to its root.
    auto s = savedRecord("Office", "office.example");
    ServerManager::sharedManager().saveServer(s);
    settle();
    EXPECT_EQ(helpNav()->topViewController(), helpTab.get());
    // The review and social rows open the maker's pages over HTTPS.
    for (int r = 1; r < 4; ++r) t.tapRow({2, r});
    ASSERT_EQ(opened.size(), 3u);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    for (const auto& u : opened) EXPECT_EQ(u.rfind("https://", 0), 0u) << u;
    // About: OK only closes, WEBSITE opens the site.
    helpTab->about();
    EXPECT_EQ(AlertView::visibleAlerts().back()->title(), HelpTab::aboutTitle());
    AlertView::visibleAlerts().back()->tapButton(0);
    // The count has not moved from three, so closing the alert opened nothing.
    EXPECT_EQ(opened.size(), 3u);
    helpTab->about();
    AlertView::visibleAlerts().back()->tapButton(1);
    ASSERT_EQ(opened.size(), 4u);
    EXPECT_EQ(opened.back(), ServerInfo::getFullURL());
}

TEST_F(HelpTest, FirstVisitWithAServerShowsTheTable) {
    // Saved before the tab is first selected, because the choice between the guides and the table
    // is made on that visit.
    savedRecord("Office", "office.example");
    makeTabs();
    tabBar->setSelectedIndex(4);
    settle();
    EXPECT_EQ(helpNav()->topViewController(), helpTab.get());
}

TEST_F(HelpTest, SetupGuidesLeadToTheTopicsAndBack) {
    registerSettingsServices();
    // With a computer saved, selecting the tab stays on the table, so the menu seen below can come
    // only from showHelp.
    savedRecord("Office", "office.example");
    makeTabs();
    tabBar->setSelectedIndex(4);
    settle();
    helpTab->showHelp(false);
    settle();
    auto menu = helpTab->helpSetupMenu();
    ASSERT_EQ(helpNav()->topViewController(), menu.get());
    QLTableView& t = *menu->tableView();
    EXPECT_EQ(t.rectForRow({1, 0}).height(), HelpSetupMenu::kPictureRowHeight);
    EXPECT_EQ(t.rectForRow({1, 1}).height(), HelpSetupMenu::kPictureRowHeight);
    // Each guide by its picture and its name.
    for (int row : {0, 1}) {
        auto* cell = t.cellForRow({1, row});
        ASSERT_NE(cell, nullptr);
        EXPECT_TRUE(cell->imageView()->image());
        EXPECT_EQ(cell->textLabel()->text(), L(row == 0 ? "WINDOWS_SETUP_GUIDE" : "MAC_SETUP_GUIDE"));
    }
    for (int row : {0, 1}) {
        t.tapRow({1, row});
        settle();
        auto* guide = dynamic_cast<HelpViewContainer*>(helpNav()->topViewController());
        ASSERT_NE(guide, nullptr);
        EXPECT_GE(guide->pageCount(), 2);
        EXPECT_EQ(guide->pages()[0]["imageNamed"].asString(), row == 0 ? "help-win-0.png" : "help-mac-0.png");
        // The finishing button is added on reaching the last page, so the guide is moved there
        // before the button is expected.
        guide->scrollToPage(guide->pageCount() - 1, false);
        ASSERT_TRUE(guide->navigationItem().rightBarButtonItem());
        guide->finish();
        settle();
        // The menu is on top again, which is also where the guide of the next row has to start
        // from.
        EXPECT_EQ(helpNav()->topViewController(), menu.get());
    }
}

TEST_F(HelpTest, GestureHintsRowsAndDone) {
    struct Case {
        const char* language;
        bool defaultHeight;
    } cases[] = {{"en", true}, {"en-GB", false}, {"de", false}};
    for (const auto& c : cases) {
        auto hints = std::make_shared<HelpControls>(c.language, helpResourceDir());
        nav->pushViewController(hints, false);
        runFor0();
        // Only the plain code en keeps the table's own row height. A regional variant such as
        // en-GB counts as another language here and gets the other height.
        if (c.defaultHeight)
            EXPECT_EQ(hints->cellHeight(), hints->tableView()->rowHeight()) << c.language;
        else
            EXPECT_EQ(hints->cellHeight(), HelpControls::kOtherLanguageRowHeight) << c.language;
        ASSERT_EQ(hints->tableView()->numberOfRows(0), int(hints->controlsInfo().size()));
        // The cell height is a lower bound: a row may be taller than it but not lower.
        for (int r = 0; r < hints->tableView()->numberOfRows(0); ++r)
            EXPECT_GE(hints->tableView()->rectForRow({0, r}).height(), hints->cellHeight());
        back();
    }
    // Presented as a session's toolbar presents it: Done tells the delegate and closes.
    registerSettingsServices();
    // Overrides the one callback to count it, so that a Done reported twice would show up as well
    // as one not reported.
    struct Counting : HelpControlsDelegate {
        void doneWasClickedOnHelpControls() override { ++done; }
        int done = 0;
    } counting;
    auto made = settingsServices().gestureHints(&counting);
    auto* hints = dynamic_cast<HelpControls*>(made.get());
    ASSERT_NE(hints, nullptr);
    auto presented = NavigationController::make(made);
    root->presentViewController(presented, false);
    settle();
    hints->done();
    settle();
    settle();
    EXPECT_EQ(counting.done, 1);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    // A delegate that leaves Done alone: the screen still closes.
    auto plain = std::make_shared<HelpControls>("en", helpResourceDir());
    // The base type can be used as it is, so its callback has a default body and a delegate need
    // not override it.
    HelpControlsDelegate silent;
    plain->setDelegate(&silent);
    root->presentViewController(NavigationController::make(plain), false);
    settle();
    plain->done();
    settle();
    settle();
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(HelpTest, WebHelpAddresses) {
    std::string site = ServerInfo::getFullURL();
    while (!site.empty() && site.back() == '/') site.pop_back();
    EXPECT_EQ(HelpWebviewController::urlForSection(""), site + "/help/index?sec=main");
    EXPECT_EQ(HelpWebviewController::urlForSection("manual"), site + "/help/index?sec=manual");
    // A section name with & and = would bring a parameter of its own into the query, so the main
    // section is opened instead.
    EXPECT_EQ(HelpWebviewController::urlForSection("a&b=c"), site + "/help/index?sec=main");
    // A stored address is used only with HTTPS. This one is plain HTTP, so the result is the same
    // as with nothing stored.
    UserDefaults::standard().setObject(HelpWebviewController::kHelpURLKey, "http://plain.example");
    EXPECT_EQ(HelpWebviewController::urlForSection("manual"), site + "/help/index?sec=manual");
    // This one is accepted, and its final slash is dropped before the path is added.
    UserDefaults::standard().setObject(HelpWebviewController::kHelpURLKey, "https://help.example/");
    EXPECT_EQ(HelpWebviewController::urlForSection("manual"), "https://help.example/help/index?sec=manual");
    // The defaults are shared by the whole process, so the stored address is removed for the code
    // that runs after this.
    UserDefaults::standard().removeObjectForKey(HelpWebviewController::kHelpURLKey);
    // No browser: the address is shown so that the user can open it.
    Application::shared().setURLOpener([](const std::string&) { return false; });
    EXPECT_FALSE(HelpWebviewController::openSection("manual"));
    // Has to stop the test if it fails, since back() on an empty vector is undefined.
    ASSERT_FALSE(AlertView::visibleAlerts().empty());
    EXPECT_NE(AlertView::visibleAlerts().back()->message().find("/help/index?sec=manual"), std::string::npos);
}

TEST_F(HelpTest, EmptyListPlaceholderLeadsToItsHelp) {
    // The first argument selects the picture and the second adds the -ipad ending to its name.
    EXPECT_EQ(NoServerHelpPlaceholder::pictureName(1, true), "noserver-cloud-light-ipad.png");
    EXPECT_EQ(NoServerHelpPlaceholder::pictureName(2, false), "noserver-radar-light.png");
    EXPECT_EQ(NoServerHelpPlaceholder::pictureName(3, false), "noserver-manual-light.png");

    struct Case {
        int type;
        bool had;
        const char* text;
        const char* target;  // "setup" or the web section
    } cases[] = {
        {1, false, "HELP_ELLIPSIS", "setup"},
        {1, true, "WHERE_ARE_MY_SERVERS", "internet-troubleshoot"},
        {2, false, "HELP_ELLIPSIS", "discovered"},
        {2, true, "WHERE_ARE_MY_SERVERS", "discovered-troubleshoot"},
        {3, false, "HELP_ELLIPSIS", "manual"},
        {3, true, "WHERE_ARE_MY_SERVERS", "manual"},
    };
    // An empty catalogue would push the setup guides on the first visit to the Help tab and upset
    // the checks on which screen is on top.
    savedRecord("Office", "office.example");  // no first-visit guides in the way
    makeTabs();
    for (const auto& c : cases) {
        auto holder = std::make_shared<View>(Rect{0, 0, 320, 400});
        tabBar->selectedViewController()->view()->addSubview(holder);
        auto placeholder = std::make_shared<NoServerHelpPlaceholder>(holder->bounds(), c.type);
        holder->addSubview(placeholder);
        placeholder->hasHadServers(c.had);
        // Called directly so that the frames compared below are computed at once, without waiting
        // for a layout pass.
        placeholder->layoutSubviews();
        EXPECT_EQ(placeholder->helpTable()->cellForRow({0, 0})->textLabel()->text(), L(c.text));
        EXPECT_EQ(placeholder->infoLabel()->text(), L("NO_SERVERS_FOUND"));
        EXPECT_TRUE(placeholder->imageView()->image()) << c.type;
        // Nothing overlaps: picture above the text above the row.
        EXPECT_LE(placeholder->imageView()->frame().maxY(), placeholder->infoLabel()->frame().y());
        EXPECT_LE(placeholder->infoLabel()->frame().maxY(), placeholder->helpTable()->frame().y());

        // While the Help tab shows a deeper screen, the row first brings it back to its root.
        tabBar->setSelectedIndex(4);
        settle();
        helpNav()->pushViewController(std::make_shared<ViewController>(), false);
        // Back to the tab that holds the placeholder, so the tap below has to switch tabs itself.
        tabBar->setSelectedIndex(0);
        settle();
        opened.clear();
        placeholder->helpTable()->tapRow({0, 0});
        settle();
        EXPECT_EQ(tabBar->selectedIndex(), 4);
        // Made into a string because == on two character pointers would compare addresses, not
        // text.
        if (std::string(c.target) == "setup") {
            EXPECT_EQ(helpNav()->topViewController(), helpTab->helpSetupMenu().get());
            EXPECT_TRUE(opened.empty());
        } else {
            // A web section opens outside the application, so the tab stays on its own table, with
            // the extra screen pushed above gone.
            EXPECT_EQ(helpNav()->topViewController(), helpTab.get());
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0], HelpWebviewController::urlForSection(c.target));
        }
        // Restores the Help tab's root and the first tab, so each case starts from the same place
        // whichever target the last one had.
        helpNav()->popToRootViewController(false);
        tabBar->setSelectedIndex(0);
        settle();
        holder->removeFromSuperview();
    }
}
