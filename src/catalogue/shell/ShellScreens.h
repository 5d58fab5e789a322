// The screens the shell takes from the settings and help subsystem (SettingsServices), and
// the plain stand-ins it uses for whatever that subsystem has not registered: a settings
// and a help tab that say they are not there yet, an empty-list help view, and a small
// detail screen (name, address, port, password; save, connect, delete).
#pragma once

#include <memory>
#include <string>

#include "catalogue/SettingsServices.h"
#include "platform/ui/UI.h"

namespace ql {

// Each asks the registered services first, then falls back to the stand-in.
std::shared_ptr<ViewController> makeServerPage(ServerSettingsPage page, const ServerInfoRef& server);
std::shared_ptr<ViewController> makeSettingsTab();
std::shared_ptr<ViewController> makeHelpTab();
std::shared_ptr<NoServerHelpView> makeNoServerHelpView(const Rect& frame, int noServerHelpType);

// The stand-in detail screen. It edits the record it is given.
class ServerDetailStandIn : public ViewController,
                            public TableViewDataSource,
                            public TableViewDelegate,
                            public TextFieldDelegate {
public:
    enum Row { kName, kAddress, kPort, kPassword, kFieldCount };
    explicit ServerDetailStandIn(ServerInfoRef server);
    ~ServerDetailStandIn() override;
    const ServerInfoRef& server() const { return server_; }

    void loadView() override;
    void viewWillAppear(bool animated) override;

    // What its buttons do.
    void save();
    void connect();
    void deleteServer();
    // The field of a row (after the view is loaded).
    TextField* field(Row row) const { return fields_[row].get(); }
    // The rows of the action section, in order.
    std::vector<std::string> actionTitles() const;

    int numberOfSections(TableView&) override { return 2; }
    int numberOfRows(TableView& t, int section) override;
    TableViewCellRef cellForRow(TableView& t, const IndexPath& ip) override;
    std::string titleForFooter(TableView& t, int section) override;
    void didSelectRow(TableView& t, const IndexPath& ip) override;
    bool textFieldShouldReturn(TextField& f) override;

private:
    bool isKnown() const;
    // Writes the fields into the record; false (with the field marked) when one is invalid.
    bool applyFields();
    void leave();

    ServerInfoRef server_;
    std::shared_ptr<TableView> table_;
    std::shared_ptr<TextField> fields_[kFieldCount];
    std::string problem_;
};

}  // namespace ql
