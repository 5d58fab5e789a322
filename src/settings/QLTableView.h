// The table of the settings and help screens: a table view without background view; in
// the grouped style also a white background and an empty footer view.
#pragma once

#include <memory>

#include "platform/ui/TableView.h"

namespace ql {

class ViewController;

class QLTableView : public TableView {
public:
    QLTableView(const Rect& frame, TableViewStyle style);
};

// Gives a screen the root view the help and settings screens share (white, as large as
// its navigation controller's view or the main screen, not under the bars) with a table
// filling it: single-line separators, resizing with the view, the screen its delegate and
// data source. Returns the table.
template <class Screen>
std::shared_ptr<QLTableView> makeScreenTable(Screen& screen, TableViewStyle style) {
    auto table = std::make_shared<QLTableView>(Rect{}, style);
    installScreenTable(screen, *table);
    table->setDelegate(&screen);
    table->setDataSource(&screen);
    return table;
}
void installScreenTable(ViewController& screen, QLTableView& table);

}  // namespace ql
