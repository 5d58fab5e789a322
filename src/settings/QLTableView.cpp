#include "settings/QLTableView.h"

namespace ql {

QLTableView::QLTableView(const Rect& frame, TableViewStyle style) : TableView(frame, style) {
    setBackgroundView(nullptr);
    if (style == TableViewStyle::Grouped) {
        setBackgroundColor(Color::whiteColor());
        setTableFooterView(std::make_shared<View>(Rect{}));
    }
}

}  // namespace ql
