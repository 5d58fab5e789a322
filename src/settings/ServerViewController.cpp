/*
 * Runs the page for one computer record, held in si_: it shows and edits the record, connects to
 * it, and saves or deletes it. initSectionIDs numbers the sections and rows for the record's kind,
 * with -1 for an absent one, and the table methods compare index paths with those numbers.
 * updateViewFromServer loads the name field and updateServerFromView writes it back, while the
 * other rows push their own screens. status() decides what the top button says and does, and
 * notifications about this computer redraw it. A record of server type 1 may also be probed once
 * in the background, and a successful answer is written into it.
 */
#include "settings/ServerViewController.h"

#include "catalogue/AccountServices.h"
#include "catalogue/ServerManager.h"
#include "catalogue/SettingsServices.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "settings/ChoiceListScreens.h"
#include "settings/ServerViewAddress.h"
#include "settings/ServerViewPassword.h"
#include "settings/ServerViewProtocol.h"

namespace ql {

namespace {

// Green is for going ahead (connect, wake, save), red only for deleting a known computer.
constexpr Color kGreenButton{0.20, 0.65, 0.30, 1};
constexpr Color kRedButton{0.85, 0.22, 0.20, 1};

// The coloured button behind the status and delete rows.
class ButtonBackground : public View {
public:
    // The view takes no touches, so a tap is left to the row it lies in, and its own background is
    // clear so that nothing shows outside the rounded corners.
    explicit ButtonBackground(const Color& fill) : fill_(fill) {
        setUserInteractionEnabled(false);
        setBackgroundColor(Color::clear());
    }
    void drawRect(GraphicsContext& ctx, const Rect&) override {
        // A clear fill, as passed for the offline and empty states, draws nothing.
        if (!fill_.isClear()) ctx.fillRoundedRect(bounds(), 8, fill_);
    }

private:
    Color fill_;
};

}  // namespace

ServerViewController::ServerViewController() {
    nameTextField_ = makeTextField();
    nameTextField_->setPlaceholder(L("DESCRIPTION"));
    nameTextField_->setAutocapitalizationType(TextAutocapitalization::Words);
    nameTextField_->setDelegate(this);
    auto& center = NotificationCenter::defaultCenter();
    // The handler holds a bare this, so the registrations must not outlive the page: the
    // destructor removes them all at once. The notification's object is the computer concerned.
    auto onStatus = [this](const Notification& n) { serverStatusChanged(n.objectAs<ServerInfoRef>()); };
    center.addObserver(this, kWOLManagerWakeTimeoutNotification, onStatus);
    center.addObserver(this, kServerWentOnlineNotification, onStatus);
    center.addObserver(this, kServerWentOfflineNotification, onStatus);
    center.addObserver(this, kWOLManagerWakeabilityChangedNotification, onStatus);
    initSectionIDs();
}

ServerViewController::~ServerViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    // The field is shared with the cell that shows it and could outlive the page, so its pointer
    // back is cleared.
    nameTextField_->setDelegate(nullptr);
    releaseProbe();
}

// Numbers run on without gaps, so an absent section moves the later ones up. With the advanced
// hook set, a known computer has status 0, name 1, advanced 2, delete 3, total 4; a new one has
// status -1, name 0, advanced 1, delete 2, total 3. Run it again whenever isKnown(), the protocol
// or the server type may have changed, or taps and cells go to the wrong rows.
void ServerViewController::initSectionIDs() {
    const auto& hooks = detailScreenHooks();
    bool known = isKnown();
    int s = 0;
    kUIStatusSection = known ? s++ : -1;
    kUINameSection = s++;
    kUIAdvancedSection = hooks.makeAdvancedController ? s++ : -1;
    kUIDeleteSection = s++;
    kUITotalSections = s;

    // Rows of the name section, numbered the same way. Server type 2 has no address row, so over
    // VNC it gets name 0, protocol 1, password 2, computer 3, total 4. An RDP record of another
    // type, with the preferences hook set, gets address 2, password 3, preferences 4, total 5, and
    // no computer row.
    bool account = si_ && si_->serverType() == 2;
    bool rdp = si_ && si_->isRDP();
    int r = 0;
    kNameRow = r++;
    kProtocolRow = r++;
    kAddressRow = account ? -1 : r++;
    kPasswordRow = r++;
    kMacModeRow = rdp ? -1 : r++;
    kRdpPreferencesRow = rdp && hooks.makeRdpPreferences ? r++ : -1;
    kTotalRowLabels = r;
}

std::string ServerViewController::displayName() const {
    if (!si_) return "";
    // Computed for the provider's computers; viewing the page never writes it.
    return si_->computerType() == 5 ? si_->computerTypeFriendlyName() : si_->name();
}

// Text of spaces alone counts as empty.
bool ServerViewController::stringIsEmpty(const std::string& text) { return trimWhitespace(text).empty(); }

// Puts the visible address into a blank name field. Only the field changes here; the record gets
// the name when updateServerFromView runs.
void ServerViewController::saveName() {
    if (si_ && stringIsEmpty(nameTextField_->text())) nameTextField_->setText(si_->visibleAddress());
}

// ---------------------------------------------------------------- loading and writing back

void ServerViewController::updateViewFromServer() {
    startProbeIfDue();
    if (si_) nameTextField_->setText(si_->name());
    // The protocol or the known state may differ from the last numbering, so the ids are renewed
    // before the base class carries on.
    initSectionIDs();
    ServerViewGenericDetailController::updateViewFromServer();
}

void ServerViewController::updateServerFromView() {
    if (!si_) return;
    // For computer type 5 the field shows a computed name, which must not be stored. For the
    // others refuseTakenRename runs first: when it refuses, it has already put the old name back
    // and setName is skipped.
    if (si_->computerType() != 5 && !refuseTakenRename()) si_->setName(nameTextField_->text());
    ServerViewGenericDetailController::updateServerFromView();
}

// Returns true if the typed name belongs to another saved computer, after restoring the old name
// and reporting the clash. It covers only known records whose name was changed; new ones go
// through tellNameTaken. Since the field again equals the record's name afterwards, a later
// write-back returns false at the first test and the user is not told twice.
bool ServerViewController::refuseTakenRename() {
    if (!si_ || si_->computerType() == 5 || nameTextField_->text() == si_->name() || !isKnown()) return false;
    ServerInfoRef saved = ServerManager::sharedManager().nameTakenBy(*si_, nameTextField_->text());
    if (!saved) return false;
    // (A name left empty is the address, as the record is saved.)
    const std::string typed = nameTextField_->text().empty() ? si_->address() : nameTextField_->text();
    // This overwrites what the user typed, so the copy above has to be taken first; the
    // notification below still needs it.
    nameTextField_->setText(si_->name());
    // As the application ends, an alert would never be seen: the next start tells it.
    if (Application::shared().isTerminating()) {
        NotificationCenter::defaultCenter().post(kRenameRefusedAtCloseNotification,
                                                 RefusedRename{typed, si_->name(), saved->name()});
        return true;
    }
    AlertView::make(L("COMPUTER_NAME_TAKEN"),
                    formatString(L("COMPUTER_NAME_TAKEN_RENAME_MESSAGE"), {saved->name(), si_->name()}), nullptr,
                    L("OK"))
        ->show();
    return true;
}

void ServerViewController::loadView() {
    ServerViewGenericDetailController::loadView();
    myTableView_->setContentInset({0, 0, 50, 0});
    myTableView_->setScrollEnabled(true);
}

void ServerViewController::viewWillAppear(bool animated) {
    ServerViewGenericDetailController::viewWillAppear(animated);
    bool known = isKnown();
    // The back button's text is set on the list's navigation item, not on this page's own.
    if (auto nav = navigationController(); nav && !nav->viewControllers().empty()) {
        // Back to the list the page was opened from, by the name of its tab.
        const auto& list = nav->viewControllers().front();
        // For a computer not yet known, going back reads as cancelling. For a known one the title
        // is the list's tab title, then the list's own title, then a fixed word, whichever is
        // first not empty.
        std::string backTitle = L("CANCEL");
        if (known) {
            backTitle = list->tabBarItem().title();
            if (backTitle.empty()) backTitle = list->title();
            if (backTitle.empty()) backTitle = L("COMPUTERS");
        }
        list->navigationItem().setBackBarButtonItem(
            std::make_shared<BarButtonItem>(backTitle, BarButtonItemStyle::Plain, nullptr));
    }
    setTitle(known ? displayName() : L("NEW_COMPUTER"));
    lastEditingField_ = nullptr;
    if (myTableView_) {
        // On return from a sub-screen the row that opened it is still selected. It is cleared
        // first, then the cells are rebuilt to show what was changed there.
        if (auto sel = myTableView_->indexPathForSelectedRow()) myTableView_->deselectRow(*sel, false);
        myTableView_->reloadData();
    }
}

void ServerViewController::viewDidAppear(bool animated) {
    ServerViewGenericDetailController::viewDidAppear(animated);
    // The spinner is placed from the label's frame, so the status row is refreshed once more when
    // the page is on screen.
    refreshStatusSection();
}

void ServerViewController::viewWillDisappear(bool animated) {
    // Giving up focus ends the edit, and textFieldDidEndEditing then trims the name and writes it
    // to the record before the page goes.
    if (lastEditingField_) lastEditingField_->resignFirstResponder();
    ServerViewGenericDetailController::viewWillDisappear(animated);
}

void ServerViewController::viewDidDisappear(bool animated) {
    ServerViewGenericDetailController::viewDidDisappear(animated);
    // Off the navigation stack: a probe still running is given up.
    if (!parentViewController()) releaseProbe();
}

void ServerViewController::connect() {
    // A blank name becomes the address first, so that the check below tests the name that would
    // really be used.
    saveName();
    // A name the record cannot take is told before anything connects.
    if (refuseTakenRename()) return;
    ServerViewGenericDetailController::connect();
}

// ---------------------------------------------------------------- probe

void ServerViewController::startProbeIfDue() {
    const auto& hooks = detailScreenHooks();
    // updateViewFromServer can run many times, so every reason not to probe is tested here: no
    // record, a probe running or already tried, a record probed before, a server type other than
    // 1, or no probe hook.
    if (!si_ || vncProbe_ || probeStarted_ || si_->hasBeenProbed() || si_->serverType() != 1 || !hooks.makeProbe) return;
    // Once per visit to the page: a probe that failed or timed out is not retried until the
    // page is opened again.
    probeStarted_ = true;
    // The answer and the timeout may come after the page is gone, so both callbacks hold it
    // weakly. This needs a page already owned by a shared pointer: in the constructor the weak
    // pointer would be empty and the answer lost.
    std::weak_ptr<Responder> weak = weak_from_this();
    vncProbe_ = hooks.makeProbe(si_->address(), si_->port(), [weak](ServerProbe& probe) {
        if (auto self = std::dynamic_pointer_cast<ServerViewController>(weak.lock())) self->probeDidComplete(probe);
    });
    if (!vncProbe_) return;
    // Kept only to compare addresses, never dereferenced: the timer may end the probe it was
    // started for and no other.
    ServerProbe* started = vncProbe_.get();
    probeTimer_ = RunLoop::main().addTimer(kServerProbeTimeout, false, [weak, started](Timer&) {
        auto self = std::dynamic_pointer_cast<ServerViewController>(weak.lock());
        if (self && self->vncProbe_.get() == started) self->releaseProbe();
    });
}

// Can be called with nothing running. The timer goes first, so that it cannot fire for a probe
// already given up.
void ServerViewController::releaseProbe() {
    if (probeTimer_) probeTimer_->invalidate();
    probeTimer_.reset();
    if (!vncProbe_) return;
    // The probe may be reporting right now: it goes on a later turn, not under its caller.
    std::shared_ptr<ServerProbe> gone(std::move(vncProbe_));
    // The task does nothing; its capture keeps the probe alive until the run loop drops the task.
    // vncProbe_ is empty by then, so a late report fails the identity test in probeDidComplete.
    RunLoop::main().perform([gone] {});
}

void ServerViewController::probeDidComplete(ServerProbe& probe) {
    // A report from a probe that was already released is ignored.
    if (&probe != vncProbe_.get()) return;
    // A failed probe changes nothing in the record and leaves it unmarked, so a later visit may
    // try again.
    if (probe.didSucceed() && si_) {
        si_->setVncServerVersion("");
        si_->setAuthenticationType(probe.supportsDHAuthentication() ? 1 : 0);
        // A greeting that says nothing of the system keeps what the record knew.
        if (probe.osType() >= 0) si_->setComputerType(probe.osType());
        si_->setIsLion(probe.isLion());
        si_->setHasBeenProbed(true);
        // Only the row naming the computer's type shows a probed value. An RDP record has no such
        // row (-1), hence the range test.
        if (myTableView_ && kMacModeRow >= 0 && kMacModeRow < kTotalRowLabels)
            myTableView_->reloadRows({{kUINameSection, kMacModeRow}}, TableViewRowAnimation::None);
    }
    // Done after failure too, and from within the probe's own callback, which is the case the
    // delayed release is for.
    releaseProbe();
}

// ---------------------------------------------------------------- status

ServerViewController::Status ServerViewController::status() const {
    // The order of the tests matters. A type 2 computer that is offline but wakeable gives Wake
    // while the account is signed in, and falls through to Offline otherwise. Types 0 and 3 give
    // Connect whatever isOnline() says, while type 1 gives Connect or Offline by it.
    if (!si_) return Status::None;
    int type = si_->serverType();
    // Wake requests go over the account: offered only while it is signed in.
    if (type == 2 && si_->isWakeable() && !si_->isOnline() && WOLManager::sharedManager() &&
        JingleServerManager::sharedJingleServerManager()->loginState() == 1)
        return Status::Wake;
    if (((type == 2 || type == 1) && si_->isOnline()) || type == 0 || type == 3) return Status::Connect;
    if (type == 2 || type == 1) return Status::Offline;
    return Status::None;
}

std::string ServerViewController::statusTitle() const {
    switch (status()) {
        // Wake is never returned without a record, so si_ can be used here.
        case Status::Wake: return L(si_->isWaking() ? "TRYING_TO_WAKE_COMPUTER" : "TRY_TO_WAKE_COMPUTER");
        case Status::Connect: return L("CONNECT");
        case Status::Offline: return L("OFFLINE");
        case Status::None: break;
    }
    return "";
}

void ServerViewController::serverStatusChanged(const ServerInfoRef& server) {
    // Notifications may concern any computer. Null is turned away first because it would equal an
    // empty si_ after a deletion.
    if (!server || server != si_) return;
    refreshStatusSection();
}

void ServerViewController::refreshStatusSection() {
    // The section is absent for a new computer, and the table may not exist yet or may still hold
    // fewer sections than the latest numbering.
    if (kUIStatusSection < 0 || !myTableView_ || kUIStatusSection >= myTableView_->numberOfSections()) return;
    // Rebuilds the cell through cellForRow, which in the Wake state also makes a new spinner; the
    // code below must therefore come after it.
    myTableView_->reloadRows({{kUIStatusSection, 0}}, TableViewRowAnimation::None);
    if (!wakeSpinner_) return;
    if (status() == Status::Wake && si_->isWaking())
        wakeSpinner_->startAnimating();
    else
        wakeSpinner_->stopAnimating();
    if (auto* cell = myTableView_->cellForRow({kUIStatusSection, 0})) {
        // The label's frame is only right after layout. The text is centred, so its right end is
        // the middle plus half its width. With a middle of 150, text 100 wide and a spinner 20
        // wide, the spinner's centre is 150 + 50 + 20 = 220: it starts at 210, half its width
        // after the text.
        cell->layoutIfNeeded();
        Label* label = cell->textLabel();
        Rect lf = label->frame();
        double textWidth = textSize(label->text(), label->font()).width;
        Size s = wakeSpinner_->sizeThatFits({});
        wakeSpinner_->setFrame({0, 0, s.width, s.height});
        wakeSpinner_->setCenter({lf.midX() + textWidth / 2 + s.width, lf.midY()});
    }
}

void ServerViewController::showOfflineHelp() {
    auto help = HelpManager::sharedHelpManager();
    if (!help || !si_) return;
    // Server type 1 has its own page whatever the computer type; for the rest, computer type 0
    // gets the Mac page and every other value the Windows one.
    std::string key = si_->serverType() == 1                                ? "discovered-offline"
                      : si_->computerType() == 0                            ? "internet-offline-mac"
                                                                            : "internet-offline-win";
    auto page = help->helpViewContainerForKey(key, nullptr);
    auto nav = navigationController();
    if (!page || !nav) return;
    auto modal = NavigationController::make(page);
    modal->navigationBar().setBarStyle(BarStyle::Default);
    nav->presentViewController(modal, true);
}

// ---------------------------------------------------------------- deleting and saving

void ServerViewController::confirmDeleteServer() {
    // The answer comes back through alertViewWillDismiss, as this page is the sheet's delegate.
    ActionSheet::make(L("ARE_YOU_SURE"), this, L("CANCEL"), L("DELETE"))->showInView(view().get());
}

void ServerViewController::alertViewWillDismiss(AlertView& sheet, int buttonIndex) {
    // Deletes only if the pressed button is both the first and the destructive one; any other
    // index leaves the computer alone.
    if (buttonIndex == 0 && buttonIndex == sheet.destructiveButtonIndex()) deleteServer();
}

void ServerViewController::deleteServer() {
    if (!si_) return;
    // Keeps the record alive for the manager once si_ is cleared.
    ServerInfoRef gone = si_;
    // Forgotten first, so that the page's last write-back changes nothing.
    si_ = nullptr;
    releaseProbe();
    ServerManager::sharedManager().deleteServer(gone, false);
    if (auto nav = navigationController()) nav->popViewController(true);
}

// The counterpart of refuseTakenRename for a computer not yet known. It tests the name in the
// record, not the field, so the field must have been written back before. It changes nothing and
// returns true when the user was told.
bool ServerViewController::tellNameTaken() {
    if (!si_ || isKnown()) return false;
    ServerInfoRef saved = ServerManager::sharedManager().nameTakenBy(*si_, si_->name());
    if (!saved) return false;
    AlertView::make(L("COMPUTER_NAME_TAKEN"), formatString(L("COMPUTER_NAME_TAKEN_MESSAGE"), {saved->name()}), nullptr,
                    L("OK"))
        ->show();
    return true;
}

void ServerViewController::saveNewServer() {
    if (!si_) return;
    // Each step needs the one before: a blank name is filled in, the field is written to the
    // record, the record's name is tested, and only then is it saved and the page closed.
    saveName();
    updateServerFromView();
    // Under a saved computer's name it would not be kept: the page stays, and says so.
    if (tellNameTaken()) return;
    si_->save();
    if (auto nav = navigationController()) nav->popViewController(true);
}

// ---------------------------------------------------------------- table

int ServerViewController::numberOfRows(TableView&, int section) {
    return section == kUINameSection ? kTotalRowLabels : 1;
}

std::string ServerViewController::titleForHeader(TableView&, int section) {
    if (section != kUINameSection) return "";
    if (si_ && si_->serverType() == 3) return formatString("%@ Information", {si_->computerTypeFriendlyName()});
    return L("COMPUTER_INFORMATION");
}

double ServerViewController::heightForFooter(TableView&, int section) {
    // Must agree with viewForFooter: only the last section of a new computer has a footer, and
    // only there is height set aside for it.
    return section == kUIDeleteSection && !isKnown() ? 40 : 0;
}

ViewRef ServerViewController::viewForFooter(TableView&, int section) {
    if (section != kUIDeleteSection || isKnown()) return nullptr;
    return footerLabel(formatString(L("FOR_SETUP_AND_USAGE_TIPS_PLEASE_VISIT"), {ServerInfo::getFriendlyURL()}), 12, 2,
                       60, Color::whiteColor());
}

// The first matching case wins. Computer type 5 shows its SSH user name, or that one is required;
// RDP shows only whether a password is saved. For VNC, SSH or encryption hides the saved-password
// note. The password itself is never shown, and an empty string means there is nothing to report.
std::string ServerViewController::securityDetail() const {
    if (!si_) return "";
    if (si_->computerType() == 5) return si_->sshUsername().empty() ? L("REQUIRED") : si_->sshUsername();
    if (si_->isRDP()) return si_->rdpPassword().empty() ? "" : L("SAVED");
    if (si_->sshEnabled() || si_->encryptionEnabled()) return L("ENABLED");
    if (si_->shouldSavePassword()) return si_->password().empty() ? "" : L("SAVED");
    return "";
}

TableViewCellRef ServerViewController::buttonCell(const std::string& title, const Color& fill, const Color& text) {
    auto cell = freshCell(TableViewCellStyle::Default);
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    cell->setSeparatorVisible(false);
    auto background = std::make_shared<ButtonBackground>(fill);
    // Inset by 10 at the sides and 3 above and below, so a 320 by 44 cell gives a 300 by 38
    // button. The cell may still change size, so the mask lets the button follow it.
    background->setFrame(cell->contentView().bounds().insetBy(10, 3));
    background->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    // Index 0 puts the fill behind the cell's other content; the label's own background is cleared
    // further down so the fill shows through.
    cell->contentView().insertSubview(background, 0);
    Label* label = cell->textLabel();
    label->setText(title);
    label->setFont(Font::boldSystemFont(18));
    label->setTextColor(text);
    label->setBackgroundColor(Color::clear());
    label->setTextAlignment(TextAlignment::Center);
    return cell;
}

TableViewCellRef ServerViewController::cellForRow(TableView&, const IndexPath& ip) {
    if (ip.section == kUIStatusSection) {
        Status st = status();
        // Offline is drawn as grey text without a button, yet a tap on it still opens the help
        // page.
        if (st == Status::Offline) {
            auto cell = buttonCell(statusTitle(), Color::clear(), Color::gray());
            cell->setBackgroundColor(Color::white(1, 0.3));
            return cell;
        }
        auto cell = buttonCell(statusTitle(), st == Status::None ? Color::clear() : kGreenButton, Color::whiteColor());
        if (st == Status::Wake) {
            // Each new Wake cell gets its own spinner and wakeSpinner_ follows the latest. Its
            // position is left to refreshStatusSection.
            wakeSpinner_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorStyle::White);
            cell->contentView().addSubview(wakeSpinner_);
            if (si_->isWaking()) wakeSpinner_->startAnimating();
        }
        return cell;
    }
    if (ip.section == kUIDeleteSection) {
        // One section serves both actions. didSelectRow makes the same isKnown() test, and the two
        // must stay in step or the button would do something other than it says.
        bool known = isKnown();
        return buttonCell(L(known ? "DELETE_SERVER" : "SAVE_SERVER"), known ? kRedButton : kGreenButton,
                          Color::whiteColor());
    }

    auto cell = freshCell(TableViewCellStyle::Value1);
    // Taken from shouldHighlightRow, so that the look of a row and its highlighting cannot
    // disagree.
    cell->setSelectionStyle(shouldHighlightRow(*myTableView_, ip) ? TableViewCellSelectionStyle::Blue
                                                                  : TableViewCellSelectionStyle::None);
    if (ip.section == kUIAdvancedSection) {
        cell->textLabel()->setText(L("ADVANCED"));
        cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
        return cell;
    }
    // Without a record the cell stays blank; everything below relies on si_ being set.
    if (ip.section != kUINameSection || !si_) return cell;
    bool hosted = si_->computerType() == 5;
    int r = ip.row;
    // The arrow marks rows that open a screen. The name is edited in place, and the address of
    // computer type 5 is fixed.
    if (r != kNameRow && !(hosted && r == kAddressRow))
        cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    if (r == kNameRow) {
        cell->textLabel()->setText(L("NAME"));
        // One field serves every rebuilt cell, so its enabled state and colour are set in both
        // cases, not only for the hosted one.
        nameTextField_->setEnabled(!hosted);
        if (hosted) {
            nameTextField_->setText(displayName());
            nameTextField_->setTextColor(Color::gray());
        } else {
            nameTextField_->setTextColor(Color::darkGray());
        }
        addFieldToCell(*cell, nameTextField_);
    } else if (r == kProtocolRow) {
        cell->textLabel()->setText(L("PROTOCOL"));
        cell->detailTextLabel()->setText(si_->isRDP() ? "RDP" : "VNC");
    } else if (r == kAddressRow) {
        cell->textLabel()->setText(L("ADDRESS"));
        // Stays empty for a record that has no address yet.
        std::string detail;
        if (hosted)
            detail = kHostedProviderDomain;
        else if (si_->isBonjour())
            detail = L("AUTOMATIC");
        else if (!si_->address().empty())
            detail = addressWithPort(si_->address(), si_->port());
        cell->detailTextLabel()->setText(detail);
    } else if (r == kPasswordRow) {
        cell->textLabel()->setText(L(si_->isRDP() || hosted ? "IDENTITY" : "SECURITY"));
        cell->detailTextLabel()->setText(securityDetail());
    } else if (r == kMacModeRow) {
        cell->textLabel()->setText(L("COMPUTER"));
        cell->detailTextLabel()->setText(si_->computerTypeShortName());
    } else if (r == kRdpPreferencesRow) {
        cell->textLabel()->setText(L("RDP_SETTINGS"));
    }
    return cell;
}

// The status and delete rows are drawn as buttons and give no highlight, though didSelectRow still
// handles them.
bool ServerViewController::shouldHighlightRow(TableView&, const IndexPath& ip) {
    if (ip.section == kUIAdvancedSection) return true;
    if (ip.section != kUINameSection || ip.row == kNameRow) return false;
    return !(ip.row == kAddressRow && si_ && si_->computerType() == 5);
}

// The button rows are not highlighted, so they are granted keyboard focus here. An empty status
// row has no action and gets none; the default decides for the other rows.
bool ServerViewController::rowTakesKeyboardFocus(TableView& t, const IndexPath& ip) {
    if (ip.section == kUIDeleteSection) return true;
    if (ip.section == kUIStatusSection) return status() != Status::None;
    return TableViewDelegate::rowTakesKeyboardFocus(t, ip);
}

void ServerViewController::didSelectRow(TableView& table, const IndexPath& ip) {
    // After a deletion the page is still there while it is being popped; taps in that time do
    // nothing.
    if (!si_) return;
    const auto& hooks = detailScreenHooks();
    if (ip.section == kUIStatusSection) {
        // Nothing is pushed over the page for most of these states, so the selection is cleared at
        // once. Rows that open a sub-screen keep theirs until viewWillAppear.
        table.deselectRow(ip, false);
        switch (status()) {
            case Status::Wake:
                if (auto wol = WOLManager::sharedManager()) wol->sendWakeOnLanToServer(si_);
                refreshStatusSection();
                if (auto nav = navigationController()) nav->popViewController(true);
                break;
            case Status::Connect: connect(); break;
            case Status::Offline: showOfflineHelp(); break;
            case Status::None: break;
        }
        return;
    }
    if (ip.section == kUIDeleteSection) {
        table.deselectRow(ip, false);
        if (isKnown())
            confirmDeleteServer();
        else
            saveNewServer();
        return;
    }
    if (ip.section == kUIAdvancedSection) {
        if (hooks.makeAdvancedController) pushDetailScreen(hooks.makeAdvancedController());
        return;
    }
    if (ip.section != kUINameSection) return;
    int r = ip.row;
    if (r == kNameRow) {
        table.deselectRow(ip, false);
        if (!nameTextField_->isFirstResponder()) nameTextField_->becomeFirstResponder();
    } else if (r == kProtocolRow) {
        pushDetailScreen(std::make_shared<ServerViewProtocol>());
    } else if (r == kAddressRow) {
        if (si_->computerType() == 5)
            table.deselectRow(ip, false);
        else
            pushDetailScreen(std::make_shared<ServerViewAddress>());
    } else if (r == kPasswordRow) {
        pushDetailScreen(std::make_shared<ServerViewPassword>());
    } else if (r == kMacModeRow) {
        pushDetailScreen(std::make_shared<ServerViewMacModeController>());
    } else if (r == kRdpPreferencesRow) {
        if (hooks.makeRdpPreferences) pushDetailScreen(hooks.makeRdpPreferences());
    }
}

bool ServerViewController::textFieldShouldBeginEditing(TextField& field) {
    // Remembered so that viewWillDisappear can end an edit still under way.
    lastEditingField_ = &field;
    return true;
}

void ServerViewController::textFieldDidEndEditing(TextField& field) {
    if (lastEditingField_ == &field) lastEditingField_ = nullptr;
    // Trimmed before the write-back, so "  Office " is stored as "Office". A name of spaces
    // becomes empty here and is not replaced by the address; saveName does that when connecting or
    // saving. The write-back may refuse the name and show the alert.
    trimFieldText(field);
    updateServerFromView();
}

}  // namespace ql
