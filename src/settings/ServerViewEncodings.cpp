/*
 * Shows and edits the enabled encodings of a VNC record on two screens that share one ServerInfo.
 * The list screen keeps one switch per supported encoding and writes it through as soon as it
 * changes. Its first row pushes the Tight screen, which gets the same record and turns a switch
 * and two sliders into encoding numbers. Both screens save through the generic controller, and
 * returning to the list reads the record again, so its Tight row shows the new state.
 */
#include "settings/ServerViewEncodings.h"

#include <algorithm>
#include <cmath>

#include "platform/Strings.h"

namespace ql {

namespace {

constexpr int kRawEncoding = 0;
constexpr int kTightEncoding = 7;
constexpr int kQualityLevel0 = -32;      // JPEG quality levels -32 + q
constexpr int kCompressionLevel0 = -256;  // compression levels -256 + c
constexpr int kDefaultLevel = 5;

bool isTablet() { return Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad; }

}  // namespace

// ---------------------------------------------------------------- the list

ServerViewEncodings::ServerViewEncodings() {
    // Position i in switchArray_ must match position i of the supported list, because the record
    // is later read and written by that position and not by the RFB number.
    for (int e : ServerInfo::getSupportedEncodings()) {
        auto sw = std::make_shared<Switch>();
        // The handler is stored in the switch itself, so it holds a plain pointer: a shared one
        // would make the switch keep itself alive.
        Switch* raw = sw.get();
        sw->addTarget(kControlEventValueChanged, [this, raw](Control&, unsigned) { switchChanged(*raw); });
        // Raw is the one encoding every server can send: it stays on.
        if (e == kRawEncoding) sw->setEnabled(false);
        switchArray_.push_back(std::move(sw));
    }
}

// Table cells share ownership of the switches and may outlive the screen, while the handlers
// capture this.
ServerViewEncodings::~ServerViewEncodings() {
    for (auto& sw : switchArray_) sw->removeAllTargets();
}

// Without a record every switch shows off.
void ServerViewEncodings::updateSwitches() {
    for (int i = 0; i < switchCount(); ++i) switchArray_[size_t(i)]->setOn(si_ && si_->isEnabledEncodingNum(i));
}

// The base call runs the virtual updateViewFromServer, so the switches are read again and a loaded
// table is reloaded.
void ServerViewEncodings::setServer(const ServerInfoRef& server) {
    si_ = server;
    updateSwitches();
    ServerViewGenericDetailController::setServer(server);
}

void ServerViewEncodings::updateViewFromServer() {
    updateSwitches();
    ServerViewGenericDetailController::updateViewFromServer();
}

void ServerViewEncodings::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("ENCODINGS"));
    myTableView_->setScrollEnabled(true);
}

// The switch's place in the array is the supported-list position to change. An unknown sender or a
// missing record changes nothing.
void ServerViewEncodings::switchChanged(Switch& sender) {
    auto it = std::find_if(switchArray_.begin(), switchArray_.end(), [&](const auto& sw) { return sw.get() == &sender; });
    if (it == switchArray_.end() || !si_) return;
    si_->setEncodingNum(int(it - switchArray_.begin()), sender.isOn());
    ServerViewGenericDetailController::updateServerFromView();
}

int ServerViewEncodings::numberOfRows(TableView&, int section) { return section == 0 ? 1 : switchCount(); }

TableViewCellRef ServerViewEncodings::cellForRow(TableView&, const IndexPath& ip) {
    if (ip.section == 0) {
        auto cell = freshCell(TableViewCellStyle::Value1);
        cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
        cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
        cell->textLabel()->setText(L("TIGHT"));
        cell->detailTextLabel()->setText(L(si_ && si_->isEnabledEncoding(kTightEncoding) ? "ENABLED" : "DISABLED"));
        return cell;
    }
    auto cell = freshCell(TableViewCellStyle::Default);
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    if (ip.row >= 0 && ip.row < switchCount()) {
        cell->textLabel()->setText(ServerInfo::getEncodingTitleForEncodingNum(ip.row));
        cell->setAccessoryView(switchArray_[size_t(ip.row)]);
    }
    return cell;
}

void ServerViewEncodings::didSelectRow(TableView& table, const IndexPath& ip) {
    if (ip.section != 0 || ip.row != 0) {
        table.deselectRow(ip, false);
        return;
    }
    pushDetailScreen(std::make_shared<ServerViewEncodingsTight>());
}

// ---------------------------------------------------------------- Tight

ServerViewEncodingsTight::ServerViewEncodingsTight() {
    tightSwitch_ = std::make_shared<Switch>();
    qualitySlider_ = std::make_shared<Slider>();
    compressionSlider_ = std::make_shared<Slider>();
    for (auto* slider : {qualitySlider_.get(), compressionSlider_.get()}) {
        slider->setContinuous(false);
        slider->setMinimumValue(0);
        slider->setMaximumValue(9);
    }
    // Reacting to the end of a touch means that a slider drag writes and saves the record once, on
    // release, and not at each step of the way.
    const unsigned ends = kControlEventTouchUpInside | kControlEventTouchUpOutside | kControlEventTouchCancel;
    for (Control* c : {static_cast<Control*>(tightSwitch_.get()), static_cast<Control*>(qualitySlider_.get()),
                       static_cast<Control*>(compressionSlider_.get())})
        c->addTarget(ends, [this](Control&, unsigned) { settingsChanged(); });
}

ServerViewEncodingsTight::~ServerViewEncodingsTight() {
    tightSwitch_->removeAllTargets();
    qualitySlider_->removeAllTargets();
    compressionSlider_->removeAllTargets();
}

void ServerViewEncodingsTight::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("TIGHT_ENCODING"));
    myTableView_->setScrollEnabled(true);
}

// 6.4 gives 6 and 6.5 gives 7; the clamp keeps the result within the ten levels.
int ServerViewEncodingsTight::levelOf(const Slider& slider) {
    return std::clamp(int(std::floor(slider.value() + 0.5)), 0, 9);
}

// Clears all twenty level numbers before setting the chosen two, so no earlier level stays enabled
// beside the new one. With Tight on, quality 7 and compression 5 leave -25 and -251 enabled; with
// Tight off no level remains.
void ServerViewEncodingsTight::writeLevels() {
    if (!si_) return;
    for (int q = 0; q <= 9; ++q) si_->setEncoding(kQualityLevel0 + q, false);
    for (int c = 0; c <= 9; ++c) si_->setEncoding(kCompressionLevel0 + c, false);
    if (tightSwitch_->isOn()) {
        si_->setEncoding(kQualityLevel0 + levelOf(*qualitySlider_), true);
        si_->setEncoding(kCompressionLevel0 + levelOf(*compressionSlider_), true);
    }
    si_->setEncoding(kTightEncoding, tightSwitch_->isOn());
}

void ServerViewEncodingsTight::updateServerFromView() {
    writeLevels();
    // Saved at each change, like every other settings screen.
    ServerViewGenericDetailController::updateServerFromView();
}

void ServerViewEncodingsTight::updateViewFromServer() {
    if (si_) {
        // Finds the lowest enabled level of a kind, or -1 for none. A record with qualities 3 and
        // 8 shows 3, and the check below then drops 8.
        auto first = [this](int base) {
            for (int l = 0; l <= 9; ++l)
                if (si_->isEnabledEncoding(base + l)) return l;
            return -1;
        };
        int q = first(kQualityLevel0), c = first(kCompressionLevel0);
        // The controls must be filled before writeLevels runs below, since it takes its values
        // from them. Turning Tight off clears the levels, so the sliders return to 5 and turning
        // it on again starts from there.
        qualitySlider_->setValue(q < 0 ? kDefaultLevel : q);
        compressionSlider_->setValue(c < 0 ? kDefaultLevel : c);
        tightSwitch_->setOn(si_->isEnabledEncoding(kTightEncoding));
        // While Tight is on the record holds exactly one level of each kind, and none while it
        // is off: a record that does not is brought in line (in memory; saved with the next
        // change or when the screen is left).
        int qs = 0, cs = 0;
        for (int l = 0; l <= 9; ++l) qs += si_->isEnabledEncoding(kQualityLevel0 + l), cs += si_->isEnabledEncoding(kCompressionLevel0 + l);
        bool on = tightSwitch_->isOn();
        if (q < 0 || c < 0 || (on ? qs != 1 || cs != 1 : qs + cs != 0)) writeLevels();
    }
    ServerViewGenericDetailController::updateViewFromServer();
}

// The row count follows the switch, so the table goes from three rows to one or back to match it.
// Releasing a slider leaves the switch as it was and moves no rows. The record is written before
// it is read back, or the old values would overwrite the controls.
void ServerViewEncodingsTight::settingsChanged() {
    if (myTableView_) {
        int shown = myTableView_->numberOfRows(0);
        if (shown >= 2 && !tightSwitch_->isOn())
            myTableView_->deleteRows({{0, 2}, {0, 1}}, TableViewRowAnimation::Fade);
        else if (shown == 1 && tightSwitch_->isOn())
            myTableView_->insertRows({{0, 1}, {0, 2}}, TableViewRowAnimation::Fade);
    }
    updateServerFromView();
    updateViewFromServer();
}

TableViewCellRef ServerViewEncodingsTight::cellForRow(TableView& table, const IndexPath& ip) {
    auto cell = freshCell(TableViewCellStyle::Default);
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    // A 320 wide table gives a slider 160, a 768 wide one on a tablet 540, and a 640 wide one
    // there 490. The 60 minimum keeps it usable in a very narrow table.
    double width = table.bounds().width();
    // The sliders take the right of the row and leave the left to the row's name.
    double sliderWidth = std::max(60.0, std::min(isTablet() && width >= 600 ? 540.0 : 160.0, width - 150));
    switch (ip.row) {
        case 0:
            cell->textLabel()->setText(L("ENABLED"));
            cell->setAccessoryView(tightSwitch_);
            break;
        case 1:
            cell->textLabel()->setText(L("QUALITY"));
            qualitySlider_->setFrame({0, 0, sliderWidth, 30});
            cell->setAccessoryView(qualitySlider_);
            break;
        case 2:
            cell->textLabel()->setText(L("COMPRESSION"));
            compressionSlider_->setFrame({0, 0, sliderWidth, 30});
            cell->setAccessoryView(compressionSlider_);
            break;
        default: break;
    }
    return cell;
}

}  // namespace ql
