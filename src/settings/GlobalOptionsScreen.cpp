/*
 * Keeps a set of switches in step with the application-wide options held by the shared
 * ServerManager. The constructor makes one switch per listed option, and those same objects are
 * placed in new cells at each reload. Options flow into the switches when the screen is about to
 * appear, and back out, followed by a save, when a switch changes or the screen goes. Derived
 * screens choose the options and place the cells.
 */
#include "settings/GlobalOptionsScreen.h"

#include "platform/Strings.h"
#include "settings/OptionsGoogleConnectController.h"

namespace ql {

namespace {

const char* textKey(GlobalOptionsScreen::Option o) {
    switch (o) {
        case GlobalOptionsScreen::kBonjour: return "AUTO_DISCOVERY";
        case GlobalOptionsScreen::kConfirmDisconnect: return "CONFIRM_DISCONNECT";
        case GlobalOptionsScreen::kAlternativeRightClick: return "MAC_STYLE_RIGHT_CLICK";
        case GlobalOptionsScreen::kStatusBar: return "SHOW_STATUS_BAR_ON_CONNECT";
        case GlobalOptionsScreen::kAutoZoom: return "AUTO_ZOOM_ON_CONNECT";
    }
    return "";
}

}  // namespace

GlobalOptionsScreen::GlobalOptionsScreen(std::vector<Option> options)
    : sm_(ServerManager::sharedManager()), options_(std::move(options)) {
    for (Option o : options_) {
        auto s = std::make_shared<Switch>();
        // The handler holds a plain pointer to this screen, so the destructor has to remove it.
        // Changing one switch writes back all the listed options.
        s->addTarget(kControlEventValueChanged, [this](Control&, unsigned) { updateGlobalOptionsFromView(); });
        switches_[o] = s;
    }
}

GlobalOptionsScreen::~GlobalOptionsScreen() {
    // Switches and table are shared objects that a view may keep alive longer than this screen, so
    // their links back to it are cut here.
    for (auto& [o, s] : switches_) s->removeAllTargets();
    if (myTableView_) {
        myTableView_->setDelegate(nullptr);
        myTableView_->setDataSource(nullptr);
    }
}

Switch* GlobalOptionsScreen::switchFor(Option o) const {
    auto it = switches_.find(o);
    // Null for an option this screen was not given.
    return it == switches_.end() ? nullptr : it->second.get();
}

void GlobalOptionsScreen::buildView() {
    myTableView_ = makeScreenTable(*this, TableViewStyle::Grouped);
}

void GlobalOptionsScreen::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    // The reload rebuilds the rows, so the connection method's name is current again after its own
    // screen has been visited; the switches are then set from the options.
    if (myTableView_) myTableView_->reloadData();
    updateViewFromGlobalOptions();
}

void GlobalOptionsScreen::viewWillDisappear(bool animated) {
    ViewController::viewWillDisappear(animated);
    updateGlobalOptionsFromView();
}

void GlobalOptionsScreen::updateViewFromGlobalOptions() {
    for (Option o : options_) {
        // The constructor made a switch for each entry of options_, so this lookup always finds
        // one.
        Switch& s = *switches_[o];
        switch (o) {
            case kBonjour: s.setOn(sm_.doBonjourDiscovery()); break;
            case kConfirmDisconnect: s.setOn(sm_.doConfirmDisconnection()); break;
            case kAlternativeRightClick: s.setOn(sm_.shouldUseAlternativeRightClick()); break;
            case kStatusBar: s.setOn(sm_.showStatusBar()); break;
            case kAutoZoom: s.setOn(sm_.doAutoZoom()); break;
        }
    }
}

void GlobalOptionsScreen::updateGlobalOptionsFromView() {
    // Only the listed options are written; one that this screen does not show keeps its stored
    // value.
    for (Option o : options_) {
        bool on = switches_[o]->isOn();
        switch (o) {
            case kBonjour: sm_.setDoBonjourDiscovery(on); break;
            case kConfirmDisconnect: sm_.setDoConfirmDisconnection(on); break;
            case kAlternativeRightClick: sm_.setShouldUseAlternativeRightClick(on); break;
            case kStatusBar: sm_.setShowStatusBar(on); break;
            case kAutoZoom: sm_.setDoAutoZoom(on); break;
        }
    }
    sm_.saveServers();
}

TableViewCellRef GlobalOptionsScreen::optionCell(Option o) {
    // Made new each time instead of being dequeued, because the switch inside belongs to one
    // option and must not turn up in another option's row.
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "");
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    cell->textLabel()->setText(L(textKey(o)));
    cell->textLabel()->setAdjustsFontSizeToFitWidth(true);
    cell->textLabel()->setMinimumScaleFactor(0.7);
    auto s = switches_[o];
    // The switch outlives its cells and may still sit in the one from before the reload; it is
    // taken out before the new cell receives it.
    s->removeFromSuperview();
    s->sizeToFit();
    cell->setAccessoryView(s);
    return cell;
}

TableViewCellRef GlobalOptionsScreen::connectionMethodCell() {
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Value1, "");
    cell->textLabel()->setText(L("GOOGLE_CONNECT_METHOD"));
    // The name is read when the cell is made, so a changed method shows only after a reload.
    cell->detailTextLabel()->setText(ServerManager::stringFromJingleConnectionType(sm_.jingleConnectionType()));
    cell->detailTextLabel()->setAdjustsFontSizeToFitWidth(true);
    cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    return cell;
}

void GlobalOptionsScreen::pushConnectionMethodScreen() {
    // Outside a navigation controller there is nothing to push onto, and the tap has no effect.
    if (auto nav = navigationController()) nav->pushViewController(std::make_shared<OptionsGoogleConnectController>(), true);
}

std::string GlobalOptionsScreen::companionFooterText() {
    return formatString(L("REQUIRES_QUENLO_CONNECT_PLEASE_VISIT_FOR_MORE_INFORMATION"), {ServerInfo::getFriendlyURL()});
}

}  // namespace ql
