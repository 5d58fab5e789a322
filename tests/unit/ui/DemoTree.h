// The tree the UI tests share: a tab bar whose first tab is a navigation controller over a
// settings table with a switch row, a text-field row, a button row and an alert row.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/UI.h"

namespace ql::test {

class DetailScreen : public ViewController {
public:
    DetailScreen() { setTitle("Detail"); }
    void loadView() override;
    void viewWillAppear(bool) override { log.push_back("detail willAppear"); }
    void viewDidAppear(bool) override { log.push_back("detail didAppear"); }
    void viewWillDisappear(bool) override { log.push_back("detail willDisappear"); }
    void viewDidDisappear(bool) override { log.push_back("detail didDisappear"); }
    std::vector<std::string> log;
};

class SettingsScreen : public ViewController,
                       public TableViewDataSource,
                       public TableViewDelegate,
                       public TextFieldDelegate,
                       public AlertViewDelegate {
public:
    enum Row { kSwitchRow = 0, kFieldRow = 1, kButtonRow = 2 };
    SettingsScreen() { setTitle("Settings"); }

    void loadView() override;
    void viewWillAppear(bool) override { log.push_back("settings willAppear"); }
    void viewDidAppear(bool) override { log.push_back("settings didAppear"); }
    void viewWillDisappear(bool) override { log.push_back("settings willDisappear"); }
    void viewDidDisappear(bool) override { log.push_back("settings didDisappear"); }

    int numberOfSections(TableView&) override { return 2; }
    int numberOfRows(TableView&, int section) override { return section == 0 ? 3 : 1; }
    std::string titleForHeader(TableView&, int section) override { return section == 0 ? "OPTIONS" : "MORE"; }
    TableViewCellRef cellForRow(TableView& t, const IndexPath& ip) override;
    void didSelectRow(TableView& t, const IndexPath& ip) override;

    bool textFieldShouldReturn(TextField& f) override {
        log.push_back("return:" + f.text());
        f.resignFirstResponder();
        return false;
    }
    void textFieldDidBeginEditing(TextField&) override { log.push_back("field began"); }
    void textFieldDidEndEditing(TextField&) override { log.push_back("field ended"); }
    void alertViewClickedButton(AlertView& a, int i) override { log.push_back("alert " + std::to_string(a.tag()) + " button " + std::to_string(i)); }

    std::shared_ptr<TableView> table;
    std::shared_ptr<Switch> toggle;
    std::shared_ptr<TextField> field;
    std::shared_ptr<DetailScreen> pushed;
    int switchActions = 0;
    std::vector<std::string> log;
};

struct DemoTree {
    std::shared_ptr<Window> window;
    std::shared_ptr<TabBarController> tabs;
    std::shared_ptr<NavigationController> nav;
    std::shared_ptr<SettingsScreen> settings;
    std::shared_ptr<ViewController> second;
};

// Builds the tree in a window of the given size and shows it.
DemoTree buildDemoTree(const Size& size);

// A tap at a point of the window, or at the middle of a view.
void tapAt(Window& w, const Point& p, double t);
void tapView(View& v, double t);

}  // namespace ql::test
