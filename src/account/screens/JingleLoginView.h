// The account tab's sign-in form: the e-mail address, the password and the save-password
// switch in a table under the logo, the link to the page that says why the account is
// needed, and a status overlay while signing in. What the user types goes into the account
// manager and the stored options at once; the tab's button (or Return in the password
// field) asks the account manager to sign in or out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "catalogue/AccountServices.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/UI.h"
#include "settings/QLTableView.h"

namespace ql {

class ServerManager;

// The privacy page: why the application needs the account, and what it does with it.
class JingleInfoView : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    JingleInfoView();
    ~JingleInfoView() override;

    QLTableView* tableView() const { return myTableView_.get(); }

    void loadView() override;

    int numberOfRows(TableView&, int) override { return 1; }
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    double heightForRow(TableView&, const IndexPath&) override;
    double heightForHeader(TableView&, int) override { return 10; }
    bool shouldHighlightRow(TableView&, const IndexPath&) override { return false; }
    bool canEditRow(TableView&, const IndexPath&) override { return false; }

    // The statement's font and the room around it in its row.
    static Font statementFont() { return Font::systemFont(14); }
    static constexpr double kTextInset = 15;

private:
    std::shared_ptr<QLTableView> myTableView_;
};

namespace account {

class JingleLoginView final : public ql::JingleLoginView,
                              public TableViewDataSource,
                              public TableViewDelegate,
                              public TextFieldDelegate {
public:
    // Builds the form for the controller that shows it and fills it from the account
    // manager.
    explicit JingleLoginView(ViewController& parent);
    ~JingleLoginView() override;

    bool attemptStateChange() override;
    void updateUI() override;

    // Copies the fields into the account manager and saves the options (the password goes
    // to the keychain only while the switch is on).
    void updateSettings();
    // The switch's action.
    void updateSaveSwitchSettings();
    void loginStateChange(const Notification& n);
    void handleError(int code);
    void showStatusViewWithMessage(const std::string& text);
    void hideStatusView();
    void hideKeyboard();

    void layoutSubviews() override;

    TextField* userNameField() const { return userName_.get(); }
    TextField* passwordField() const { return password_.get(); }
    Switch* saveSwitch() const { return save_.get(); }
    QLTableView* tableView() const { return table_.get(); }
    View* statusView() const { return statusView_.get(); }
    Label* statusLabel() const { return statusLabel_.get(); }
    ActivityIndicatorView* activityIndicator() const { return indicator_.get(); }
    Button* whyButton() const { return whyButton_.get(); }
    // The overlay counts as shown from the moment it starts fading in until it starts
    // fading out.
    bool isStatusViewShown() const { return statusShown_; }

    // ---- table ----
    int numberOfSections(TableView&) override { return 3; }
    int numberOfRows(TableView&, int section) override;
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    double heightForRow(TableView&, const IndexPath&) override;
    double heightForHeader(TableView&, int section) override;
    double heightForFooter(TableView&, int section) override;
    ViewRef viewForHeader(TableView&, int section) override;
    ViewRef viewForFooter(TableView&, int section) override;
    bool shouldHighlightRow(TableView&, const IndexPath&) override { return false; }
    void didSelectRow(TableView& t, const IndexPath& ip) override { t.deselectRow(ip, false); }
    bool canEditRow(TableView&, const IndexPath&) override { return false; }

    // ---- text fields ----
    void textFieldDidEndEditing(TextField& f) override;
    bool textFieldShouldReturn(TextField& f) override;

    // A window this low counts as a small screen: lower logo and headings, smaller type.
    static constexpr double kSmallScreenHeight = 500;
    // Widest the fields' column grows on a wide window.
    static constexpr double kColumnWidth = 540;

private:
    bool smallScreen() const;
    Rect columnIn(double width) const;
    void layoutStatusView();
    void showInfo();

    ServerManager& sm_;
    std::shared_ptr<ql::JingleServerManager> jm_;
    ViewController* parent_;
    std::shared_ptr<QLTableView> table_;
    std::shared_ptr<TextField> userName_, password_;
    std::shared_ptr<Switch> save_;
    std::shared_ptr<Button> whyButton_;
    std::shared_ptr<View> statusView_;
    std::shared_ptr<ActivityIndicatorView> indicator_;
    std::shared_ptr<Label> statusLabel_;
    bool statusShown_ = false;
    bool passwordAsked_ = false;
    double laidOutWidth_ = -1;
    bool laidOutSmall_ = false;
};

}  // namespace account

// The account tab's sign-in form for `parent`.
std::shared_ptr<ql::JingleLoginView> makeJingleLoginView(ViewController& parent);
// Makes the form the account manager's sign-in form; called once at start-up.
void registerAccountScreens();

}  // namespace ql
