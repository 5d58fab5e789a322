/*
 * Lists the displays of a remote Mac and reports one choice to the delegate. The details are
 * copied in at construction, and the table is built from that copy when the view loads. A row
 * number is turned into text for its cell and into a DisplayChoice for a tap, with the same row
 * rules in both. Taps and the Done button both end in choose(), which answers once and closes the
 * screen.
 */
#include "settings/ServerViewMultiMonitorController.h"

#include <cstring>

#include "platform/Strings.h"
#include "session/ConnectionManager.h"

namespace ql {

// Without a connection controller the list of displays stays empty, and the table has just the
// all-displays row.
ServerViewMultiMonitorController::ServerViewMultiMonitorController() {
    if (auto cc = ConnectionManager::sharedManager().connectionController()) {
        monitorDetails_ = cc->getMonitorDetails();
        displayDetails_ = cc->getDisplayDetails();
    }
}

ServerViewMultiMonitorController::ServerViewMultiMonitorController(std::vector<_rfbMacMonitor> monitors,
                                                                   const _rfbMacMultiMonitorDetails& details)
    : monitorDetails_(std::move(monitors)), displayDetails_(details) {}

// The table is held by shared ownership and may outlive the screen, so its links back to the
// screen are cut here.
ServerViewMultiMonitorController::~ServerViewMultiMonitorController() {
    if (monitorTable_) {
        monitorTable_->setDelegate(nullptr);
        monitorTable_->setDataSource(nullptr);
    }
}

void ServerViewMultiMonitorController::viewDidLoad() {
    ViewController::viewDidLoad();
    // The screen owns its navigation item and so the button; a strong reference in the handler
    // would form a cycle and keep the screen alive.
    std::weak_ptr<Responder> weak = weak_from_this();
    navigationItem().setRightBarButtonItem(std::make_shared<BarButtonItem>(BarButtonSystemItem::Done, [weak](BarButtonItem&) {
        if (auto self = std::dynamic_pointer_cast<ServerViewMultiMonitorController>(weak.lock())) self->doneButtonClicked();
    }));
    setTitle(L("SELECT_DISPLAY"));
    monitorTable_ = makeScreenTable(*this, TableViewStyle::Grouped);
    monitorTable_->setScrollEnabled(true);
    monitorTable_->setContentInset({0, 0, 10, 0});
    monitorTable_->reloadData();
}

void ServerViewMultiMonitorController::viewDidDisappear(bool animated) {
    ViewController::viewDidDisappear(animated);
    // The session is looked up afresh, as it may have ended while the screen was up.
    if (auto cc = ConnectionManager::sharedManager().connectionController()) cc->setIsShowingOptionsView(false);
}

std::string ServerViewMultiMonitorController::getMonitorDetailsForRow(int row) const {
    // This test must come before the range check, which would reject the row. With two displays,
    // rows 0 and 1 read "Display 1" and "Display 2", and row 2 is all displays, sized from the
    // summary.
    if (row == allDisplaysRow())
        return formatString("All Displays (%d x %d)", {std::to_string(displayDetails_.totalWidth()), std::to_string(displayDetails_.totalHeight())});
    if (row < 0 || row >= int(monitorDetails_.size())) return "";
    const _rfbMacMonitor& m = monitorDetails_[size_t(row)];
    // A record whose edges are reversed has no area (never a negative size).
    return formatString("Display %ld (%d x %d)", {std::to_string(row + 1), std::to_string(m.width()), std::to_string(m.height())});
}

DisplayChoice ServerViewMultiMonitorController::choiceForRow(int row) const {
    if (row == allDisplaysRow()) return DisplayChoice::allDisplays();
    if (row < 0 || row >= int(monitorDetails_.size())) return DisplayChoice::unchanged();
    // The id goes back as the four bytes the server sent.
    int32_t id;
    // The first four bytes of the record are copied with no change of byte order, so the number is
    // not meaningful by itself: 00 00 00 02 reads as 33554432 on a little-endian machine.
    std::memcpy(&id, monitorDetails_[size_t(row)].bytes.data(), sizeof id);
    return DisplayChoice::display(id);
}

TableViewCellRef ServerViewMultiMonitorController::cellForRow(TableView& table, const IndexPath& ip) {
    auto cell = table.dequeueReusableCell("monitorCell");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "monitorCell");
    cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    cell->imageView()->setImage(Image::named("generic_computer_icon.png"));
    cell->textLabel()->setText(getMonitorDetailsForRow(ip.row));
    // A large desktop's sizes still fit a phone's row.
    cell->textLabel()->setAdjustsFontSizeToFitWidth(true);
    cell->textLabel()->setMinimumScaleFactor(0.7);
    return cell;
}

void ServerViewMultiMonitorController::didSelectRow(TableView&, const IndexPath& ip) { choose(choiceForRow(ip.row)); }

void ServerViewMultiMonitorController::doneButtonClicked() { choose(DisplayChoice::unchanged()); }

void ServerViewMultiMonitorController::choose(const DisplayChoice& choice) {
    // One answer per showing: a second tap while the screen slides away changes nothing.
    if (chosen_) return;
    // Set before the delegate is called, so a call back into choose() from there does nothing. It
    // isn't reset, so each showing needs a new screen object.
    chosen_ = true;
    if (delegate_) delegate_->didSelectMonitor(choice);
    dismissViewController(true);
}

}  // namespace ql
