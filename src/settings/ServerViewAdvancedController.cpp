/*
 * Edits the advanced options of a server record in one of two modes chosen at construction:
 * offline, with rows that open detail screens, or over a session, where those rows are only read
 * and rows for a screenshot and gesture hints are added. Row and section numbers are variables,
 * recomputed from record, mode and sign-in state, and the table methods rely on them being
 * current. Switch changes end in updateServerFromView, which stores them and informs the session
 * if it uses the same record. A screenshot passes from the action sheet through the session to the
 * uploader, under a status overlay.
 */
#include "settings/ServerViewAdvancedController.h"

#include <cmath>

#include "catalogue/AccountServices.h"
#include "platform/Strings.h"
#include "screen/LanguageManager.h"
#include "screen/ToolbarHandler.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "settings/ServerViewEncodings.h"
#include "settings/ServerViewKeyboardMappingController.h"

namespace ql {

namespace {

constexpr Color kGreenButton{0.20, 0.65, 0.30, 1};

bool isTablet() { return Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad; }

// The current session controller when its session is connected.
std::shared_ptr<ConnectionController> connectedSession() {
    auto cc = ConnectionManager::sharedManager().connectionController();
    return cc && cc->connected() ? cc : nullptr;
}

// Gives null when the session has no view or one of another class, so callers test the result.
VNCView* sessionViewOf(ConnectionController& cc) { return dynamic_cast<VNCView*>(cc.vncView()); }

// The green button behind the screenshot row.
class GreenButtonBackground : public View {
public:
    GreenButtonBackground() {
        // The tap belongs to the table row, so the drawn button must let touches through.
        setUserInteractionEnabled(false);
        setBackgroundColor(Color::clear());
    }
    void drawRect(GraphicsContext& ctx, const Rect&) override { ctx.fillRoundedRect(bounds(), 8, kGreenButton); }
};

// The titles are indexed by row number, so their order must match the row constants used for the
// switches. The last one, for the gesture hints, has no switch.
const char* const kSwitchTitles[] = {"ROTATION_LOCK", "TOUCHSCREEN_MODE", "INVERT_MOUSE", "INVERT_SCROLLING",
                                     "CONTROLS",      "SHOW_SCREEN",      "CURSOR_MOMENTUM", "SHOW_GESTURE_HINTS"};

}  // namespace

// The mode is taken from the session's state at this moment; a session that ends later does not
// turn this into the offline screen.
ServerViewAdvancedController::ServerViewAdvancedController() : ServerViewAdvancedController(connectedSession() != nullptr) {}

ServerViewAdvancedController::ServerViewAdvancedController(bool online) : isOnline_(online) {
    svqc_ = std::make_shared<ServerViewQualityController>();
    svrc_ = std::make_shared<ServerViewRefreshController>();
    sve_ = std::make_shared<ServerViewEncodings>();
    svkmc_ = std::make_shared<ServerViewKeyboardMappingController>();
    for (auto& sw : switches_) sw = std::make_shared<Switch>();
    // The handlers capture a plain this while cells share ownership of the switches, which is why
    // the destructor removes the targets.
    auto on = [this](int row, void (ServerViewAdvancedController::*action)()) {
        switches_[size_t(row)]->addTarget(kControlEventValueChanged, [this, action](Control&, unsigned) { (this->*action)(); });
    };
    on(kRotationRow, &ServerViewAdvancedController::updateServerFromView);
    on(kTouchScreenRow, &ServerViewAdvancedController::toggleTouchscreen);
    on(kInvertMouseRow, &ServerViewAdvancedController::updateServerFromView);
    on(kInvertScrollingRow, &ServerViewAdvancedController::updateServerFromView);
    on(kControlsRow, &ServerViewAdvancedController::toggleControls);
    on(kScreenViewRow, &ServerViewAdvancedController::toggleScreenView);
    on(kMomentumRow, &ServerViewAdvancedController::updateServerFromView);
    // Gives the row and section numbers usable values from the start; they are computed again once
    // a record is shown.
    initRowIDs();
    initSectionIDs();
}

ServerViewAdvancedController::~ServerViewAdvancedController() {
    for (auto& sw : switches_) sw->removeAllTargets();
    // An upload still running is given up: its answer has no screen to go to.
    screenshotApi_.reset();
    if (screenshotSheet_) screenshotSheet_->setDelegate(nullptr);
    if (resultAlert_) resultAlert_->setDelegate(nullptr);
    // The network indicator belongs to the whole application and would keep turning if the screen
    // closed during an upload.
    if (signInStatusView_) Application::shared().setNetworkActivityIndicatorVisible(false);
}

// ---------------------------------------------------------------- layout of the rows

void ServerViewAdvancedController::initRowIDs() {
    // A row that the record's kind lacks gets -1, which no displayed row can equal. The others are
    // numbered from 0 without gaps, and the total must agree with them. Without a record the last
    // branch applies.
    bool rdp = si_ && si_->isRDP();
    bool mac = si_ && si_->computerType() == 0;
    if (rdp) {
        kEncodingsRow = -1, kQualityRow = 0, kKeyboardMappingRow = 1, kRefreshRow = -1, kTotalSectionOneLabels = 2;
    } else if (mac) {
        kEncodingsRow = 0, kQualityRow = 1, kKeyboardMappingRow = 2, kRefreshRow = 3, kTotalSectionOneLabels = 4;
    } else {
        kEncodingsRow = 0, kQualityRow = 1, kKeyboardMappingRow = -1, kRefreshRow = 2, kTotalSectionOneLabels = 3;
    }
}

// Numbers the sections in display order. Online and signed in, the screenshot is 0, the switches 1
// and the settings 2; online but signed out, the switches are 0 and the settings 1; offline, the
// settings are 0 and the switches 1. A hidden screenshot section is -1.
void ServerViewAdvancedController::initSectionIDs() {
    int s = 0;
    if (isOnline_) {
        kScreenshotSection = accountSignedIn() ? s++ : -1;
        kSwitchSection = s++;
        kSettingsSection = s++;
    } else {
        kScreenshotSection = -1;
        kSettingsSection = s++;
        kSwitchSection = s++;
    }
    kTotalSections = s;
}

bool ServerViewAdvancedController::accountSignedIn() const {
    auto account = JingleServerManager::sharedJingleServerManager();
    return account && account->hasAuthenticated();
}

// Turns a displayed row into a row id, or -1 when there is none. With four ids and the encodings
// row 0 hidden online, displayed row 0 becomes id 1, row 2 becomes id 3, and row 3 would become 4,
// which is past the end and gives -1.
int ServerViewAdvancedController::settingsRowIdForDisplayedRow(int row) const {
    if (row < 0) return -1;
    // Online the encodings row is left out; a record without one (RDP) keeps every row.
    int id = isOnline_ && kEncodingsRow >= 0 && kEncodingsRow <= row ? row + 1 : row;
    return id < kTotalSectionOneLabels ? id : -1;
}

std::string ServerViewAdvancedController::settingsRowTitle(int id) const {
    // This test must come first: missing rows also have the number -1, so an id of -1 would
    // otherwise match one of them and return its title.
    if (id < 0) return "";
    if (id == kEncodingsRow) return L("ENCODINGS");
    if (id == kQualityRow) return L("COLORS");
    if (id == kKeyboardMappingRow) return L(isTablet() ? "KEYBOARD_MAPPING" : "KEYBOARD");
    if (id == kRefreshRow) return L("REFRESH");
    return "";
}

std::string ServerViewAdvancedController::settingsRowDetail(int id) const {
    if (!si_ || id < 0) return "";
    // Over a session the row shows the quality in effect, offline the one stored in the record.
    if (id == kQualityRow)
        return ServerInfo::getQualityTitleForValue(isOnline_ ? si_->effectiveQuality() : si_->quality(), si_->isRDP());
    if (id == kKeyboardMappingRow) {
        // The record keeps two keyboard settings. RDP records and those with a non-zero
        // authentication type show the language of the scancode mapping; the rest show the mapping
        // type.
        if (si_->authenticationType() != 0 || si_->isRDP())
            return LanguageManager::sharedLanguageManager().languageNameForID(si_->macScancodeKeyboardMappingID());
        return ServerInfo::getKeyboardMappingTitleForValue(si_->keyboardMappingType());
    }
    if (id == kRefreshRow) return si_->getRefreshTitle();
    return "";
}

// ---------------------------------------------------------------- view

void ServerViewAdvancedController::loadView() {
    // The numbers are brought up to date before the base class builds the view, so that they
    // already fit the record if the table is asked for rows.
    initRowIDs();
    initSectionIDs();
    ServerViewGenericDetailController::loadView();
    // Over a session the screen closes with Done; Connect belongs to the offline screen.
    if (isOnline_) navigationItem().setRightBarButtonItem(nullptr);
    myTableView_->setScrollEnabled(true);
    myTableView_->setContentInset({0, 0, 10, 0});
    setTitle(L(isOnline_ ? "OPTIONS" : "ADVANCED"));
    // Computer type 3 allows neither of these switches. updateInvertMouseSwitchWithAnimation
    // repeats the test because it sets the enabled state of the first one anew.
    if (si_ && si_->computerType() == 3) {
        invertMouseSwitch().setEnabled(false);
        touchScreenSwitch().setEnabled(false);
    }

    // The overlay shown while a screenshot uploads.
    View& root = *view();
    // The overlay stays in the view tree all the time. While idle it is transparent and takes no
    // touches, so the table beneath remains usable; showing and hiding change just these two
    // properties and its contents.
    signInStatusView_ = std::make_shared<View>(root.bounds());
    signInStatusView_->setBackgroundColor(Color::black());
    signInStatusView_->setAlpha(0);
    signInStatusView_->setUserInteractionEnabled(false);
    signInStatusView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    activityView_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorStyle::White);
    signInStatusView_->addSubview(activityView_);
    signInStatusLabel_ = std::make_shared<Label>(Rect{0, 0, 120, 50});
    signInStatusLabel_->setFont(Font::boldSystemFont(14));
    signInStatusLabel_->setTextColor(Color::lightGray());
    signInStatusLabel_->setBackgroundColor(Color::clear());
    signInStatusLabel_->setTextAlignment(TextAlignment::Center);
    signInStatusView_->addSubview(signInStatusLabel_);
    root.addSubview(signInStatusView_);
}

void ServerViewAdvancedController::viewWillAppear(bool animated) {
    // Over a session the bar is the session's black one; pushed on a tab it stays the tab's.
    if (auto nav = navigationController(); nav && isOnline_) nav->navigationBar().setBarStyle(BarStyle::Black);
    // Over a session (even one that has ended meanwhile) the screen needs its way out.
    if (!navigationItem().rightBarButtonItem() && (isOnline_ || connectedSession())) {
        // The button is held by this screen's own navigation item, so a strong reference in its
        // handler would keep the screen alive for ever.
        std::weak_ptr<Responder> weak = weak_from_this();
        navigationItem().setRightBarButtonItem(std::make_shared<BarButtonItem>(BarButtonSystemItem::Done, [weak](BarButtonItem&) {
            if (auto self = std::dynamic_pointer_cast<ServerViewAdvancedController>(weak.lock())) self->doneButtonClicked();
        }));
    }
    // The account may have signed in or out while the screen was covered, which adds or removes
    // the screenshot section. The numbers must therefore be renewed before the table reloads.
    initRowIDs();
    initSectionIDs();
    if (myTableView_) {
        if (auto sel = myTableView_->indexPathForSelectedRow()) myTableView_->deselectRow(*sel, false);
        myTableView_->reloadData();
    }
    ServerViewGenericDetailController::viewWillAppear(animated);
}

void ServerViewAdvancedController::viewDidDisappear(bool animated) {
    ServerViewGenericDetailController::viewDidDisappear(animated);
    // Only the screen presented over the session covers it; a pushed one never set the flag.
    if (!isOnline_) return;
    if (auto cc = ConnectionManager::sharedManager().connectionController()) cc->setIsShowingOptionsView(false);
}

bool ServerViewAdvancedController::shouldAutorotateToInterfaceOrientation(int orientation) {
    // While it covers a session, the screen turns by the session controller's rules; if that
    // controller is gone, the base class decides.
    if (isOnline_)
        if (auto cc = ConnectionManager::sharedManager().connectionController())
            return cc->shouldAutorotateToInterfaceOrientation(orientation);
    return ServerViewGenericDetailController::shouldAutorotateToInterfaceOrientation(orientation);
}

// ---------------------------------------------------------------- record

void ServerViewAdvancedController::updateViewFromServer() {
    if (si_) {
        rotationSwitch().setOn(si_->lockRotation());
        controlsEnabledSwitch().setOn(si_->controlsEnabled());
        momentumSwitch().setOn(si_->momentum());
        touchScreenSwitch().setOn(si_->isTouchScreen());
        screenViewSwitch().setOn(si_->screenView());
        // This reads the CONTROLS and TOUCHSCREEN_MODE switches to decide whether INVERT_MOUSE is
        // enabled, so it must come after they are set.
        updateInvertMouseSwitchWithAnimation(false);
        invertScrollingSwitch().setOn(si_->isScrollingInverted());
    }
    initRowIDs();
    initSectionIDs();
    ServerViewGenericDetailController::updateViewFromServer();
}

void ServerViewAdvancedController::updateServerFromView() {
    if (!si_) return;
    // The orientation is taken only at the moment the lock goes on.
    if (rotationSwitch().isOn() && !si_->lockRotation())
        si_->setLockRotationOrientation(int(Application::shared().statusBarOrientation()));
    // The lock is stored after the test above, which has to compare the switch with the record's
    // earlier value.
    si_->setLockRotation(rotationSwitch().isOn());
    si_->setControlsEnabled(controlsEnabledSwitch().isOn());
    si_->setMomentum(momentumSwitch().isOn());
    // INVERT_MOUSE shows the opposite of isPalmdeck: switch on stores false, switch off stores
    // true.
    si_->setIsPalmdeck(!invertMouseSwitch().isOn());
    si_->setIsScrollingInverted(invertScrollingSwitch().isOn());
    si_->setIsTouchScreen(touchScreenSwitch().isOn());
    si_->setScreenView(screenViewSwitch().isOn());
    ServerViewGenericDetailController::updateServerFromView();

    auto cc = ConnectionManager::sharedManager().connectionController();
    // Only a session working on this same record is informed; editing another server's options
    // leaves the running session alone.
    if (!cc || cc->serverInfo() != si_) return;
    // The running session reads the record as it works; its connection thread gets the
    // change posted, and the toolbar follows CONTROLS at once.
    cc->sessionOptionsChanged();
    if (VNCView* v = sessionViewOf(*cc); v && v->toolbarHandler()) v->toolbarHandler()->enableToolbarItems();
}

void ServerViewAdvancedController::updateInvertMouseSwitchWithAnimation(bool animated) {
    if (si_) invertMouseSwitch().setOn(!si_->isPalmdeck(), animated);
    // INVERT_MOUSE can be changed only with CONTROLS on, TOUCHSCREEN_MODE off and a computer type
    // other than 3. While disabled it still shows the record's value.
    invertMouseSwitch().setEnabled(controlsEnabledSwitch().isOn() && !touchScreenSwitch().isOn() &&
                                   !(si_ && si_->computerType() == 3));
}

void ServerViewAdvancedController::toggleControls() {
    if (!si_) return;
    // The record is set first because the next call copies it into the INVERT_MOUSE switch, from
    // which updateServerFromView writes it back. Turning CONTROLS on stores true and moves
    // INVERT_MOUSE to off; turning it off does the reverse.
    si_->setIsPalmdeck(controlsEnabledSwitch().isOn());
    updateInvertMouseSwitchWithAnimation(true);
    // CONTROLS and SHOW_SCREEN are never both off.
    if (!controlsEnabledSwitch().isOn() && !screenViewSwitch().isOn()) screenViewSwitch().setOn(true, true);
    updateServerFromView();
}

void ServerViewAdvancedController::toggleScreenView() {
    // The counterpart of the rule in toggleControls: hiding the screen while CONTROLS is off turns
    // CONTROLS on. It happens before the update so that both values are stored together.
    if (!screenViewSwitch().isOn() && !controlsEnabledSwitch().isOn()) controlsEnabledSwitch().setOn(true, true);
    updateServerFromView();
}

void ServerViewAdvancedController::toggleTouchscreen() {
    if (!si_) return;
    // As in toggleControls, the record leads and the switch follows. Touchscreen on stores false,
    // so INVERT_MOUSE shows on and is disabled; touchscreen off stores true and INVERT_MOUSE shows
    // off.
    si_->setIsPalmdeck(!touchScreenSwitch().isOn());
    si_->setIsTouchScreen(touchScreenSwitch().isOn());
    updateInvertMouseSwitchWithAnimation(true);
    updateServerFromView();
}

// ---------------------------------------------------------------- closing over a session

void ServerViewAdvancedController::doneButtonClicked() {
    // The delegate hears of the closing before the dismissal starts; without a delegate the screen
    // just closes.
    if (delegate_) delegate_->doneWasClickedOnAdvancedOptions();
    dismissViewController(true);
}

void ServerViewAdvancedController::dismissOptionsAndShowGestureHints() {
    if (delegate_) delegate_->showGestureHintsFromAdvancedOptions();
    dismissViewController(true);
}

// ---------------------------------------------------------------- screenshot

void ServerViewAdvancedController::promptUploadScreenshot() {
    // The sheet is kept in a member so that its answer can be told apart from that of the result
    // alert, which has the same delegate.
    screenshotSheet_ = ActionSheet::make("", this, L("CANCEL"), L("UPLOAD_SCREENSHOT"));
    screenshotSheet_->showInView(view().get());
}

void ServerViewAdvancedController::alertViewWillDismiss(AlertView& sheet, int buttonIndex) {
    if (&sheet != screenshotSheet_.get()) return;
    // UPLOAD_SCREENSHOT was passed as the sheet's destructive button, so this index means consent;
    // a dismissal with another button uploads nothing.
    if (buttonIndex == sheet.destructiveButtonIndex()) uploadScreenshot();
}

void ServerViewAdvancedController::uploadScreenshot() {
    const auto& make = detailScreenHooks().makeScreenshotApi;
    auto cc = ConnectionManager::sharedManager().connectionController();
    auto account = JingleServerManager::sharedJingleServerManager();
    // An upload needs an uploader factory, a session with a frame buffer and an account. If one is
    // missing, the user gets the failure alert before the overlay is shown.
    if (!make || !cc || !cc->frameBufferRef() || !account) {
        screenshotUploadFailed();
        return;
    }
    showStatusViewWithMessage(L("UPLOADING_SCREENSHOT"));
    // Zoom and offset are read now and travel with the request, so they describe the view at the
    // time of the tap even if it moves before the picture arrives. Without a scroll view they stay
    // at 1 and the default point.
    double zoom = 1;
    Point offset;
    if (VNCView* v = sessionViewOf(*cc); v && v->scrollView()) {
        zoom = v->scrollView()->zoomFactor();
        offset = v->scrollView()->contentOffset();
    }
    // The picture is taken where the pixels are written, between two updates of the server
    // (reading them here would race with the connection's thread); it comes back here.
    std::weak_ptr<Responder> weak = weak_from_this();
    // If the screen is closed before the picture arrives, the weak reference yields nothing and
    // the image is dropped.
    cc->takeScreenshot([weak, zoom, offset](FrameBufferImage image) {
        auto self = std::dynamic_pointer_cast<ServerViewAdvancedController>(weak.lock());
        if (self) self->uploadImage(image, zoom, offset);
    });
}

void ServerViewAdvancedController::uploadImage(const FrameBufferImage& image, double zoom, const Point& offset) {
    const auto& make = detailScreenHooks().makeScreenshotApi;
    auto account = JingleServerManager::sharedJingleServerManager();
    // The factory and the account are checked again because time has passed since the request; a
    // picture without pixels counts as a failure too.
    if (!make || !account || image.pixels.empty()) {
        screenshotUploadFailed();
        return;
    }
    // An earlier uploader is let go before the next is made, so that this screen does not hold two
    // at once.
    screenshotApi_.reset();
    screenshotApi_ = make(this);
    if (!screenshotApi_) {
        screenshotUploadFailed();
        return;
    }
    screenshotApi_->uploadDesktopScreenshot(image.pixels, image.width, image.height, account->authenticationID(), zoom, offset.x,
                                            offset.y);
}

void ServerViewAdvancedController::uploadedScreenshotWithId(const std::string&) {
    resultAlert_ = AlertView::make(L("SUCCESS"), L("YOUR_SCREENSHOT_HAS_BEEN_EMAILED_TO_YOU"), this, L("OK"));
    resultAlert_->show();
    // The uploader is let go inside its own callback, so it must not count on this screen's
    // reference after reporting.
    screenshotApi_.reset();
    hideStatusView();
}

// Serves both a failed upload and one that could not begin; in the second case there may be no
// uploader to release and no overlay to hide.
void ServerViewAdvancedController::screenshotUploadFailed() {
    resultAlert_ = AlertView::make(L("FAILED"), L("YOUR_SCREENSHOT_COULD_NOT_BE_SAVED_PLEASE_TRY_AGAIN_LATER"), this, L("OK"));
    resultAlert_->show();
    screenshotApi_.reset();
    hideStatusView();
}

void ServerViewAdvancedController::showStatusViewWithMessage(const std::string& message) {
    // The overlay exists only once loadView has run.
    if (!signInStatusView_) return;
    Application::shared().setNetworkActivityIndicatorVisible(true);
    View& overlay = *signInStatusView_;
    overlay.setFrame(view()->bounds());
    overlay.setAlpha(0);
    signInStatusLabel_->setText(message);
    // The text may use the overlay's width less 80 points, so 240 of 320, which leaves room for
    // the spinner.
    Size fit = signInStatusLabel_->sizeThatFits({overlay.bounds().width() - 80, 50});
    signInStatusLabel_->setFrame({0, 0, fit.width, fit.height});
    Size spinner = activityView_->sizeThatFits({});
    activityView_->setFrame({0, 0, spinner.width, spinner.height});
    double cy = std::floor(overlay.bounds().height() / 2 - 20);
    // Places spinner and text side by side around the middle. With an overlay of 320 by 480, a
    // text 100 wide and a spinner 20 wide, the text is centred at x 170 and covers 120 to 220; the
    // spinner is centred at 170 - 50 - 20 = 100 and covers 90 to 110. Both are centred at y 220.
    double lx = std::floor(overlay.bounds().width() / 2 + spinner.width / 2);
    signInStatusLabel_->setCenter({lx, cy});
    activityView_->setCenter({std::floor(lx - fit.width / 2 - spinner.width), cy});
    activityView_->startAnimating();
    // The overlay takes the touches while it is shown.
    overlay.setUserInteractionEnabled(true);
    // The animation captures the overlay itself and not this screen, so the view stays alive for
    // it even if the screen goes.
    auto shown = signInStatusView_;
    View::animate(0.2, [shown] { shown->setAlpha(0.95); });
}

void ServerViewAdvancedController::hideStatusView() {
    if (!signInStatusView_) return;
    Application::shared().setNetworkActivityIndicatorVisible(false);
    activityView_->stopAnimating();
    signInStatusLabel_->setText("");
    // Touches return to the table at once, without waiting for the fade of 0.35 seconds.
    signInStatusView_->setUserInteractionEnabled(false);
    auto shown = signInStatusView_;
    View::animate(0.35, [shown] { shown->setAlpha(0); });
}

// ---------------------------------------------------------------- table

int ServerViewAdvancedController::numberOfRows(TableView&, int section) {
    // A hidden section is numbered -1 and so never matches a section the table asks for.
    if (section == kScreenshotSection) return 1;
    // Online there is one row more than there are switches, for the gesture hints.
    if (section == kSwitchSection) return isOnline_ ? kSwitchCount + 1 : kSwitchCount;
    // Online the encodings row is left out, so four ids give three rows; an RDP record has no such
    // row and keeps its two. This must agree with settingsRowIdForDisplayedRow.
    if (section == kSettingsSection) return isOnline_ && kEncodingsRow >= 0 ? kTotalSectionOneLabels - 1 : kTotalSectionOneLabels;
    return 0;
}

TableViewCellRef ServerViewAdvancedController::cellForRow(TableView&, const IndexPath& ip) {
    if (ip.section == kScreenshotSection) {
        auto cell = freshCell(TableViewCellStyle::Default);
        cell->setSelectionStyle(TableViewCellSelectionStyle::None);
        cell->setSeparatorVisible(false);
        auto background = std::make_shared<GreenButtonBackground>();
        background->setFrame(cell->contentView().bounds().insetBy(10, 3));
        background->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        // Index 0 puts the green shape behind the label, whose own background is made clear below
        // so that the green shows through.
        cell->contentView().insertSubview(background, 0);
        Label* label = cell->textLabel();
        label->setText(L("SAVE_SCREENSHOT"));
        label->setFont(Font::boldSystemFont(18));
        label->setTextColor(Color::whiteColor());
        label->setBackgroundColor(Color::clear());
        label->setTextAlignment(TextAlignment::Center);
        return cell;
    }
    auto cell = freshCell(TableViewCellStyle::Value1);
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    if (ip.section == kSwitchSection) {
        if (ip.row < 0 || ip.row > kGestureHintsRow) return cell;
        cell->textLabel()->setText(L(kSwitchTitles[ip.row]));
        // The switches belong to the screen and not to the cells, so their state survives a reload
        // that builds new cells.
        if (ip.row < kSwitchCount)
            cell->setAccessoryView(switches_[size_t(ip.row)]);
        else
            cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
        return cell;
    }
    if (ip.section == kSettingsSection) {
        // Offline no row is hidden, so the row number is already the id; online it has to be
        // translated.
        int id = isOnline_ ? settingsRowIdForDisplayedRow(ip.row) : (ip.row < kTotalSectionOneLabels ? ip.row : -1);
        // Only offline do these rows lead anywhere, so only there do they get an arrow and a
        // selection style.
        if (!isOnline_) {
            cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
            cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
        }
        cell->textLabel()->setText(settingsRowTitle(id));
        cell->detailTextLabel()->setText(settingsRowDetail(id));
    }
    return cell;
}

bool ServerViewAdvancedController::shouldHighlightRow(TableView&, const IndexPath& ip) {
    // Online just the screenshot and gesture hints rows react to a tap; the switches handle their
    // own touches.
    if (isOnline_) return ip.section == kScreenshotSection || (ip.section == kSwitchSection && ip.row == kGestureHintsRow);
    return ip.section == kSettingsSection;
}

void ServerViewAdvancedController::didSelectRow(TableView& table, const IndexPath& ip) {
    if (isOnline_) {
        table.deselectRow(ip, false);
        if (ip.section == kScreenshotSection)
            promptUploadScreenshot();
        else if (ip.section == kSwitchSection && ip.row == kGestureHintsRow)
            dismissOptionsAndShowGestureHints();
        return;
    }
    if (ip.section == kSettingsSection && si_) {
        // The displayed row serves as the id because this point is reached only offline. A missing
        // row's -1 cannot equal it, so a screen that does not suit the record is not opened.
        int id = ip.row;
        DetailScreenRef next;
        if (id == kEncodingsRow)
            next = sve_;
        else if (id == kQualityRow)
            next = svqc_;
        else if (id == kKeyboardMappingRow)
            next = svkmc_;
        else if (id == kRefreshRow)
            next = svrc_;
        if (next) pushDetailScreen(next);
    }
    table.scrollToRow(ip, TableViewScrollPosition::None, false);
}

std::string ServerViewAdvancedController::titleForFooter(TableView&, int section) {
    // The settings cannot be changed over a session, so the footer tells the user where to do it.
    if (isOnline_ && section == kSettingsSection)
        return L("TO_EDIT_THE_ABOVE_SETTINGS_TAP_THE_SERVERS_BLUE_ARROW_BUTTON_IN_THE_MAIN_SERVERS_LIST");
    return "";
}

}  // namespace ql
