// How typed characters become keys on a computer: for a VNC login to a server that takes
// keysyms, one of the fixed keyboard mappings (the record's keyboardMappingType); for the
// Mac login and for RDP, the keyboard layout the remote computer uses (the record's
// macScancodeKeyboardMappingID, "" for automatic). The list is chosen from the record each
// time it is asked, and a tap saves at once.
#pragma once

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class LanguageManager;

class ServerViewKeyboardMappingController : public ServerViewGenericDetailController {
public:
    // The layouts come from the shared language manager, or from `languages` (tests).
    explicit ServerViewKeyboardMappingController(const LanguageManager* languages = nullptr);

    static constexpr int kMappingCount = 22;
    std::string getUniqueID() const override { return "SVKeyboardMapping"; }
    // Whether the record takes the fixed mappings (else the layouts).
    bool showsMappingTypes() const;
    std::string footerText() const;

    void loadView() override;
    int numberOfRows(TableView&, int) override;
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    void didSelectRow(TableView& table, const IndexPath& ip) override;
    ViewRef viewForFooter(TableView&, int section) override;
    double heightForFooter(TableView&, int) override { return 44; }
    std::string titleForFooter(TableView&, int) override { return ""; }

private:
    const LanguageManager& languages() const;
    const LanguageManager* languages_;
};

}  // namespace ql
