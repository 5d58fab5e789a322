// The gesture hints: a table of the touch gestures of the remote screen, each row a
// gesture and what it does, read from the content file of the user's language. Pushed from
// the Help tab, or presented over a running session by the session's toolbar (then its
// delegate, told when the user closes it with Done).
#pragma once

#include <memory>
#include <string>

#include "catalogue/SettingsServices.h"
#include "platform/Value.h"
#include "platform/ui/UI.h"
#include "settings/QLTableView.h"

namespace ql {

class HelpControls : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    static constexpr const char* kContentFile = "ControlsContent.plist";
    static constexpr double kOtherLanguageRowHeight = 55;

    // Reads the rows of the user's first preferred language.
    HelpControls();
    // The rows of a language from a content folder (tests).
    HelpControls(std::string language, std::string dir);
    ~HelpControls() override;

    HelpControlsDelegate* delegate() const { return delegate_; }
    void setDelegate(HelpControlsDelegate* d) { delegate_ = d; }
    const Value::Array& controlsInfo() const { return controlsInfo_; }
    const std::string& language() const { return language_; }
    double cellHeight() const { return cellHeight_; }
    QLTableView* tableView() const { return myTableView_.get(); }
    // The Done button: tells the delegate, then closes the presentation.
    void done();

    void loadView() override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

    int numberOfRows(TableView&, int) override { return int(controlsInfo_.size()); }
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    double heightForRow(TableView&, const IndexPath&) override;
    bool shouldHighlightRow(TableView&, const IndexPath&) override { return false; }
    std::optional<IndexPath> willSelectRow(TableView&, const IndexPath&) override { return std::nullopt; }
    bool canEditRow(TableView&, const IndexPath&) override { return false; }

private:
    void loadRows(const std::string& dir);
    Value::Array controlsInfo_;
    HelpControlsDelegate* delegate_ = nullptr;
    std::string language_;
    double cellHeight_ = TableViewCell::kDefaultHeight;
    std::shared_ptr<QLTableView> myTableView_;
};

}  // namespace ql
