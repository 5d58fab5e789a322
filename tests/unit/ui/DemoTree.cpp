/*
 * Builds a small working app for UI tests and sends it taps. The settings screen makes its table,
 * switch and text field once when its view loads, then places them in cells as the table asks for
 * rows. Taps enter through the shared Application as touches, and what they cause is read back
 * from the screens' logs, the switch counter and the pushed screen. The tree is shown and laid out
 * before it is returned, so taps can follow at once.
 */
#include "DemoTree.h"

namespace ql::test {

void DetailScreen::loadView() {
    auto v = std::make_shared<View>(Rect{0, 0, 320, 480});
    v->setBackgroundColor(Color::rgb255(255, 236, 179));
    auto label = std::make_shared<Label>(Rect{20, 20, 280, 30});
    label->setText("Pushed screen");
    label->setTag(77);
    v->addSubview(label);
    setView(v);
}

// The switch and the field belong to the screen and not to a cell, so their state lasts when cells
// are reused. The screen is also the table's data source and delegate.
void SettingsScreen::loadView() {
    table = std::make_shared<TableView>(Rect{0, 0, 320, 480}, TableViewStyle::Grouped);
    // The 320 by 480 frame is only a starting size; the table stretches with whatever window holds
    // it.
    table->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    table->setDataSource(this);
    table->setDelegate(this);
    toggle = std::make_shared<Switch>();
    toggle->addTarget(kControlEventValueChanged, [this](Control&, unsigned) { ++switchActions; });
    field = std::make_shared<TextField>(Rect{120, 7, 180, 30});
    field->setPlaceholder("Name");
    field->setDelegate(this);
    field->setReturnKeyType(ReturnKeyType::Done);
    field->setAutoresizingMask(kAutoresizingFlexibleWidth);
    setView(table);
}

// All rows share the reuse identifier "demo", so a cell may come back from any other row.
// Everything a row can set is therefore reset first, and then only what this row needs is put in.
TableViewCellRef SettingsScreen::cellForRow(TableView& t, const IndexPath& ip) {
    auto cell = t.dequeueReusableCell("demo");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Value1, "demo");
    cell->setAccessoryView(nullptr);
    cell->setAccessoryType(TableViewCellAccessory::None);
    cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
    // Takes the field out only if it sits in this very cell; otherwise a reused cell would show it
    // in the wrong row, or another cell would lose it.
    if (field->superview() == &cell->contentView()) field->removeFromSuperview();
    cell->detailTextLabel()->setText("");
    if (ip.section == 1) {
        cell->textLabel()->setText("Show alert");
        return cell;
    }
    switch (ip.row) {
        case kSwitchRow:
            cell->textLabel()->setText("Sound");
            cell->setAccessoryView(toggle);
            cell->setSelectionStyle(TableViewCellSelectionStyle::None);
            break;
        case kFieldRow:
            cell->textLabel()->setText("Name");
            cell->contentView().addSubview(field);
            cell->setSelectionStyle(TableViewCellSelectionStyle::None);
            break;
        case kButtonRow:
            cell->textLabel()->setText("Open");
            cell->detailTextLabel()->setText("more");
            cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
            break;
    }
    return cell;
}

// Logs every selection as section and row, so the button row gives "select 0.2", before acting on
// it. The button row needs the screen to be inside a navigation controller.
void SettingsScreen::didSelectRow(TableView& t, const IndexPath& ip) {
    log.push_back("select " + std::to_string(ip.section) + "." + std::to_string(ip.row));
    if (ip.section == 0 && ip.row == kButtonRow) {
        // Kept in a member so that a test can read the pushed screen's own log.
        pushed = std::make_shared<DetailScreen>();
        navigationController()->pushViewController(pushed, true);
        t.deselectRow(ip, true);
    } else if (ip.section == 1) {
        // The screen is the alert's delegate, so an answer reaches its log with the tag set below,
        // for example "alert 400 button 0".
        auto a = AlertView::make("Connection failed", "The computer did not answer.", this, "OK", {"Retry"});
        a->setTag(400);
        a->show();
        t.deselectRow(ip, true);
    }
}

DemoTree buildDemoTree(const Size& size) {
    DemoTree d;
    d.settings = std::make_shared<SettingsScreen>();
    d.nav = NavigationController::make(d.settings);
    d.nav->tabBarItem().setTitle("Settings");
    d.second = std::make_shared<ViewController>();
    d.second->setTitle("Help");
    d.tabs = std::make_shared<TabBarController>();
    // The second navigation controller has no member in DemoTree; tests reach it through the tab
    // bar controller.
    d.tabs->setViewControllers({d.nav, NavigationController::make(d.second)});
    d.window = std::make_shared<Window>(Rect{0, 0, size.width, size.height});
    d.window->setBackgroundColor(Color::black());
    d.window->setRootViewController(d.tabs);
    d.window->makeKeyAndVisible();
    // Lays the tree out now, so that views have their frames before a test works out where to tap.
    d.window->layoutIfNeeded();
    return d;
}

// The touch ends where it began, 0.05 after t, with no move between. The times are only stamps on
// the events; no clock is advanced here.
void tapAt(Window& w, const Point& p, double t) {
    auto& app = Application::shared();
    app.sendTouch(w, 1, TouchPhase::Began, p, t);
    app.sendTouch(w, 1, TouchPhase::Ended, p, t + 0.05);
}

void tapView(View& v, double t) {
    Window* w = v.window();
    // A view that is in no window gets no tap, and the caller is not told.
    if (!w) return;
    // The middle is taken in the view's own coordinates, (140, 15) for a 280 by 30 view, then
    // converted to the window's, which touches use.
    Point p = v.convertPointTo({v.bounds().midX(), v.bounds().midY()}, w);
    tapAt(*w, p, t);
}

}  // namespace ql::test
