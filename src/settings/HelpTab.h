// The Help tab (the fifth tab of the root tab bar): the setup guides, the gesture hints,
// mail to the maker's support (with the application log) and feedback addresses, a
// recommendation mail, and links to the product's review page and the maker's pages; an
// about box in its navigation bar. Other screens route help here: the empty-list help of a
// server tab switches to this tab and asks it for the setup guides or a web help page. On
// the first visit of a run with an empty catalogue it opens the setup guides by itself.
#pragma once

#include <memory>
#include <string>

#include "platform/NotificationCenter.h"
#include "platform/ui/UI.h"
#include "settings/QLTableView.h"

namespace ql {

class HelpSetupMenu;

// A label that draws its text inside four insets.
class WPLabel : public Label {
public:
    using Label::Label;
    double topInset = 0, leftInset = 0, bottomInset = 0, rightInset = 0;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
};

class HelpTab : public ViewController, public TableViewDataSource, public TableViewDelegate, public AlertViewDelegate {
public:
    enum MailType { kSupportMail = 0, kFeatureRequestMail = 1, kRecommendationMail = 2 };

    HelpTab();
    ~HelpTab() override;

    // Pushes the setup guide menu.
    void showHelp(bool animated);
    // Opens a section of the web help.
    void webViewHelpForSection(const std::string& section);
    void handleMailRequestOfType(int type);
    void about();
    void launchWebsite();
    void serverSaved(const Notification& n);

    const std::shared_ptr<HelpSetupMenu>& helpSetupMenu() const { return helpSetupMenu_; }
    QLTableView* tableView() const { return myTableView_.get(); }
    // The about box while it is shown.
    const std::shared_ptr<AlertView>& aboutAlert() const { return aboutAlert_; }
    // "%@ v%@" with the display name and the version.
    static std::string aboutTitle();
    // "Device: ...\nOS: ...\nVersion: ..." of the support and feature mails.
    static std::string deviceBlock();

    void loadView() override;
    void viewWillAppear(bool animated) override;

    // ---- table ----
    int numberOfSections(TableView&) override { return 3; }
    int numberOfRows(TableView&, int section) override { return section == 2 ? 4 : 2; }
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    std::string titleForHeader(TableView&, int section) override;
    double heightForHeader(TableView&, int) override { return 28; }
    double heightForFooter(TableView&, int section) override { return section == 2 ? 1 : 14; }
    ViewRef viewForFooter(TableView&, int section) override;
    void didSelectRow(TableView&, const IndexPath&) override;
    bool canEditRow(TableView&, const IndexPath&) override { return false; }

    void alertViewClickedButton(AlertView& alert, int buttonIndex) override;

private:
    std::shared_ptr<HelpSetupMenu> helpSetupMenu_;
    std::shared_ptr<QLTableView> myTableView_;
    std::shared_ptr<AlertView> aboutAlert_;
    bool hasAppeared_ = false;
};

}  // namespace ql
