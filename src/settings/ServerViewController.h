// The server page: the first settings screen of one computer. It says whether the computer
// can be reached and offers to connect, to wake it or explains why it is offline; it lists
// the name, protocol, address, security, computer type or RDP settings, leads to the
// options, and deletes the computer (or, for one the catalogue does not hold yet, saves
// it). A discovered computer is probed for its VNC server's kind when its page opens.
#pragma once

#include "platform/RunLoop.h"
#include "settings/DetailScreenHooks.h"
#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewController : public ServerViewGenericDetailController, public AlertViewDelegate {
public:
    // The hosted provider's domain, shown as the address of its computers.
    static constexpr const char* kHostedProviderDomain = "desktop.everdesk.app";

    ServerViewController();
    ~ServerViewController() override;

    std::string getUniqueID() const override { return "SVControllerDetailID"; }
    void initSectionIDs();
    void updateViewFromServer() override;
    void updateServerFromView() override;
    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void connect() override;

    // ---- table ----
    int numberOfSections(TableView&) override { return kUITotalSections; }
    int numberOfRows(TableView&, int section) override;
    double heightForHeader(TableView&, int) override { return 28; }
    std::string titleForHeader(TableView&, int section) override;
    ViewRef viewForFooter(TableView&, int section) override;
    double heightForFooter(TableView&, int section) override;
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    bool shouldHighlightRow(TableView&, const IndexPath& ip) override;
    // The keyboard also rests on the rows drawn as buttons (connect or wake, save or delete).
    bool rowTakesKeyboardFocus(TableView& t, const IndexPath& ip) override;
    void didSelectRow(TableView& table, const IndexPath& ip) override;

    // ---- text fields ----
    bool textFieldShouldBeginEditing(TextField& field) override;
    void textFieldDidEndEditing(TextField& field) override;

    // ---- status, saving and deleting ----
    void refreshStatusSection();
    void confirmDeleteServer();
    void alertViewWillDismiss(AlertView& sheet, int buttonIndex) override;
    void deleteServer();
    void saveNewServer();
    // A blank name field takes the record's visible address.
    void saveName();
    // The catalogue keeps one manual computer per name, so a computer being added under a
    // saved one's name (its own, or for a blank one its address) would not be kept. Then
    // an alert names the saved computer and says what to do, and the answer is true.
    // The save row asks this; connecting is not saving, and never does.
    bool tellNameTaken();
    static bool stringIsEmpty(const std::string& text);

    // ---- probe ----
    void probeDidComplete(ServerProbe& probe);
    bool isProbing() const { return vncProbe_ != nullptr; }

    // What the status row says (empty for none) and the security row's detail.
    std::string statusTitle() const;
    std::string securityDetail() const;
    // The name shown for the record: the provider's friendly name for its computers.
    std::string displayName() const;

    TextField& nameTextField() { return *nameTextField_; }
    ActivityIndicatorView* wakeSpinner() const { return wakeSpinner_.get(); }

    // Section identifiers and count; row identifiers of the name section and its count
    // (-1 when absent).
    int kUIStatusSection = -1, kUINameSection = 0, kUIAdvancedSection = 1, kUIDeleteSection = 2, kUITotalSections = 3;
    int kNameRow = 0, kProtocolRow = 1, kAddressRow = 2, kPasswordRow = 3, kMacModeRow = 4, kRdpPreferencesRow = -1,
        kTotalRowLabels = 5;

private:
    enum class Status { None, Wake, Connect, Offline };
    Status status() const;
    void startProbeIfDue();
    void releaseProbe();
    void serverStatusChanged(const ServerInfoRef& server);
    void showOfflineHelp();
    // A saved manual computer renamed in the name field to another saved one's name keeps
    // its name: the field shows it again, an alert says why, and the answer is true.
    bool refuseTakenRename();
    TableViewCellRef buttonCell(const std::string& title, const Color& fill, const Color& text);

    std::shared_ptr<TextField> nameTextField_;
    TextField* lastEditingField_ = nullptr;
    std::unique_ptr<ServerProbe> vncProbe_;
    TimerRef probeTimer_;
    bool probeStarted_ = false;
    std::shared_ptr<ActivityIndicatorView> wakeSpinner_;
};

}  // namespace ql
