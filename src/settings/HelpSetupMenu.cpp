/*
 * Shows an introduction text in the first section and two picture rows in the second, one per
 * setup guide. Tapping a guide asks the shared help manager for that topic's viewer and pushes it
 * on the navigation controller. The text row is measured and placed with HelpTableView's static
 * helpers, so it looks like the text on the help pages. Row order carries meaning: row 0 is
 * Windows and row 1 is Mac, both in the cell and in the tap handler.
 */
#include "settings/HelpSetupMenu.h"

#include "catalogue/SettingsServices.h"
#include "platform/Strings.h"
#include "settings/HelpViewContainer.h"

namespace ql {

HelpSetupMenu::HelpSetupMenu() { setTitle(L("SETUP")); }

HelpSetupMenu::~HelpSetupMenu() {
    // The table may be held elsewhere after this controller is gone, so its pointers back are
    // cleared. Without a loaded view there is no table.
    if (myTableView_) {
        myTableView_->setDelegate(nullptr);
        myTableView_->setDataSource(nullptr);
    }
}

void HelpSetupMenu::loadView() {
    myTableView_ = makeScreenTable(*this, TableViewStyle::Grouped);
}

void HelpSetupMenu::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    if (auto nav = navigationController()) nav->navigationBar().setBarStyle(BarStyle::Black);
    // Text and label widths come from the table's bounds at the time a cell is built, so the rows
    // are rebuilt in case the width changed while another screen was in front.
    if (myTableView_) myTableView_->reloadData();
}

std::string HelpSetupMenu::titleForHeader(TableView&, int section) {
    return section == 1 ? L("CHOOSE_A_SETUP_GUIDE") : "";
}

double HelpSetupMenu::heightForRow(TableView& table, const IndexPath& ip) {
    if (ip.section == 1) return kPictureRowHeight;
    // Must measure the same string as cellForRow, or the label would be cut off or leave a gap.
    return HelpTableView::textRowHeight(L("QUENLO_IS_A_MAGICAL_APP_THAT_LETS_YOU_CONTROL_YOUR_COMPUTER_FROM_ANYWHERE_IN_THE_WORLD"),
                                        table.bounds().width());
}

TableViewCellRef HelpSetupMenu::cellForRow(TableView& table, const IndexPath& ip) {
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "HelpSetupMenu");
    double width = table.bounds().width();
    // A new cell starts narrower than the table: it takes the table's width before its
    // text is laid out, so that the text does not grow with it.
    cell->setFrame({0, 0, width, cell->frame().height()});
    if (ip.section == 0) {
        cell->setSelectionStyle(TableViewCellSelectionStyle::None);
        std::string text = L("QUENLO_IS_A_MAGICAL_APP_THAT_LETS_YOU_CONTROL_YOUR_COMPUTER_FROM_ANYWHERE_IN_THE_WORLD");
        // The label is centred in the table. On a phone 320 wide the text gets 280 and starts at x
        // 20; on a tablet 768 wide it gets 678 and starts at x 45. textRowHeight includes 10
        // points above and below, which is why the label starts at 10 and is 20 lower than the
        // row.
        double textWidth = HelpTableView::textWidthForTableWidth(width);
        auto label = std::make_shared<Label>(
            Rect{std::floor((width - textWidth) / 2), 10, textWidth, HelpTableView::textRowHeight(text, width) - 20});
        label->setFont(Font::systemFont(14));
        label->setNumberOfLines(0);
        label->setLineBreakMode(LineBreakMode::WordWrap);
        label->setText(text);
        label->setBackgroundColor(Color::clear());
        label->setAutoresizingMask(kAutoresizingFlexibleWidth);
        cell->contentView().addSubview(label);
        return cell;
    }
    cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
    cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    // The guide's picture with its name beside it.
    cell->imageView()->setImage(Image::named(ip.row == 0 ? "winlogocool.png" : "maclogocool.png"));
    // The choice by row here and above must match the topic keys in didSelectRow, or a row would
    // open the other guide.
    cell->textLabel()->setText(L(ip.row == 0 ? "WINDOWS_SETUP_GUIDE" : "MAC_SETUP_GUIDE"));
    return cell;
}

void HelpSetupMenu::didSelectRow(TableView& table, const IndexPath& ip) {
    if (ip.section == 1) {
        if (auto help = HelpManager::sharedHelpManager()) {
            // The null next controller makes the viewer's last page end with Done. The manager
            // hands out the same viewer for a key each time, so this is not a fresh object.
            auto viewer = help->helpViewContainerForKey(ip.row == 0 ? "win" : "mac", nullptr);
            if (auto nav = navigationController(); nav && viewer) nav->pushViewController(viewer, true);
        }
    }
    // Runs for the introduction row and when no viewer could be pushed too, so no row stays
    // highlighted.
    table.deselectRow(ip, true);
}

}  // namespace ql
