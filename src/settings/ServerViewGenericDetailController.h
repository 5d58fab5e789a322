// The base of every settings screen of one server: the record it edits, its table, the
// Connect button, loading the fields from the record and writing them back, saving a
// record the catalogue holds, and connecting (or leading the user to what is missing).
//
// A screen holds its record by shared ownership: a record the catalogue drops while the
// screen is open stays alive under it. Subclasses keep one integer per row or section
// that depends on the record (its index in the current layout, or -1 when absent) and
// recompute them whenever the record may have changed.
#pragma once

#include <memory>
#include <string>

#include "catalogue/ServerInfo.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/UI.h"
#include "settings/QLTableView.h"

namespace ql {

class ServerViewGenericDetailController : public ViewController,
                                          public TableViewDataSource,
                                          public TableViewDelegate,
                                          public TextFieldDelegate {
public:
    ServerViewGenericDetailController();
    ~ServerViewGenericDetailController() override;

    // Text fields laid out in the right part of a table row; the caller sets the delegate
    // and the placeholder and adds the field to a cell.
    static std::shared_ptr<TextField> makeTextField();
    static std::shared_ptr<TextField> makeTextFieldWithIcon(ImageRef image);
    static std::shared_ptr<TextField> makeTextFieldWithLongLabel();

    // The reuse identifier of the screen's cells, fixed per class.
    virtual std::string getUniqueID() const { return "SVGenericDetailID"; }

    // Gives the screen its record and loads from it.
    virtual void setServer(const ServerInfoRef& server);
    const ServerInfoRef& server() const { return si_; }

    void loadView() override;
    // While the page is shown, until a connection starts from it, the catalogue's notices
    // (ServerManager::holdNotices) wait.
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    // Every orientation on a tablet; portrait only on a phone.
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;

    // Copies the record into the fields (subclasses first, then this: reloads the table).
    virtual void updateViewFromServer();
    // Copies the fields into the record (subclasses first, then this: saves the record
    // when the catalogue holds it). Also done when the application is about to end while
    // the screen is shown, as when it is left.
    virtual void updateServerFromView();
    // Whether a connection can start from this screen; NO while an input is missing.
    virtual bool canConnect() { return true; }
    // The Connect button and the Go key: the missing field gets the focus, or the
    // record is written back and the session starts.
    virtual void connect();

    // Pushes a screen on this screen's navigation controller, animated.
    void pushViewControllerAnimated(const ViewControllerRef& vc);
    // Makes the screen edit this screen's record and pushes it.
    void pushDetailScreen(const std::shared_ptr<ServerViewGenericDetailController>& screen);

    QLTableView* myTableView() const { return myTableView_.get(); }
    // Whether the catalogue holds this very record (a record that merely shares a saved
    // one's name is not known).
    bool isKnown() const;

    // ---- table ----
    int numberOfSections(TableView&) override { return 1; }
    int numberOfRows(TableView&, int) override { return 1; }
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    void didSelectRow(TableView&, const IndexPath&) override;
    bool canEditRow(TableView&, const IndexPath&) override { return false; }

    // ---- text fields ----
    bool textFieldShouldReturn(TextField& field) override;

protected:
    // A cell of this screen's reuse identifier: dequeued, or made in `style`.
    TableViewCellRef dequeueCell(TableViewCellStyle style);
    // A cell made afresh (not dequeued) in `style` with this screen's reuse identifier.
    TableViewCellRef freshCell(TableViewCellStyle style);
    // Puts a field made by the factories into a cell's content, laid out for the table's
    // width (the tablet column only where the table is wide enough for it).
    void addFieldToCell(TableViewCell& cell, const std::shared_ptr<TextField>& field);
    // A footer label: grey, centred, word-wrapped on `background`, sized to its text within
    // the table's width (less `inset` on each side) and `maxHeight`.
    std::shared_ptr<View> footerLabel(const std::string& text, double fontSize, int maxLines, double maxHeight,
                                      const Color& background, double inset = 0);
    // Ends editing of whatever field of this screen has the keyboard.
    void endEditing();
    // Runs fn on a later turn of the main loop while the screen still exists.
    void performLater(std::function<void(ServerViewGenericDetailController&)> fn, double delay = 0);
    // The table's row or section flashes: selected at once, deselected with animation.
    void flashRow(const IndexPath& ip);

    ServerInfoRef si_;
    std::shared_ptr<QLTableView> myTableView_;

private:
    void holdNotices(bool hold);

    NotificationCenter::ObserverId terminateObserver_ = 0;
    bool holdsNotices_ = false;
};

using DetailScreenRef = std::shared_ptr<ServerViewGenericDetailController>;

// An address and port as one text: "host:port", "[v6]:port" for an IPv6 address.
std::string addressWithPort(const std::string& address, int port);

// The text of a field trimmed of white space and line ends at both ends, put back.
std::string trimFieldText(TextField& field);

}  // namespace ql
