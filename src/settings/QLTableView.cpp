/*
 * Sets the look shared by the table and builds the white root view that the table fills, leaving
 * delegate and data source to the template that calls the installer.
 */
#include "settings/QLTableView.h"

#include "platform/ui/UI.h"

namespace ql {

QLTableView::QLTableView(const Rect& frame, TableViewStyle style) : TableView(frame, style) {
    setBackgroundView(nullptr);
    if (style == TableViewStyle::Grouped) {
        setBackgroundColor(Color::whiteColor());
        setTableFooterView(std::make_shared<View>(Rect{}));
    }
}

void installScreenTable(ViewController& screen, QLTableView& table) {
    screen.setEdgesForExtendedLayout(0);
    Rect frame = Screen::mainScreen() ? Screen::mainScreen()->bounds() : Rect{0, 0, 320, 480};
    if (auto nav = screen.navigationController(); nav && nav->isViewLoaded()) frame = nav->view()->bounds();
    // Only the size is taken over and the origin becomes 0,0; the autoresizing masks make both
    // views follow later size changes.
    auto root = std::make_shared<View>(Rect{0, 0, frame.width(), frame.height()});
    root->setBackgroundColor(Color::whiteColor());
    root->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    table.setFrame(root->bounds());
    table.setSeparatorStyle(TableViewSeparatorStyle::SingleLine);
    table.setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    root->addSubview(table.sharedAs<View>());
    screen.setView(root);
}

}  // namespace ql
