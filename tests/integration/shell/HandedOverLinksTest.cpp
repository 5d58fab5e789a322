// Links handed over by another quenlo while the window shows a page or a session, or
// right after another link, in the application's own shell (headless UI model, the real
// settings screens, the harness's VNC server): each one is either opened or put to the
// user as a question, in the order they came; none goes without the user seeing it.
#include "integration/shell/ShellFixture.h"
#include "platform/TextScan.h"
#include "settings/ServerViewController.h"
#include "shell/ServerTabs.h"
#include "support/Peer.h"

namespace ql::test {
namespace {

class HandedOverLinks : public ShellFixture {
protected:
    void SetUp() override {
        ServerManager::sharedManager().setManualServerList({});
        ShellFixture::SetUp();
    }
    std::shared_ptr<ConnectionController> cc() { return ConnectionManager::sharedManager().connectionController(); }

    // The question about a link, if one is on screen (it must be the only one).
    std::shared_ptr<AlertView> linkQuestion() {
        std::shared_ptr<AlertView> found;
        for (const auto& a : AlertView::visibleAlerts())
            if (a->tag() == PalmdeckAppDelegate::kOpenLinkQuestionTag) {
                EXPECT_EQ(found, nullptr) << "two questions at once";
                found = a;
            }
        return found;
    }
    // Answers the question on screen; false when there is none.
    bool answer(bool open) {
        auto q = linkQuestion();
        if (!q) return false;
        q->tapButton(open ? q->firstOtherButtonIndex() : q->cancelButtonIndex());
        RunLoop::main().runFor(0.2);
        return true;
    }
    // The record of the server page on top of the selected tab (null when there is none).
    ServerInfoRef pageOnTop() {
        auto* page = dynamic_cast<ServerViewController*>(delegate->nav()->topViewController());
        return page ? page->server() : nullptr;
    }
    // The session on screen has connected to `name`'s server and shows its screen.
    bool showing(const std::string& name) {
        auto c = cc();
        auto* v = c ? dynamic_cast<VNCView*>(c->vncView()) : nullptr;
        return c && c->serverInfo() && c->serverInfo()->name() == name && c->didGetFirstUpdate() && v &&
               v->scrollView() && delegate->window()->rootViewController() == c;
    }
    static bool saved(const std::string& name) {
        for (const auto& s : ServerManager::sharedManager().manualServerList())
            if (s->name() == name) return true;
        return false;
    }
    // The saved computers of that name, without regard to case.
    static ServerManager::List savedNamed(const std::string& name) {
        ServerManager::List out;
        for (const auto& s : ServerManager::sharedManager().manualServerList())
            if (asciiLowercase(s->name()) == asciiLowercase(name)) out.push_back(s);
        return out;
    }
};

// On the New Computer page: the first link asks before closing the page, the one handed
// over right after it waits behind that question, and Cancel keeps the page as it was.
TEST_F(HandedOverLinks, OverAPageEachLinkAsksInTurn) {
    slc().tapTab(ServerListController::kManualTab);
    RunLoop::main().runFor(0.2);
    slc().manualTab()->navigationItem().rightBarButtonItem()->trigger();
    RunLoop::main().runFor(0.5);
    ServerInfoRef typed = slc().manualTab()->newServer();
    ASSERT_NE(typed, nullptr);
    ASSERT_EQ(pageOnTop(), typed);
    typed->setName("Being Typed");

    EXPECT_TRUE(delegate->openHandedOverURL("quenlo://10.0.0.7:5901?name=First"));
    EXPECT_TRUE(delegate->openHandedOverURL("quenlo://10.0.0.8?name=Second"));
    auto q = linkQuestion();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->message(), formatString(L("OPEN_LINK_CLOSES_PAGE"), {"First"}));
    EXPECT_EQ(delegate->waitingURLs(), 1u);
    EXPECT_EQ(pageOnTop(), typed) << "nothing closes before the answer";

    // Cancel: the page stays; the next link's question comes.
    ASSERT_TRUE(answer(false));
    EXPECT_EQ(pageOnTop(), typed);
    q = linkQuestion();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->message(), formatString(L("OPEN_LINK_CLOSES_PAGE"), {"Second"}));
    EXPECT_EQ(delegate->waitingURLs(), 0u);

    // Open: the page goes, the link's page comes in its place.
    ASSERT_TRUE(answer(true));
    EXPECT_EQ(linkQuestion(), nullptr);
    ASSERT_EQ(delegate->nav()->viewControllers().size(), 2u);
    ASSERT_NE(pageOnTop(), nullptr);
    EXPECT_EQ(pageOnTop()->name(), "Second");
    EXPECT_EQ(pageOnTop()->address(), "10.0.0.8");

    // Back on the list, a link opens at once.
    delegate->nav()->popToRootViewController(false);
    EXPECT_TRUE(delegate->openHandedOverURL("quenlo://10.0.0.9?name=Third"));
    EXPECT_EQ(linkQuestion(), nullptr);
    ASSERT_NE(pageOnTop(), nullptr);
    EXPECT_EQ(pageOnTop()->name(), "Third");
}

// Over a session: a link asks before ending it (Cancel keeps the session), and links
// handed over one right after the other connect in turn, each once the user agrees.
TEST_F(HandedOverLinks, OverASessionEachLinkAsksBeforeEndingIt) {
    Peer xvnc("xvnc-none");
    QL_REQUIRE_PEER(xvnc);
    auto link = [&](const std::string& name) {
        return "quenlo://127.0.0.1:" + std::to_string(xvnc.port()) + "?name=" + name + "&forceConnection=1&savePassword=1";
    };
    // With nothing open, the first connects at once.
    ASSERT_TRUE(delegate->openHandedOverURL(link("First")));
    EXPECT_EQ(linkQuestion(), nullptr);
    ASSERT_TRUE(runUntil([&] { return showing("First"); }));

    // A link that would only open a page asks too; Cancel leaves the session as it is.
    ASSERT_TRUE(delegate->openHandedOverURL("quenlo://10.0.0.9?name=Elsewhere"));
    auto q = linkQuestion();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->message(), formatString(L("OPEN_LINK_ENDS_SESSION"), {"Elsewhere", "First"}));
    ASSERT_TRUE(answer(false));
    EXPECT_TRUE(showing("First"));
    EXPECT_EQ(delegate->nav()->viewControllers().size(), 1u) << "no page was pushed behind the session";

    // Two in a row: the first asks, the second waits behind it.
    ASSERT_TRUE(delegate->openHandedOverURL(link("Second")));
    ASSERT_TRUE(delegate->openHandedOverURL(link("Third")));
    EXPECT_EQ(delegate->waitingURLs(), 1u);
    ASSERT_TRUE(answer(true));
    ASSERT_TRUE(runUntil([&] { return showing("Second"); }));
    q = linkQuestion();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->message(), formatString(L("OPEN_LINK_ENDS_SESSION"), {"Third", "Second"}));
    ASSERT_TRUE(answer(true));
    ASSERT_TRUE(runUntil([&] { return showing("Third"); }));
    for (const char* name : {"First", "Second", "Third"}) EXPECT_TRUE(saved(name)) << name;
    EXPECT_FALSE(saved("Elsewhere"));

    // Open on a link to a page ends the session and shows the page with the tab bar.
    ASSERT_TRUE(delegate->openHandedOverURL("quenlo://10.0.0.9?name=Elsewhere"));
    ASSERT_TRUE(answer(true));
    ASSERT_TRUE(runUntil([&] { return !cc()->sessionIsLive(); }));
    EXPECT_EQ(delegate->window()->rootViewController(), delegate->slcRef());
    ASSERT_NE(pageOnTop(), nullptr);
    EXPECT_EQ(pageOnTop()->name(), "Elsewhere");
}

// The same link again, or one whose name differs only in case, or one without a name to
// the same address: each session runs, and the catalogue keeps one computer of the name,
// the one saved first, as it was.
TEST_F(HandedOverLinks, TheSameLinkAgainKeepsOneComputer) {
    Peer xvnc("xvnc-none");
    QL_REQUIRE_PEER(xvnc);
    const std::string address = "quenlo://127.0.0.1:" + std::to_string(xvnc.port());
    const struct {
        std::string link, shownAs;
    } links[] = {
        {address + "?name=Dup&forceConnection=1&savePassword=1", "Dup"},
        {address + "?name=Dup&forceConnection=1&savePassword=1", "Dup"},
        {address + "?name=DUP&forceConnection=1", "DUP"},
        {address + "?forceConnection=1", "127.0.0.1"},
        {address + "?forceConnection=1", "127.0.0.1"},
    };
    ServerInfoRef first, firstUnnamed;
    for (const auto& l : links) {
        SCOPED_TRACE(l.link);
        ASSERT_TRUE(delegate->openHandedOverURL(l.link));
        if (linkQuestion()) {
            ASSERT_TRUE(answer(true));  // over the session before
        }
        ASSERT_TRUE(runUntil([&] { return showing(l.shownAs); }));
        // Saved when its server answered, before the screen showed.
        auto dup = savedNamed("Dup");
        ASSERT_EQ(dup.size(), 1u);
        if (!first) first = dup[0];
        EXPECT_EQ(dup[0], first);
        EXPECT_EQ(dup[0]->name(), "Dup");
        if (l.shownAs == "127.0.0.1") {
            auto unnamed = savedNamed("127.0.0.1");
            ASSERT_EQ(unnamed.size(), 1u);
            if (!firstUnnamed) firstUnnamed = unnamed[0];
            EXPECT_EQ(unnamed[0], firstUnnamed);
        }
    }
    EXPECT_EQ(ServerManager::sharedManager().manualServerList().size(), 2u);
}

}  // namespace
}  // namespace ql::test
