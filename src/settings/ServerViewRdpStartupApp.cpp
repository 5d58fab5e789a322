/*
 * Two text fields, made once and lent to the table's cells, edit the startup program's path and
 * folder in the record si_. updateViewFromServer fills them from the record and
 * updateServerFromView writes them back, both doing nothing without a record.
 */
#include "settings/ServerViewRdpStartupApp.h"

#include "platform/Strings.h"

namespace ql {

ServerViewRdpStartupApp::ServerViewRdpStartupApp() {
    pathField_ = makeTextField();
    pathField_->setPlaceholder("C:\\Dir\\App.exe");
    dirField_ = makeTextField();
    dirField_->setPlaceholder("Optional");
    pathField_->setDelegate(this);
    dirField_->setDelegate(this);
}

// Cells may keep the fields alive after this screen is gone, so the delegate pointers to it are
// cleared.
ServerViewRdpStartupApp::~ServerViewRdpStartupApp() {
    pathField_->setDelegate(nullptr);
    dirField_->setDelegate(nullptr);
}

void ServerViewRdpStartupApp::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("STARTUP_APP"));
}

void ServerViewRdpStartupApp::viewWillAppear(bool animated) {
    if (pathField_->text().empty()) pathField_->becomeFirstResponder();
    ServerViewGenericDetailController::viewWillAppear(animated);
}

void ServerViewRdpStartupApp::updateViewFromServer() {
    if (!si_) return;
    pathField_->setText(si_->rdpStartupAppPath());
    dirField_->setText(si_->rdpStartupAppDir());
}

void ServerViewRdpStartupApp::updateServerFromView() {
    if (!si_) return;
    // Neither text is checked or trimmed, and an empty path is stored too; the RDP preferences
    // screen shows that as "Off".
    si_->setRdpStartupAppPath(pathField_->text());
    si_->setRdpStartupAppDir(dirField_->text());
    ServerViewGenericDetailController::updateServerFromView();
}

TableViewCellRef ServerViewRdpStartupApp::cellForRow(TableView&, const IndexPath& ip) {
    auto cell = dequeueCell(TableViewCellStyle::Value1);
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    // A reused cell may still hold the other row's field.
    for (auto* f : {pathField_.get(), dirField_.get()})
        if (f->superview() == &cell->contentView()) f->removeFromSuperview();
    // The field is added after the cleanup above, so the cell ends up with just the one belonging
    // to its row.
    if (ip.row == 0) {
        cell->textLabel()->setText("Path");
        addFieldToCell(*cell, pathField_);
    } else {
        cell->textLabel()->setText("Dir");
        addFieldToCell(*cell, dirField_);
    }
    return cell;
}

}  // namespace ql
