// The table of the settings and help screens: a table view without background view; in
// the grouped style also a white background and an empty footer view.
#pragma once

#include "platform/ui/TableView.h"

namespace ql {

class QLTableView : public TableView {
public:
    QLTableView(const Rect& frame, TableViewStyle style);
};

}  // namespace ql
