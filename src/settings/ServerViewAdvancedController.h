// The session options of one computer, in two modes fixed when the screen is made:
//
//  - offline ("Options", pushed from the server page): the connection-time settings
//    (colours, refresh rate, keyboard, encodings), each on its own screen, and the input
//    and display switches;
//  - online (presented by the session toolbar over a running session, editing the
//    session's own record): the switches act on the session at once, the connection-time
//    settings are shown read-only, a row leads to the gesture hints, and while the account
//    is signed in a button mails a screenshot of the remote screen to its user.
#pragma once

#include <array>

#include "catalogue/QLApi.h"
#include "catalogue/SettingsServices.h"
#include "settings/ChoiceListScreens.h"
#include "settings/DetailScreenHooks.h"
#include "session/rfb/FrameBuffer.h"
#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewEncodings;
class ServerViewKeyboardMappingController;

class ServerViewAdvancedController : public ServerViewGenericDetailController,
                                     public AlertViewDelegate,
                                     public ScreenshotApiProtocol {
public:
    // The mode follows whether the current session is connected.
    ServerViewAdvancedController();
    explicit ServerViewAdvancedController(bool online);
    ~ServerViewAdvancedController() override;

    std::string getUniqueID() const override { return "SVAdvanced"; }
    bool isOnline() const { return isOnline_; }
    void setDelegate(ServerViewAdvancedControllerDelegate* d) { delegate_ = d; }
    ServerViewAdvancedControllerDelegate* delegate() const { return delegate_; }

    // Row ids of the settings section (-1 when absent) and its row count.
    void initRowIDs();
    int kEncodingsRow = 0, kQualityRow = 1, kKeyboardMappingRow = -1, kRefreshRow = 2, kTotalSectionOneLabels = 3;
    // Section ids (-1 when absent).
    int kScreenshotSection = -1, kSwitchSection = 1, kSettingsSection = 0, kTotalSections = 2;

    // The switch rows.
    enum SwitchRow { kRotationRow, kTouchScreenRow, kInvertMouseRow, kInvertScrollingRow, kControlsRow, kScreenViewRow,
                     kMomentumRow, kGestureHintsRow };
    static constexpr int kSwitchCount = 7;
    Switch& switchForRow(int row) const { return *switches_[size_t(row)]; }
    Switch& rotationSwitch() const { return switchForRow(kRotationRow); }
    Switch& touchScreenSwitch() const { return switchForRow(kTouchScreenRow); }
    Switch& invertMouseSwitch() const { return switchForRow(kInvertMouseRow); }
    Switch& invertScrollingSwitch() const { return switchForRow(kInvertScrollingRow); }
    Switch& controlsEnabledSwitch() const { return switchForRow(kControlsRow); }
    Switch& screenViewSwitch() const { return switchForRow(kScreenViewRow); }
    Switch& momentumSwitch() const { return switchForRow(kMomentumRow); }

    // The settings row shown at a row of the settings section (online the encodings row is
    // left out), -1 for none.
    int settingsRowIdForDisplayedRow(int row) const;
    std::string settingsRowTitle(int rowId) const;
    std::string settingsRowDetail(int rowId) const;

    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    void updateViewFromServer() override;
    void updateServerFromView() override;

    // The switches' couplings.
    void toggleControls();
    void toggleScreenView();
    void toggleTouchscreen();
    void updateInvertMouseSwitchWithAnimation(bool animated);

    // Closing over a session.
    void doneButtonClicked();
    void dismissOptionsAndShowGestureHints();

    // The screenshot.
    void promptUploadScreenshot();
    void alertViewWillDismiss(AlertView& sheet, int buttonIndex) override;
    void uploadScreenshot();
    // Uploads a picture of the session's screen (an empty one fails the upload).
    void uploadImage(const FrameBufferImage& image, double zoom, const Point& offset);
    void uploadedScreenshotWithId(const std::string& imageId) override;
    void screenshotUploadFailed() override;
    void showStatusViewWithMessage(const std::string& message);
    void hideStatusView();
    View* statusView() const { return signInStatusView_.get(); }
    Label* statusLabel() const { return signInStatusLabel_.get(); }
    bool isUploading() const { return screenshotApi_ != nullptr; }

    // The sub-screens (made once, reused for every push).
    ServerViewQualityController& qualityScreen() const { return *svqc_; }
    ServerViewRefreshController& refreshScreen() const { return *svrc_; }
    ServerViewEncodings& encodingsScreen() const { return *sve_; }
    ServerViewKeyboardMappingController& keyboardScreen() const { return *svkmc_; }

    // ---- table ----
    int numberOfSections(TableView&) override { return kTotalSections; }
    int numberOfRows(TableView&, int section) override;
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    bool shouldHighlightRow(TableView&, const IndexPath& ip) override;
    void didSelectRow(TableView& table, const IndexPath& ip) override;
    std::string titleForFooter(TableView&, int section) override;

private:
    void initSectionIDs();
    bool accountSignedIn() const;

    bool isOnline_ = false;
    ServerViewAdvancedControllerDelegate* delegate_ = nullptr;
    std::array<std::shared_ptr<Switch>, kSwitchCount> switches_;
    std::shared_ptr<ServerViewQualityController> svqc_;
    std::shared_ptr<ServerViewRefreshController> svrc_;
    std::shared_ptr<ServerViewEncodings> sve_;
    std::shared_ptr<ServerViewKeyboardMappingController> svkmc_;
    std::unique_ptr<ScreenshotApi> screenshotApi_;
    std::shared_ptr<ActionSheet> screenshotSheet_;
    std::shared_ptr<AlertView> resultAlert_;
    std::shared_ptr<View> signInStatusView_;
    std::shared_ptr<ActivityIndicatorView> activityView_;
    std::shared_ptr<Label> signInStatusLabel_;
};

}  // namespace ql
