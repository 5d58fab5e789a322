// The UI model worked as on a desktop, headless on a manual clock: the wheel reaches the
// scroll view under the pointer that can move that way, pagers turn on a third of a page,
// on a wheel step and on a click on their dots and settle on a page; text fields for a
// number take digits only, a click anywhere in a field's row edits it; the keyboard moves
// a visible focus through a screen (Tab, the arrows), activates (Return, Space) and goes
// back (Escape), and leaves the keys alone where the window's root does not allow it;
// alerts and sheets are answered by keys alone, also there.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "DemoTree.h"
#include "UiTestSupport.h"

namespace ql::test {
namespace {

using Desktop = UiFixture;

std::shared_ptr<Window> shownWindow(Size s = {800, 600}) {
    auto w = std::make_shared<Window>(Rect{0, 0, s.width, s.height});
    w->makeKeyAndVisible();
    return w;
}

void wheelAt(Window& w, const Point& p, double x, double y) {
    MouseEvent m;
    m.type = MouseEvent::Wheel;
    m.location = p;
    m.wheelX = x;
    m.wheelY = y;
    Application::shared().sendMouse(w, m);
}

void key(uint16_t usage, uint32_t mods = 0) {
    Application::shared().sendKey({KeyEvent::KeyDown, usage, mods});
    Application::shared().sendKey({KeyEvent::KeyUp, usage, mods});
}

void drag(Window& w, Point from, Point to, double t) {
    auto& app = Application::shared();
    app.sendTouch(w, 7, TouchPhase::Began, from, t);
    for (int i = 1; i <= 10; ++i)
        app.sendTouch(w, 7, TouchPhase::Moved, from + (to - from) * (i / 10.0), t + i * 0.02);
    app.sendTouch(w, 7, TouchPhase::Ended, to, t + 0.25);
}

// A list of `count` rows ("Row 0"...), the first of each ten with a detail button.
struct List : TableViewDataSource, TableViewDelegate {
    int count = 0;
    std::vector<IndexPath> selected, details;
    // What a detail button opens, when it opens something.
    std::function<void(const IndexPath&)> openDetail;
    int numberOfRows(TableView&, int) override { return count; }
    TableViewCellRef cellForRow(TableView& t, const IndexPath& ip) override {
        auto c = t.dequeueReusableCell("row");
        if (!c) c = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "row");
        c->textLabel()->setText("Row " + std::to_string(ip.row));
        c->setAccessoryType(ip.row % 10 == 0 ? TableViewCellAccessory::DetailDisclosureButton
                                             : TableViewCellAccessory::None);
        return c;
    }
    void didSelectRow(TableView&, const IndexPath& ip) override { selected.push_back(ip); }
    void accessoryButtonTapped(TableView&, const IndexPath& ip) override {
        details.push_back(ip);
        if (openDetail) openDetail(ip);
    }
};

// A strip of three pages side by side, each a list of its own: the help viewer's shape.
struct Pager {
    std::shared_ptr<Window> w = shownWindow({600, 400});
    std::shared_ptr<ScrollView> strip = std::make_shared<ScrollView>(Rect{0, 0, 600, 400});
    List lists[3];
    std::shared_ptr<TableView> pages[3];
    Pager(int rows) {
        strip->setContentSize({1800, 400});
        strip->setPagingEnabled(true);
        w->addSubview(strip);
        for (int i = 0; i < 3; ++i) {
            lists[i].count = rows;
            pages[i] = std::make_shared<TableView>(Rect{600.0 * i, 0, 600, 400});
            pages[i]->setDataSource(&lists[i]);
            pages[i]->setDelegate(&lists[i]);
            strip->addSubview(pages[i]);
        }
        w->layoutIfNeeded();
    }
    ~Pager() {
        for (auto& p : pages) p->setDelegate(nullptr), p->setDataSource(nullptr);
    }
};

TEST_F(Desktop, TheWheelMovesTheScrollViewUnderThePointerThatCanMoveThatWay) {
    // A list of 10,000 rows moves wherever the pointer is over it: a name, the detail
    // button, the gap at a row's end, its last visible row; a notch is 40 points.
    auto w = shownWindow();
    List list;
    list.count = 10000;
    auto table = std::make_shared<TableView>(Rect{0, 44, 800, 507});
    table->setDataSource(&list);
    table->setDelegate(&list);
    w->addSubview(table);
    w->layoutIfNeeded();
    double y = 0;
    for (Point p : {Point{100, 66}, Point{778, 66}, Point{790, 100}, Point{400, 540}}) {
        wheelAt(*w, p, 0, -3);
        y += 120;
        EXPECT_EQ(table->contentOffset().y, y) << p.x << "," << p.y;
    }
    wheelAt(*w, {400, 300}, 0, -60);
    EXPECT_EQ(table->contentOffset().y, y + 2400);
    wheelAt(*w, {400, 300}, 0, 1000);
    EXPECT_EQ(table->contentOffset().y, 0);
    // Far down, the rows there are on screen.
    wheelAt(*w, {400, 300}, 0, -9000);
    w->layoutIfNeeded();
    EXPECT_EQ(table->contentOffset().y, 360000);
    EXPECT_TRUE(table->cellForRow({0, 360000 / 44 + 1}));
    table->setDelegate(nullptr);
    table->setDataSource(nullptr);

    // Inside a horizontal pager: the vertical wheel scrolls the page's list, the horizontal
    // one turns the page, a step a page, resting on it.
    Pager pager(50);
    wheelAt(*pager.w, {300, 200}, 0, -2);
    EXPECT_EQ(pager.pages[0]->contentOffset().y, 80);
    EXPECT_EQ(pager.strip->contentOffset().x, 0);
    wheelAt(*pager.w, {300, 200}, 1, 0);
    EXPECT_EQ(pager.strip->contentOffset().x, 600);
    wheelAt(*pager.w, {300, 200}, 0.4, 0);  // a touchpad's part of a step: not yet
    EXPECT_EQ(pager.strip->contentOffset().x, 600);
    wheelAt(*pager.w, {300, 200}, 0.7, 0);
    EXPECT_EQ(pager.strip->contentOffset().x, 1200);
    wheelAt(*pager.w, {300, 200}, 5, 0);  // the last page: it stays
    EXPECT_EQ(pager.strip->contentOffset().x, 1200);
    wheelAt(*pager.w, {300, 200}, -1, 0);
    EXPECT_EQ(pager.strip->contentOffset().x, 600);
    advance(1);
    EXPECT_FALSE(pager.strip->isDecelerating());
}

TEST_F(Desktop, APagerTurnsOnAThirdOfAPageAndOnWheelStepsOfEitherWheel) {
    // Pages with nothing to scroll on them (the help's text): the vertical wheel turns the
    // pages too, where no list takes it.
    Pager pager(3);
    struct Case {
        double dx;
        double offset;  // where the strip rests after the drag
    } drags[] = {{-150, 0}, {-210, 600}, {-480, 1200}, {250, 600}, {120, 600}, {-560, 1200}, {-300, 1200}};
    double at = 0;
    for (auto& c : drags) {
        SCOPED_TRACE(c.dx);
        Point from{c.dx < 0 ? 580.0 : 20.0, 200};
        drag(*pager.w, from, {from.x + c.dx, 200}, now());
        EXPECT_EQ(pager.strip->contentOffset().x, c.offset) << "from " << at;
        at = c.offset;
        advance(1);
    }
    pager.strip->setContentOffset({0, 0});
    wheelAt(*pager.w, {300, 200}, 0, -1);
    EXPECT_EQ(pager.strip->contentOffset().x, 600);
    wheelAt(*pager.w, {300, 200}, 0, 1);
    EXPECT_EQ(pager.strip->contentOffset().x, 0);
}

TEST_F(Desktop, PageDotsGoToTheClickedDotAndTheArrowKeysStepThem) {
    auto w = shownWindow();
    auto dots = std::make_shared<PageControl>();
    dots->setFrame({0, 500, 800, 20});
    dots->setNumberOfPages(5);
    std::vector<int> pages;
    dots->addTarget(kControlEventValueChanged, [&](Control& c, unsigned) { pages.push_back(static_cast<PageControl&>(c).currentPage()); });
    w->addSubview(dots);
    tapAt(*w, dots->convertPointTo(dots->dotRect(3).center(), nullptr), 1);
    tapAt(*w, dots->convertPointTo(dots->dotRect(0).center(), nullptr), 2);
    tapAt(*w, {790, 510}, 3);  // right of the dots: one on
    EXPECT_EQ(pages, (std::vector<int>{3, 0, 1}));
    ASSERT_TRUE(KeyboardFocus::shared().focus(dots.get(), true));
    key(kHidRight);
    key(kHidRight);
    key(kHidLeft);
    EXPECT_EQ(pages, (std::vector<int>{3, 0, 1, 2, 3, 2}));
}

// A form as the settings screens make it: rows holding an address and a port field, a
// row that opens another screen, a row holding a switch, and a Save row drawn as a button;
// pushed on a navigation controller inside a tab bar.
struct Form : ViewController, TableViewDataSource, TableViewDelegate {
    std::shared_ptr<TableView> table;
    std::shared_ptr<TextField> address = std::make_shared<TextField>(), port = std::make_shared<TextField>();
    std::shared_ptr<Switch> remember = std::make_shared<Switch>();
    std::vector<std::string> log;
    Form() {
        setTitle("Form");
        port->setKeyboardType(KeyboardType::NumberPad);
        port->setText("5900");
    }
    ~Form() override {
        if (table) table->setDelegate(nullptr), table->setDataSource(nullptr);
    }
    void loadView() override {
        table = std::make_shared<TableView>(Rect{0, 0, 600, 400}, TableViewStyle::Grouped);
        table->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        table->setDataSource(this);
        table->setDelegate(this);
        setView(table);
    }
    int numberOfRows(TableView&, int) override { return 5; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override {
        auto c = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "");
        c->textLabel()->setText(std::vector<std::string>{"Address", "Port", "Protocol", "Remember", "Save"}[size_t(ip.row)]);
        if (ip.row != 2) c->setSelectionStyle(TableViewCellSelectionStyle::None);
        if (ip.row < 2) {
            auto& f = ip.row == 0 ? address : port;
            f->setFrame({120, 7, 200, 30});
            c->contentView().addSubview(f);
        }
        if (ip.row == 3) c->setAccessoryView(remember);
        return c;
    }
    bool shouldHighlightRow(TableView&, const IndexPath& ip) override { return ip.row == 2; }
    bool rowTakesKeyboardFocus(TableView& t, const IndexPath& ip) override {
        return ip.row == 4 || TableViewDelegate::rowTakesKeyboardFocus(t, ip);
    }
    void didSelectRow(TableView& t, const IndexPath& ip) override {
        log.push_back("row " + std::to_string(ip.row));
        t.deselectRow(ip, false);
        if (ip.row == 2) navigationController()->pushViewController(std::make_shared<Form>(), true);
    }
};

struct Shell {
    std::shared_ptr<Window> w = shownWindow({600, 500});
    std::shared_ptr<TabBarController> tabs = std::make_shared<TabBarController>();
    std::shared_ptr<ViewController> list = std::make_shared<ViewController>();
    std::shared_ptr<NavigationController> nav;
    std::shared_ptr<TableView> table;
    List rows;
    std::shared_ptr<Form> form = std::make_shared<Form>();
    int added = 0;
    Shell() {
        rows.count = 100;
        list->setTitle("List");
        table = std::make_shared<TableView>(Rect{0, 0, 600, 400});
        table->setDataSource(&rows);
        table->setDelegate(&rows);
        list->setView(table);
        list->navigationItem().setRightBarButtonItem(
            std::make_shared<BarButtonItem>(BarButtonSystemItem::Add, [this](BarButtonItem&) { ++added; }));
        nav = NavigationController::make(list);
        auto other = std::make_shared<ViewController>();
        other->setTitle("Other");
        tabs->setViewControllers({nav, other});
        w->setRootViewController(tabs);
        w->layoutIfNeeded();
    }
    ~Shell() {
        table->setDelegate(nullptr);
        table->setDataSource(nullptr);
    }
};

TEST_F(Desktop, FieldsTakeTheirKeysAndAClickAnywhereInTheirRow) {
    Shell s;
    s.nav->pushViewController(s.form, false);
    s.w->layoutIfNeeded();
    auto& app = Application::shared();
    // A click right of the port's text, and on the row's label: the field edits.
    TableView& t = *s.form->table;
    Rect portRow = t.convertRectTo(t.rectForRow({0, 1}), nullptr);
    tapAt(*s.w, {portRow.maxX() - 10, portRow.midY()}, 1);
    EXPECT_TRUE(s.form->port->isFirstResponder());
    tapAt(*s.w, {30, t.convertRectTo(t.rectForRow({0, 0}), nullptr).midY()}, 2);
    EXPECT_TRUE(s.form->address->isFirstResponder());
    // Tab goes on to the port (no tab in the address), Shift+Tab back.
    app.sendText("127.0.0.1");
    key(kHidTab);
    EXPECT_EQ(s.form->address->text(), "127.0.0.1");
    EXPECT_TRUE(s.form->port->isFirstResponder());
    key(kHidTab, kKeyModifierShift);
    EXPECT_TRUE(s.form->address->isFirstResponder());
    key(kHidTab);
    // The port takes digits only, typed or pasted.
    s.form->port->setText("");
    for (const char* typed : {"59", "0", "X", "1", " "}) app.sendText(typed);
    Pasteboard::general().setString(" 12a3\n");
    s.form->port->performAction("paste:");
    EXPECT_EQ(s.form->port->text(), "5901123");
    app.sendComposition("x", 1);
    EXPECT_EQ(s.form->port->text(), "5901123");
}

// A field that the keyboard comes to (Tab, Shift+Tab, the arrows, Return on it) has its
// text selected, so typing replaces the port shown rather than adding to it; a click puts
// the caret after the text. A field whose editing ended while it kept the focus (Return in
// a page's last field) and shows the ring takes what is typed next, Backspace and Delete
// too, from where its caret was; once the focus has gone elsewhere, typing goes nowhere.
TEST_F(Desktop, AFieldTheKeyboardReachesIsSelectedAndTypingReachesAFieldWithTheFocus) {
    Shell s;
    s.nav->pushViewController(s.form, false);
    advance(1);
    auto& app = Application::shared();
    auto& focus = KeyboardFocus::shared();
    TextField& address = *s.form->address;
    TextField& port = *s.form->port;
    ASSERT_TRUE(address.isFirstResponder());
    app.sendText("127.0.0.1");
    key(kHidTab);
    ASSERT_TRUE(port.isFirstResponder());
    EXPECT_EQ(port.selectedRange(), (TextRange{0, 4}));
    app.sendText("6401");
    EXPECT_EQ(port.text(), "6401");
    key(kHidTab, kKeyModifierShift);
    EXPECT_EQ(address.selectedRange(), (TextRange{0, 9}));
    key(kHidDown);
    EXPECT_TRUE(port.isFirstResponder());
    EXPECT_EQ(port.selectedRange(), (TextRange{0, 4}));
    // Return on the field with the focus, not editing, edits it again, selected.
    port.resignFirstResponder();
    key(kHidReturn);
    EXPECT_TRUE(port.isFirstResponder());
    EXPECT_EQ(port.selectedRange(), (TextRange{0, 4}));
    // A click: the caret after the text. Its editing ended, the field shows no ring, and
    // takes nothing typed.
    tapAt(*s.w, address.convertPointTo(address.bounds().center(), nullptr), now());
    EXPECT_TRUE(address.isFirstResponder());
    EXPECT_EQ(address.selectedRange(), (TextRange{9, 0}));
    address.resignFirstResponder();
    EXPECT_FALSE(app.wantsTextInput());
    app.sendText("x");
    EXPECT_EQ(address.text(), "127.0.0.1");
    EXPECT_FALSE(address.isFirstResponder());

    // Editing ends with the focus staying on the port: typing edits it again after its text.
    key(kHidTab);
    key(kHidRight);  // the caret after the text
    port.resignFirstResponder();
    ASSERT_EQ(focus.focusedView(), &port);
    EXPECT_TRUE(app.wantsTextInput());
    app.sendText("9");
    EXPECT_TRUE(port.isFirstResponder());
    EXPECT_EQ(port.text(), "64019");
    port.resignFirstResponder();
    key(kHidBackspace);
    EXPECT_EQ(port.text(), "6401");
    EXPECT_TRUE(port.isFirstResponder());
    port.resignFirstResponder();
    port.setSelectedRange({0, 0});
    key(kHidDeleteForward);
    EXPECT_EQ(port.text(), "401");
    // The focus on a row: nothing takes what is typed.
    key(kHidDown);
    ASSERT_EQ(focus.focusedView(), s.form->table.get());
    EXPECT_EQ(focus.typingTarget(), nullptr);
    app.sendText("7");
    key(kHidBackspace);
    EXPECT_EQ(port.text(), "401");
    EXPECT_EQ(address.text(), "127.0.0.1");
    EXPECT_FALSE(port.isFirstResponder());
}

// Rows reloaded to show a new choice (a list's checkmark moved) keep the keyboard focus on
// the row it was on, as long as that row is still there.
TEST_F(Desktop, TheFocusStaysOnARowThatIsReloaded) {
    Shell s;
    for (int i = 0; i < 3; ++i) key(kHidDown);
    ASSERT_EQ(s.table->focusedRow(), (IndexPath{0, 2}));
    s.table->reloadSections({0}, TableViewRowAnimation::None);
    EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 2}));
    EXPECT_EQ(s.table->focusRingRect(), s.table->rectForRow({0, 2}));
    s.table->reloadRows({{0, 2}}, TableViewRowAnimation::None);
    EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 2}));
    key(kHidDown);
    EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 3}));
    // Fewer rows than the focus row after the reload: the list's first shown row has it.
    s.rows.count = 2;
    s.table->reloadSections({0}, TableViewRowAnimation::None);
    EXPECT_EQ(s.table->focusRingRect(), s.table->rectForRow({0, 0}));
    s.rows.count = 100;
    s.table->reloadData();
}

// A page opened by keys opens in its first field however soon after the key before it the
// opening key came: a machine fast enough to open it while the earlier key's look for a
// focus that went with its screen was still due (the screen sliding in when it came) gets
// the same page as a slow one. Back on the list, the row it came from.
TEST_F(Desktop, APageOpenedByKeysOpensInItsFirstFieldWhateverTheTimeBetweenTheKeys) {
    for (double gap : {0.0, 0.1, 0.2, 0.3, 0.39, 0.5, 1.0}) {
        SCOPED_TRACE(gap);
        Shell s;
        s.rows.openDetail = [&s](const IndexPath&) { s.nav->pushViewController(s.form, true); };
        auto& focus = KeyboardFocus::shared();
        key(kHidDown);
        key(kHidDown);
        key(kHidUp);
        ASSERT_EQ(s.table->focusedRow(), (IndexPath{0, 0}));
        advance(gap);
        key(kHidRight);
        ASSERT_EQ(s.rows.details.size(), 1u);
        for (int i = 0; i < 20; ++i) advance(0.05);
        auto where = [&]() -> std::string {
            View* v = focus.focusedView();
            if (v == s.form->address.get()) return "address";
            if (v == s.form->table.get() && s.form->table->focusedRow())
                return "form row " + std::to_string(s.form->table->focusedRow()->row);
            return v == s.table.get() ? "list" : "elsewhere";
        };
        EXPECT_EQ(where(), "address");
        EXPECT_TRUE(s.form->address->isFirstResponder());
        EXPECT_TRUE(focus.isRingVisible());
        key(kHidEscape);
        advance(1);
        EXPECT_EQ(where(), "list");
        EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 0}));
        s.rows.openDetail = nullptr;
        focus.reset();
    }
}

// Keys typed while a page slides in (a computer's page, opened by the Right arrow) wait for
// it, and go in their order to the field it opens in once it has: the name it selects on
// arriving is replaced by what is typed, once, Tab goes on to the port, whose number is
// replaced in turn; nothing is lost or typed twice, whenever the typing starts and however
// fast it goes, also across the end of the slide. Escape typed with a key after it: back on
// the list, the key moves the list's focus there once the list is in.
TEST_F(Desktop, KeysTypedWhileAPageSlidesInReachTheFieldItOpensInInTheirOrder) {
    struct Case {
        double start, gap;  // after the key that opens the page; between keys
    } cases[] = {{0, 0}, {0.1, 0}, {0.34, 0}, {0, 0.02}, {0.2, 0.03}, {0.3, 0.1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << ", gap " << c.gap);
        Shell s;
        s.rows.openDetail = [&s](const IndexPath&) { s.nav->pushViewController(s.form, true); };
        s.form->address->setText("Old name");
        key(kHidDown);
        // The event source reads what is typed after the key that opens the page as text.
        EXPECT_TRUE(Application::shared().wantsTextInput());
        key(kHidRight);
        ASSERT_EQ(s.nav->topViewController(), s.form.get());
        advance(c.start);
        typeIn("Np50t4", c.gap);
        key(kHidTab);
        typeIn("6401", c.gap);
        advance(1);
        EXPECT_EQ(s.form->address->text(), "Np50t4");
        EXPECT_EQ(s.form->port->text(), "6401");
        EXPECT_TRUE(s.form->port->isFirstResponder());
        key(kHidEscape);
        key(kHidDown);
        advance(1);
        EXPECT_EQ(s.nav->topViewController(), s.list.get());
        EXPECT_EQ(KeyboardFocus::shared().focusedView(), s.table.get());
        EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 1}));
        EXPECT_EQ(s.form->port->text(), "6401");
        s.rows.openDetail = nullptr;
        KeyboardFocus::shared().reset();
    }
}

// A key among the waiting ones that brings in another screen (Space on a row of the page
// that opens one): its text is not typed, and the keys after it wait for that screen and
// go to the field it opens in.
TEST_F(Desktop, KeysAfterOneThatOpensAnotherScreenWaitForThatOne) {
    Shell s;
    s.rows.openDetail = [&s](const IndexPath&) { s.nav->pushViewController(s.form, true); };
    key(kHidDown);
    key(kHidRight);
    typeIn("10.0.0.7");
    key(kHidDown);
    key(kHidDown);  // the Protocol row, which opens another form
    typeIn(" 5x");
    // The page is in, then the screen its keys opened.
    advance(1);
    advance(1);
    EXPECT_EQ(s.form->address->text(), "10.0.0.7");
    EXPECT_EQ(s.form->port->text(), "5900");
    ASSERT_EQ(s.form->log, (std::vector<std::string>{"row 2"}));
    auto* next = dynamic_cast<Form*>(s.nav->topViewController());
    ASSERT_TRUE(next && next != s.form.get());
    EXPECT_EQ(next->address->text(), "5x");
    EXPECT_TRUE(next->address->isFirstResponder());
    s.rows.openDetail = nullptr;
}

// Keys that waited for a page never reach another screen: not the list (whose row a Return
// would open) when the page goes back before it is in (a click on Back), where a key typed
// after that waits for the list; not an alert that comes up over the page (whose button a
// Return would press), which takes the keys typed while it is up.
TEST_F(Desktop, KeysThatWaitedForAPageNeverReachAnotherScreen) {
    for (bool alertComes : {false, true}) {
        SCOPED_TRACE(alertComes ? "an alert over the page" : "back before the page is in");
        Shell s;
        s.rows.openDetail = [&s](const IndexPath&) { s.nav->pushViewController(s.form, true); };
        key(kHidDown);
        key(kHidRight);
        typeIn("xy");
        key(kHidDown);
        key(kHidReturn);
        advance(0.1);
        auto alert = AlertView::make("Sure?", "", nullptr, "Cancel", {"Go"});
        std::vector<int> clicked;
        alert->setCallback([&](AlertView&, int i) { clicked.push_back(i); });
        if (alertComes) alert->show();
        else s.nav->popViewController(true);
        key(alertComes ? kHidEscape : kHidDown);
        advance(1);
        EXPECT_TRUE(s.rows.selected.empty());
        EXPECT_EQ(s.form->address->text(), "");
        if (alertComes) {
            EXPECT_EQ(clicked, (std::vector<int>{alert->cancelButtonIndex()}));
            EXPECT_EQ(s.nav->topViewController(), s.form.get());
        } else {
            EXPECT_EQ(s.nav->topViewController(), s.list.get());
            EXPECT_EQ(KeyboardFocus::shared().focusedView(), s.table.get());
            EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 1}));
        }
        s.rows.openDetail = nullptr;
        KeyboardFocus::shared().reset();
    }
}

TEST_F(Desktop, TheKeyboardMovesAVisibleFocusActivatesAndGoesBack) {
    Shell s;
    auto& focus = KeyboardFocus::shared();
    EXPECT_FALSE(focus.isRingVisible());
    // The first arrow shows the focus on the list's first row; the arrows move it, past
    // the screen's end too (the list scrolls along).
    key(kHidDown);
    EXPECT_EQ(focus.focusedView(), s.table.get());
    EXPECT_TRUE(focus.isRingVisible());
    EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 0}));
    for (int i = 0; i < 12; ++i) key(kHidDown);
    key(kHidUp);
    EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 11}));
    key(kHidEnd);
    EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 99}));
    EXPECT_TRUE(s.table->rectForRow({0, 99}).intersects(s.table->bounds()));
    EXPECT_EQ(s.table->focusRingRect(), s.table->rectForRow({0, 99}));
    key(kHidHome);
    key(kHidPageDown);
    EXPECT_GT(s.table->focusedRow()->row, 5);
    key(kHidHome);
    // Return and Space open the row; the Right arrow its detail button.
    key(kHidReturn);
    key(kHidDown);
    key(kHidSpace);
    key(kHidUp);
    key(kHidRight);
    EXPECT_EQ(s.rows.selected, (std::vector<IndexPath>{{0, 0}, {0, 1}}));
    EXPECT_EQ(s.rows.details, (std::vector<IndexPath>{{0, 0}}));
    // Tab goes round the screen in reading order: the bar's add button, the list, the tab
    // bar; the tab bar's arrows choose the tab beside.
    std::vector<View*> order = focus.focusableViews();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_TRUE(dynamic_cast<Button*>(order[0]));
    EXPECT_EQ(order[1], s.table.get());
    EXPECT_EQ(order[2], &s.tabs->tabBar());
    key(kHidTab);
    EXPECT_EQ(focus.focusedView(), &s.tabs->tabBar());
    key(kHidTab);
    EXPECT_EQ(focus.focusedView(), order[0]);
    key(kHidReturn);
    EXPECT_EQ(s.added, 1);
    key(kHidTab, kKeyModifierShift);
    key(kHidRight);
    EXPECT_EQ(s.tabs->selectedIndex(), 1);
    key(kHidLeft);
    EXPECT_EQ(s.tabs->selectedIndex(), 0);

    // Escape goes back from a pushed screen (several deep), not past the list.
    s.nav->pushViewController(s.form, false);
    advance(1);
    // From the tab bar, round to the top: the back button, the address, the port.
    key(kHidTab);
    EXPECT_EQ(focus.focusedView(), s.nav->navigationBar().backButton());
    key(kHidTab);
    EXPECT_TRUE(s.form->address->isFirstResponder());
    EXPECT_TRUE(focus.isRingVisible());
    // Tab visits a form's rows that do something and the fields and switches in its rows,
    // one by one: Protocol, the switch, Save; the arrows go the same way.
    key(kHidTab);
    key(kHidTab);
    EXPECT_EQ(focus.focusedView(), s.form->table.get());
    EXPECT_FALSE(s.form->address->isFirstResponder());
    EXPECT_EQ(s.form->table->focusedRow(), (IndexPath{0, 2}));
    key(kHidTab);
    EXPECT_EQ(focus.focusedView(), s.form->remember.get());
    key(kHidSpace);
    EXPECT_TRUE(s.form->remember->isOn());
    key(kHidTab);
    EXPECT_EQ(focus.focusedView(), s.form->table.get());
    EXPECT_EQ(s.form->table->focusedRow(), (IndexPath{0, 4}));
    key(kHidTab, kKeyModifierShift);
    key(kHidTab, kKeyModifierShift);
    EXPECT_EQ(s.form->table->focusedRow(), (IndexPath{0, 2}));
    key(kHidDown);
    EXPECT_EQ(focus.focusedView(), s.form->remember.get());
    key(kHidDown);
    EXPECT_EQ(focus.focusedView(), s.form->table.get());
    EXPECT_EQ(s.form->table->focusedRow(), (IndexPath{0, 4}));
    key(kHidReturn);
    key(kHidUp);
    key(kHidUp);
    key(kHidReturn);
    EXPECT_EQ(s.form->log, (std::vector<std::string>{"row 4", "row 2"}));
    advance(1);
    ASSERT_EQ(s.nav->viewControllers().size(), 3u);
    key(kHidEscape);
    advance(1);
    key(kHidEscape);
    advance(1);
    EXPECT_EQ(s.nav->viewControllers().size(), 1u);
    // Back on the list, the focus shows where it last was on that screen: the add button
    // (the tab bar, where it was when the page came, is every tab's).
    EXPECT_EQ(focus.focusedView(), order[0]);
    EXPECT_TRUE(focus.isRingVisible());
    key(kHidEscape);
    EXPECT_EQ(s.nav->viewControllers().size(), 1u);
    EXPECT_FALSE(focus.isRingVisible());

    // A presented screen closes on Escape (through its Cancel, when it has one).
    auto modal = std::make_shared<ViewController>();
    int cancelled = 0;
    modal->navigationItem().setLeftBarButtonItem(
        std::make_shared<BarButtonItem>(BarButtonSystemItem::Cancel, [&](BarButtonItem&) {
            ++cancelled;
            modal->dismissViewController(false);
        }));
    s.tabs->presentViewController(NavigationController::make(modal), false);
    key(kHidEscape);
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(s.tabs->presentedViewController());
    auto bare = std::make_shared<ViewController>();
    s.tabs->presentViewController(bare, false);
    key(kHidEscape);
    advance(1);
    EXPECT_FALSE(s.tabs->presentedViewController());

    // A click moves the focus without a ring.
    key(kHidDown);
    EXPECT_TRUE(focus.isRingVisible());
    tapView(*s.table->cellForRow({0, 4}), now());
    EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 4}));
    EXPECT_FALSE(focus.isRingVisible());
}

// Back from a screen, by keys or by a click, or through an alert that comes up as the
// screen goes (and is answered by Return while the list slides in under it): the focus is
// on what opened it, the add button in the bar or the row whose detail the Right arrow or a
// click on its button opened, from wherever the list's focus was before; the ring shows
// when a key went back, not after a click.
TEST_F(Desktop, BackFromAScreenTheFocusIsOnWhatOpenedIt) {
    enum class In { AddByKeys, DetailByKeys, DetailButtonClicked };
    enum class Out { Escape, BackClicked, AlertAnsweredByReturn };
    const char* inNames[] = {"the add button by keys", "a detail by the Right arrow", "a detail button clicked"};
    const char* outNames[] = {"Escape", "the back button clicked", "an alert as it closes, Return"};
    for (In in : {In::AddByKeys, In::DetailByKeys, In::DetailButtonClicked})
        for (Out out : {Out::Escape, Out::BackClicked, Out::AlertAnsweredByReturn}) {
            SCOPED_TRACE(std::string(inNames[int(in)]) + ", back by " + outNames[int(out)]);
            Shell s;
            auto& focus = KeyboardFocus::shared();
            auto add = std::make_shared<BarButtonItem>(BarButtonSystemItem::Add,
                                                       [&s](BarButtonItem&) { s.nav->pushViewController(s.form, true); });
            s.list->navigationItem().setRightBarButtonItem(add);
            s.rows.openDetail = [&s](const IndexPath&) { s.nav->pushViewController(s.form, true); };
            for (int i = 0; i < 4; ++i) key(kHidDown);
            ASSERT_EQ(s.table->focusedRow(), (IndexPath{0, 3}));
            switch (in) {
                case In::AddByKeys:
                    key(kHidTab, kKeyModifierShift);
                    ASSERT_EQ(focus.focusedView(), add->view().get());
                    key(kHidReturn);
                    break;
                case In::DetailByKeys:
                    for (int i = 0; i < 3; ++i) key(kHidUp);
                    key(kHidRight);
                    break;
                case In::DetailButtonClicked:
                    tapView(*s.table->cellForRow({0, 0})->accessoryButton(), now());
                    break;
            }
            advance(1);
            ASSERT_EQ(s.nav->topViewController(), s.form.get());
            switch (out) {
                case Out::Escape: key(kHidEscape); break;
                case Out::BackClicked: tapView(*s.nav->navigationBar().backButton(), now() + 1); break;
                case Out::AlertAnsweredByReturn: {
                    s.nav->popViewController(true);
                    AlertView::make("Name Already Used", "", nullptr, "OK")->show();
                    advance(1);
                    EXPECT_FALSE(focus.isRingVisible()) << "the alert has the keys";
                    key(kHidReturn);
                    break;
                }
            }
            advance(1);
            ASSERT_EQ(s.nav->topViewController(), s.list.get());
            if (in == In::AddByKeys) {
                EXPECT_EQ(focus.focusedView(), add->view().get());
            } else {
                EXPECT_EQ(focus.focusedView(), s.table.get());
                EXPECT_EQ(s.table->focusedRow(), (IndexPath{0, 0}));
            }
            EXPECT_EQ(focus.isRingVisible(), out != Out::BackClicked);
            s.rows.openDetail = nullptr;
            focus.reset();
        }
}

// A form taller than its screen: thirty rows, each third holding a field, a switch, or
// nothing but a tap that does something.
struct LongForm : ViewController, TableViewDataSource, TableViewDelegate {
    static constexpr int kRows = 30;
    std::shared_ptr<TableView> table;
    std::vector<std::shared_ptr<View>> controls;
    LongForm() {
        for (int i = 0; i < kRows; ++i)
            controls.push_back(i % 3 == 0   ? std::static_pointer_cast<View>(std::make_shared<TextField>(Rect{120, 7, 200, 30}))
                               : i % 3 == 1 ? std::static_pointer_cast<View>(std::make_shared<Switch>())
                                            : nullptr);
    }
    ~LongForm() override {
        if (table) table->setDelegate(nullptr), table->setDataSource(nullptr);
    }
    void loadView() override {
        table = std::make_shared<TableView>(Rect{0, 0, 600, 300}, TableViewStyle::Grouped);
        table->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        table->setDataSource(this);
        table->setDelegate(this);
        setView(table);
    }
    int numberOfRows(TableView&, int) override { return kRows; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override {
        auto c = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "");
        c->textLabel()->setText("Row " + std::to_string(ip.row));
        if (ip.row % 3 != 2) c->setSelectionStyle(TableViewCellSelectionStyle::None);
        if (ip.row % 3 == 0) c->contentView().addSubview(controls[size_t(ip.row)]);
        if (ip.row % 3 == 1) c->setAccessoryView(controls[size_t(ip.row)]);
        return c;
    }
    bool shouldHighlightRow(TableView&, const IndexPath& ip) override { return ip.row % 3 == 2; }
    // The item with the focus: its row's number, -1 for something outside the form.
    int focusedItem() const {
        View* f = KeyboardFocus::shared().focusedView();
        if (f == table.get()) return table->focusedRow() ? table->focusedRow()->row : -2;
        auto it = std::find_if(controls.begin(), controls.end(), [f](auto& c) { return c.get() == f; });
        return it == controls.end() ? -1 : int(it - controls.begin());
    }
    // The focused item's row is on screen.
    bool focusInView() const {
        int i = focusedItem();
        return i >= 0 && table->bounds().contains(table->rectForRow({0, i}));
    }
};

// A form is walked item by item in the order of its rows, also past what its screen shows
// (it scrolls along): Tab and the Down arrow alike, from its first field; Tab goes on out of
// it at its end and Shift+Tab back in at its last item; the arrows stop at its ends.
TEST_F(Desktop, AFormIsWalkedRowByRowPastWhatItsScreenShows) {
    auto w = shownWindow({600, 344});
    auto form = std::make_shared<LongForm>();
    auto nav = NavigationController::make(std::make_shared<ViewController>());
    w->setRootViewController(nav);
    nav->pushViewController(form, false);
    w->layoutIfNeeded();
    // It opens on its first field, editing it.
    EXPECT_EQ(form->focusedItem(), 0);
    EXPECT_TRUE(form->controls[0]->isFirstResponder());
    for (uint16_t usage : {kHidTab, kHidDown}) {
        SCOPED_TRACE(usage);
        for (int i = 0; i < 30; ++i) key(kHidUp);
        ASSERT_EQ(form->focusedItem(), 0);
        std::vector<int> seen{0};
        for (int i = 1; i < LongForm::kRows; ++i) {
            key(usage);
            seen.push_back(form->focusedItem());
            EXPECT_TRUE(form->focusInView()) << "item " << seen.back();
        }
        std::vector<int> all(LongForm::kRows);
        std::iota(all.begin(), all.end(), 0);
        EXPECT_EQ(seen, all);
    }
    // Down stops at the end; Tab goes on to the back button, Shift+Tab comes back to the end.
    key(kHidDown);
    EXPECT_EQ(form->focusedItem(), LongForm::kRows - 1);
    key(kHidTab);
    EXPECT_EQ(KeyboardFocus::shared().focusedView(), nav->navigationBar().backButton());
    key(kHidTab, kKeyModifierShift);
    EXPECT_EQ(form->focusedItem(), LongForm::kRows - 1);
    EXPECT_TRUE(form->focusInView());
    // Tab from the back button: the form's first item, scrolled back into view.
    key(kHidTab);
    key(kHidTab);
    EXPECT_EQ(form->focusedItem(), 0);
    EXPECT_TRUE(form->focusInView());
    EXPECT_TRUE(form->controls[0]->isFirstResponder());
}

// Home, End, Page Up and Page Down go through a form's items as through a list's rows,
// whichever item has the focus (a switch, a field, a row), scrolling it along; in a field
// being edited Home and End are the caret's.
TEST_F(Desktop, HomeEndAndThePageKeysGoThroughAForm) {
    auto w = shownWindow({600, 344});
    auto form = std::make_shared<LongForm>();
    auto nav = NavigationController::make(std::make_shared<ViewController>());
    w->setRootViewController(nav);
    nav->pushViewController(form, false);
    w->layoutIfNeeded();
    const int last = LongForm::kRows - 1;
    key(kHidDown);
    ASSERT_EQ(form->focusedItem(), 1);  // a switch
    key(kHidEnd);
    EXPECT_EQ(form->focusedItem(), last);  // a row
    EXPECT_TRUE(form->focusInView());
    key(kHidHome);
    EXPECT_EQ(form->focusedItem(), 0);  // a field
    EXPECT_TRUE(form->focusInView());
    auto& field = static_cast<TextField&>(*form->controls[0]);
    EXPECT_TRUE(field.isFirstResponder());
    Application::shared().sendText("abc");
    key(kHidHome);
    EXPECT_EQ(form->focusedItem(), 0);
    EXPECT_EQ(field.selectedRange(), (TextRange{0, 0}));
    // A page down at a time to the end, and a page up at a time back, every step in view.
    std::vector<int> down{0}, up;
    for (int i = 0; i < 12 && down.back() != last; ++i) {
        key(kHidPageDown);
        down.push_back(form->focusedItem());
        EXPECT_TRUE(form->focusInView()) << "item " << down.back();
    }
    ASSERT_EQ(down.back(), last);
    EXPECT_GE(down.size(), 3u);
    EXPECT_LE(down.size(), 8u);
    EXPECT_TRUE(std::is_sorted(down.begin(), down.end()));
    key(kHidPageDown);
    EXPECT_EQ(form->focusedItem(), last);
    up.push_back(last);
    for (int i = 0; i < 12 && up.back() != 0; ++i) {
        key(kHidPageUp);
        up.push_back(form->focusedItem());
        EXPECT_TRUE(form->focusInView()) << "item " << up.back();
    }
    EXPECT_EQ(up.back(), 0);
    EXPECT_TRUE(std::is_sorted(up.rbegin(), up.rend()));
    // Steps of a page: each more than a row, none more than the screen holds.
    for (size_t i = 1; i < down.size() - 1; ++i) {
        EXPECT_GT(down[i] - down[i - 1], 1);
        EXPECT_LE(down[i] - down[i - 1], 7);
    }
}

// A root that keeps the keys for itself, as a session does: nothing moves.
struct KeysElsewhere : ViewController {
    bool allowsKeyboardNavigation() const override { return false; }
};

// A shown window whose screen holds a text field: an ordinary screen, or one that sends the
// keys elsewhere (a session's), whose field then has the first responder.
struct ScreenWithField {
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> root;
    std::shared_ptr<TextField> field;
};
ScreenWithField screenWithField(bool keysElsewhere) {
    ScreenWithField out{shownWindow(), nullptr, std::make_shared<TextField>(Rect{10, 10, 200, 30})};
    if (keysElsewhere) out.root = std::make_shared<KeysElsewhere>();
    else out.root = std::make_shared<ViewController>();
    out.root->view()->addSubview(out.field);
    out.window->setRootViewController(out.root);
    if (keysElsewhere) out.field->becomeFirstResponder();
    return out;
}

TEST_F(Desktop, NoFocusWhereTheRootSendsTheKeysElsewhereAndAlertsCancelOnEscape) {
    auto w = shownWindow();
    auto root = std::make_shared<KeysElsewhere>();
    auto field = std::make_shared<TextField>(Rect{10, 10, 200, 30});
    auto button = Button::make(ButtonType::System);
    int taps = 0;
    button->addTarget(kControlEventTouchUpInside, [&](Control&, unsigned) { ++taps; });
    button->setFrame({10, 60, 100, 30});
    root->view()->addSubview(field);
    root->view()->addSubview(button);
    w->setRootViewController(root);
    auto& app = Application::shared();
    for (uint16_t k : {kHidTab, kHidDown, kHidReturn, kHidSpace, kHidEscape}) EXPECT_FALSE(app.sendKey({KeyEvent::KeyDown, k, 0}));
    EXPECT_FALSE(KeyboardFocus::shared().focusedView());
    EXPECT_EQ(taps, 0);
    // A field there still takes its tab as before.
    ASSERT_TRUE(field->becomeFirstResponder());
    key(kHidTab);
    EXPECT_EQ(field->text(), "\t");

    // Escape is an alert's cancel button (Return is left as it is).
    auto alert = AlertView::make("Sure?", "", nullptr, "Cancel", {"Go"});
    int clicked = -1;
    alert->setCallback([&](AlertView&, int i) { clicked = i; });
    alert->show();
    key(kHidEscape);
    EXPECT_EQ(clicked, alert->cancelButtonIndex());
}

// Alerts and sheets answered by keys alone, also over a root that sends its keys elsewhere
// with a field of its own editing (a session): Tab, Shift+Tab and the arrows move a ring
// over the buttons in the order they are shown, round and round, the first key putting it
// on the default button; Space or Return presses the ringed one; without a ring Return is
// the default button and Escape the cancel button whatever is ringed.
TEST_F(Desktop, AlertsAndSheetsAreAnsweredByKeysAlone) {
    // A host key's question: Reject, the cancel button, is the default; Accept on its right.
    auto question = [] {
        auto a = AlertView::make("Server Identity", "The fingerprint is 12:34.", nullptr, "Reject", {"Accept"});
        a->setPreferredButtonIndex(a->cancelButtonIndex());
        return std::shared_ptr<AlertView>(a);
    };
    // Delete above Cancel; Cancel is the default.
    auto sheet = [] { return std::shared_ptr<AlertView>(ActionSheet::make("Are you sure?", nullptr, "Cancel", "Delete")); };
    // Stacked from the top: One (the default), Two, Cancel.
    auto three = [] { return AlertView::make("Import", "", nullptr, "Cancel", {"One", "Two"}); };
    const uint16_t tab = kHidTab, ret = kHidReturn, esc = kHidEscape, space = kHidSpace;
    const uint16_t backTab = 0xFFFF;  // Shift+Tab
    struct Case {
        const char* what;
        std::function<std::shared_ptr<AlertView>()> make;
        std::vector<uint16_t> keys;
        std::string ringed, pressed;  // "" pressed: still up
    } cases[] = {
        {"Return without a ring", question, {ret}, "", "Reject"},
        {"Escape without a ring", question, {esc}, "", "Reject"},
        {"Tab shows the ring on the default", question, {tab}, "Reject", ""},
        {"Tab, Tab, Return", question, {tab, tab, ret}, "Accept", "Accept"},
        {"Right, Right, Space", question, {kHidRight, kHidRight, space}, "Accept", "Accept"},
        {"Shift+Tab round to the last", question, {tab, backTab, ret}, "Accept", "Accept"},
        {"Left round and back", question, {kHidLeft, kHidLeft, kHidLeft, space}, "Reject", "Reject"},
        {"Escape with Accept ringed", question, {tab, tab, esc}, "Accept", "Reject"},
        {"Space without a ring presses nothing", question, {space}, "", ""},
        {"sheet: Return without a ring", sheet, {ret}, "", "Cancel"},
        {"sheet: Tab, Up to Delete", sheet, {tab, kHidUp, ret}, "Delete", "Delete"},
        {"sheet: Down round to Delete", sheet, {kHidDown, kHidDown, space}, "Delete", "Delete"},
        {"three: Tab, Down", three, {tab, kHidDown, space}, "Two", "Two"},
        {"three: Shift+Tab round to Cancel, then Two", three, {tab, backTab, backTab, ret}, "Two", "Two"},
        {"three: Down past Cancel to One", three, {tab, kHidDown, kHidDown, kHidDown, ret}, "One", "One"},
    };
    for (bool session : {false, true}) {
        auto [w, root, field] = screenWithField(session);
        if (session) {
            ASSERT_TRUE(field->isFirstResponder());
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (session ? " (over a session)" : ""));
            auto a = c.make();
            std::string pressed, ringed;
            a->setCallback([&](AlertView& v, int i) { pressed = v.buttonTitleAtIndex(i); });
            a->show();
            for (uint16_t k : c.keys) {
                ringed = a->buttonTitleAtIndex(a->ringedButtonIndex());
                if (k == backTab) key(kHidTab, kKeyModifierShift);
                else key(k);
            }
            if (pressed.empty()) ringed = a->buttonTitleAtIndex(a->ringedButtonIndex());
            EXPECT_EQ(ringed, c.ringed);
            EXPECT_EQ(pressed, c.pressed);
            EXPECT_EQ(a->isVisible(), c.pressed.empty());
            AlertView::dismissAll();
            advance(1);
        }
        EXPECT_EQ(field->text(), "") << "no key reached the window under the alerts";
    }
}

// The keys reach whatever alert is in front, also over a session: an alert that waited for
// its turn behind another once that one is answered (by key or by a click), and an alert
// controller's sheet
// presented over the screen (a session's progress and Cancel), which takes Escape, Return
// and the ring as an alert does while the session's view keeps the first responder.
TEST_F(Desktop, TheAlertInFrontTakesTheKeysAlsoWhenLeftUnderAnotherOrPresentedAsASheet) {
    const uint16_t tab = kHidTab, ret = kHidReturn, esc = kHidEscape, space = kHidSpace, click = 0;
    struct Stacked {
        uint16_t top;                     // how the alert on top is answered (click: its Open)
        std::vector<uint16_t> remaining;  // then the keys for the one left under it
        std::string topPressed, remainingPressed;
    } stacked[] = {
        {ret, {esc}, "Open", "Later"},
        {esc, {tab, space}, "Cancel", "OK"},
        {click, {tab, kHidRight, ret}, "Open", "Later"},
        {ret, {ret}, "Open", "OK"},
    };
    struct Sheet {
        std::vector<uint16_t> keys;
        bool cancelled;
    } sheets[] = {{{esc}, true}, {{tab, space}, true}, {{kHidDown, ret}, true}, {{ret}, true}, {{space}, false}};
    for (bool session : {false, true}) {
        SCOPED_TRACE(session ? "over a session" : "over a screen");
        auto [w, root, field] = screenWithField(session);
        if (session) {
            ASSERT_TRUE(field->isFirstResponder());
        }
        for (const Stacked& c : stacked) {
            // A question up, and OK (the default) beside Later, the cancel button, waiting.
            auto under = AlertView::make("Passwords Kept in a File", "", nullptr, "Later", {"OK"});
            auto over = AlertView::make("Open the Link?", "", nullptr, "Cancel", {"Open"});
            std::string topPressed, remainingPressed;
            under->setCallback([&](AlertView& v, int i) { remainingPressed = v.buttonTitleAtIndex(i); });
            over->setCallback([&](AlertView& v, int i) { topPressed = v.buttonTitleAtIndex(i); });
            over->show();
            under->show();
            ASSERT_TRUE(under->isWaiting());
            if (c.top == click) over->tapButton(over->firstOtherButtonIndex());
            else key(c.top);
            EXPECT_EQ(topPressed, c.topPressed);
            for (uint16_t k : c.remaining) key(k);
            EXPECT_EQ(remainingPressed, c.remainingPressed);
            EXPECT_FALSE(under->isVisible());
            EXPECT_EQ(Application::shared().keyWindow(), w.get()) << "the window under them takes the keys again";
            AlertView::dismissAll();
            advance(1);
        }
        for (const Sheet& c : sheets) {
            auto sheet = AlertController::make("Connecting…", "", AlertControllerStyle::ActionSheet);
            int cancelled = 0;
            sheet->addAction(std::make_shared<AlertAction>("Cancel", AlertActionStyle::Cancel, [&](AlertAction&) { ++cancelled; }));
            root->presentViewController(sheet, false);
            for (uint16_t k : c.keys) key(k);
            advance(1);
            EXPECT_EQ(cancelled, c.cancelled ? 1 : 0) << c.keys.size() << " keys";
            EXPECT_EQ(root->presentedViewController() == nullptr, c.cancelled);
            if (!c.cancelled) root->dismissViewController(false);
            advance(1);
        }
        EXPECT_EQ(field->text(), "") << "no key reached the window under the alerts";
        if (session) {
            EXPECT_TRUE(field->isFirstResponder());
        }
    }
}

// While an alert or a sheet is up, nothing it covers hears what is typed: not the text of
// the keys (into the field being edited under it, over a screen or a session), not the
// session's raw keys (only a key or a modifier let go, so that nothing stays down behind
// it). A field of the alert itself takes its text. Once the alert is answered, the field
// under it takes what is typed again.
TEST_F(Desktop, NothingAnAlertOrASheetCoversHearsWhatIsTyped) {
    auto& app = Application::shared();
    enum class Over { Alert, Sheet, AlertWithField };
    struct Case {
        const char* what;
        bool session;
        Over over;
    } cases[] = {
        {"an alert over a screen", false, Over::Alert},
        {"an alert over a session", true, Over::Alert},
        {"a sheet over a screen", false, Over::Sheet},
        {"a sheet over a session", true, Over::Sheet},
        {"an alert with a field of its own over a session", true, Over::AlertWithField},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [w, root, field] = screenWithField(c.session);
        ASSERT_TRUE(field->becomeFirstResponder());
        field->setText("kept");
        std::vector<KeyEvent> raw;
        app.setKeyEventObserver([&](const KeyEvent& e) { raw.push_back(e); });
        // Control held down as the alert comes.
        app.sendKey({KeyEvent::FlagsChanged, kHidLeftControl, kKeyModifierControl});
        std::shared_ptr<AlertView> alert;
        std::shared_ptr<AlertController> sheet;
        if (c.over == Over::Sheet) {
            sheet = AlertController::make("Connecting…", "", AlertControllerStyle::ActionSheet);
            sheet->addAction(std::make_shared<AlertAction>("Cancel", AlertActionStyle::Cancel, [](AlertAction&) {}));
            root->presentViewController(sheet, false);
        } else {
            alert = AlertView::make("Passwords Kept in a File", "", nullptr, "OK");
            if (c.over == Over::AlertWithField) alert->setAlertViewStyle(AlertViewStyle::PlainTextInput);
            alert->show();
        }
        raw.clear();
        app.sendKey({KeyEvent::FlagsChanged, kHidLeftControl, 0});
        // The editing keys too (the field under it keeps its text and its caret).
        for (uint16_t k : {kHidBackspace, kHidDeleteForward, kHidHome, kHidEnd, kHidPageUp}) key(k);
        key(kHidBackspace, kKeyModifierControl);
        typeIn("abc");
        app.sendText("def");
        app.sendComposition("g", 1);
        app.sendText("g");
        key(uint16_t(kHidF1 + 4));  // F5
        app.sendKey({KeyEvent::FlagsChanged, kHidLeftShift, kKeyModifierShift});
        EXPECT_EQ(field->text(), "kept") << "the keys or the text reached the field under it";
        for (const KeyEvent& e : raw) {
            const bool down = e.type == KeyEvent::KeyDown || (e.type == KeyEvent::FlagsChanged && e.modifierFlags != 0);
            EXPECT_FALSE(down) << "a key down reached what it covers: usage " << e.usage;
        }
        EXPECT_EQ(raw.size(), 11u) << "Control and the keys let go";
        if (c.over == Over::AlertWithField) {
            EXPECT_EQ(alert->textFieldAtIndex(0)->text(), "abcdefg");
        }
        app.sendKey({KeyEvent::FlagsChanged, kHidLeftShift, 0});
        if (sheet) root->dismissViewController(false);
        AlertView::dismissAll();
        advance(1);
        if (!field->isFirstResponder()) {
            ASSERT_TRUE(field->becomeFirstResponder());
        }
        typeIn("xy");
        EXPECT_EQ(field->text(), "keptxy");
        app.setKeyEventObserver(nullptr);
    }
}

}  // namespace
}  // namespace ql::test
