/*
 * Supplies the settings, help and server screens, asking the registered hook first and building a
 * plain local screen when the hook is unset or returns null. The local detail screen edits the
 * shared server record through four text fields that live as long as the screen, not as long as
 * the table cells showing them. Values go from the record to the fields on each appearance, and
 * back only through applyFields(), which both saving and connecting must pass. A rejected value
 * keeps the screen open and shows its reason in the table's footer.
 */
#include "catalogue/shell/ShellScreens.h"

#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "session/ConnectionManager.h"

namespace ql {

namespace {

// Text made only of whitespace becomes empty. For " 5900 " the first and last kept positions are 1
// and 4, so substr(1, 4) gives "5900".
std::string trimWhitespace(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A tab whose screens are not part of this build yet: its title, its icon and one line
// saying so.
class PlaceholderTab : public ViewController {
public:
    PlaceholderTab(const std::string& titleKey, const std::string& image, const std::string& textKey)
        : textKey_(textKey) {
        setTitle(L(titleKey));
        setTabBarItem(std::make_shared<TabBarItem>(L(titleKey), Image::named(image)));
        setEdgesForExtendedLayout(0);
    }
    void loadView() override {
        Rect frame = Screen::mainScreen() ? Screen::mainScreen()->bounds() : Rect{0, 0, 320, 480};
        auto root = std::make_shared<View>(frame);
        root->setBackgroundColor(Color::groupBackground());
        root->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        auto label = std::make_shared<Label>(Rect{20, 40, frame.width() - 40, 120});
        label->setAutoresizingMask(kAutoresizingFlexibleWidth);
        label->setNumberOfLines(0);
        label->setTextAlignment(TextAlignment::Center);
        label->setTextColor(Color::darkGray());
        label->setText(L(textKey_));
        root->addSubview(label);
        setView(root);
    }

private:
    std::string textKey_;
};

// A centred text on white that says why the list is empty.
class NoServerHelpStandIn : public NoServerHelpView {
public:
    NoServerHelpStandIn(const Rect& frame, int type) : NoServerHelpView(frame), type_(type) {
        setBackgroundColor(Color::whiteColor());
        label_ = std::make_shared<Label>();
        label_->setNumberOfLines(0);
        label_->setTextAlignment(TextAlignment::Center);
        label_->setTextColor(Color::darkGray());
        addSubview(label_);
        update();
    }
    void hasHadServers(bool hidden) override {
        hidden_ = hidden;
        update();
    }
    void layoutSubviews() override {
        Rect b = bounds();
        // The label is created without a frame and gets its size here. In a 320 by 480 view it is
        // 280 wide and 160 high; at a height of 150 it shrinks to 90, and the outer max keeps tiny
        // views from giving a negative size.
        label_->setFrame({20, 30, std::max(0.0, b.width() - 40), std::max(0.0, std::min(160.0, b.height() - 60))});
    }

private:
    void update() {
        // Types other than 1 and 2 get the manual-list text. The hidden flag outranks the type,
        // since the list then has records and only the filter leaves it empty.
        const char* key = type_ == 1 ? "NO_ACCOUNT_SERVERS_HELP" : type_ == 2 ? "NO_BONJOUR_SERVERS_HELP" : "NO_MANUAL_SERVERS_HELP";
        label_->setText(hidden_ ? L("NO_ONLINE_SERVERS_HELP") : L(key));
    }
    int type_;
    bool hidden_ = false;
    std::shared_ptr<Label> label_;
};

}  // namespace

std::shared_ptr<ViewController> makeServerPage(ServerSettingsPage page, const ServerInfoRef& server) {
    if (!server) return nullptr;
    if (const auto& f = settingsServices().serverPage)
        if (auto vc = f(page, server)) return vc;
    return std::make_shared<ServerDetailStandIn>(server);
}

std::shared_ptr<ViewController> makeSettingsTab() {
    if (const auto& f = settingsServices().settingsTab)
        if (auto vc = f()) return vc;
    return std::make_shared<PlaceholderTab>("SETTINGS", "settings_icon.png", "SETTINGS_NOT_AVAILABLE");
}

std::shared_ptr<ViewController> makeHelpTab() {
    if (const auto& f = settingsServices().helpTab)
        if (auto vc = f()) return vc;
    return std::make_shared<PlaceholderTab>("HELP", "help_icon.png", "HELP_NOT_AVAILABLE");
}

std::shared_ptr<NoServerHelpView> makeNoServerHelpView(const Rect& frame, int noServerHelpType) {
    if (const auto& f = settingsServices().noServerHelpView)
        if (auto v = f(frame, noServerHelpType)) return v;
    return std::make_shared<NoServerHelpStandIn>(frame, noServerHelpType);
}

// ---------------------------------------------------------------- the stand-in detail screen

ServerDetailStandIn::ServerDetailStandIn(ServerInfoRef server) : server_(std::move(server)) {
    // Reads server_, not the parameter, which the initialiser has already moved from.
    setTitle(server_->name().empty() ? L("NEW_SERVER") : server_->name());
    setEdgesForExtendedLayout(0);
    navigationItem().setRightBarButtonItem(
        std::make_shared<BarButtonItem>(L("SAVE"), BarButtonItemStyle::Done, [this](BarButtonItem&) { save(); }));
}

// The table and fields are shared objects that may outlive this controller while pointing back at
// it, so those links are cut here. The null checks cover a controller whose loadView() never ran.
ServerDetailStandIn::~ServerDetailStandIn() {
    if (table_) {
        table_->setDataSource(nullptr);
        table_->setDelegate(nullptr);
    }
    for (auto& f : fields_)
        if (f) f->setDelegate(nullptr);
}

bool ServerDetailStandIn::isKnown() const { return ServerManager::sharedManager().knowsAboutServer(*server_) != nullptr; }

void ServerDetailStandIn::loadView() {
    Rect frame = Screen::mainScreen() ? Screen::mainScreen()->bounds() : Rect{0, 0, 320, 480};
    table_ = std::make_shared<TableView>(frame, TableViewStyle::Grouped);
    table_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    // The order must match the field indexes, because the same index picks the placeholder, the
    // text field and the row label in cellForRow().
    static const char* placeholders[kFieldCount] = {"NAME", "ADDRESS", "PORT", "PASSWORD"};
    for (int i = 0; i < kFieldCount; ++i) {
        // On a 320-wide screen the field starts at 130 and is 170 wide, leaving a margin of 20;
        // screens narrower than 210 get the minimum of 60.
        auto f = std::make_shared<TextField>(Rect{130, 7, std::max(60.0, frame.width() - 150), 30});
        f->setAutoresizingMask(kAutoresizingFlexibleWidth);
        f->setPlaceholder(L(std::string(placeholders[i]) + "_PLACEHOLDER"));
        f->setDelegate(this);
        f->setReturnKeyType(ReturnKeyType::Done);
        f->setAutocapitalizationType(TextAutocapitalization::None);
        f->setAutocorrectionType(TextAutocorrection::No);
        fields_[i] = f;
    }
    fields_[kAddress]->setKeyboardType(KeyboardType::URL);
    fields_[kPort]->setKeyboardType(KeyboardType::NumberPad);
    fields_[kPassword]->setSecureTextEntry(true);
    setView(table_);
    // Connected only after the fields exist, because cellForRow() dereferences them as soon as the
    // table asks for rows.
    table_->setDataSource(this);
    table_->setDelegate(this);
}

// Each appearance refills the fields from the record, so typed text that was not applied is
// replaced, and an earlier problem message is cleared.
void ServerDetailStandIn::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    fields_[kName]->setText(server_->name());
    fields_[kAddress]->setText(server_->address());
    fields_[kPort]->setText(std::to_string(server_->port()));
    fields_[kPassword]->setText(server_->password());
    problem_.clear();
    table_->reloadData();
}

// Rebuilt on each call because the manager's knowledge of the record can change. Connect is always
// row 0; Delete is row 1 only for a known record, so the section has one or two rows.
std::vector<std::string> ServerDetailStandIn::actionTitles() const {
    std::vector<std::string> out{L("CONNECT")};
    if (isKnown()) out.push_back(L("DELETE"));
    return out;
}

int ServerDetailStandIn::numberOfRows(TableView&, int section) {
    return section == 0 ? int(kFieldCount) : int(actionTitles().size());
}

TableViewCellRef ServerDetailStandIn::cellForRow(TableView& t, const IndexPath& ip) {
    if (ip.section == 0) {
        static const char* labels[kFieldCount] = {"NAME", "ADDRESS", "PORT", "PASSWORD"};
        // Each row has its own reuse identifier, "field0" to "field3", so a recycled cell comes
        // back to the row whose text field it already holds.
        std::string id = "field" + std::to_string(ip.row);
        auto cell = t.dequeueReusableCell(id);
        if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, id);
        cell->setSelectionStyle(TableViewCellSelectionStyle::None);
        cell->textLabel()->setText(L(labels[ip.row]));
        auto& f = fields_[ip.row];
        // A field moves only when it sits in another cell or in none; one already in place is not
        // detached.
        if (f->superview() != &cell->contentView()) {
            f->removeFromSuperview();
            cell->contentView().addSubview(f);
        }
        return cell;
    }
    auto cell = t.dequeueReusableCell("action");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "action");
    auto titles = actionTitles();
    std::string title = ip.row < int(titles.size()) ? titles[size_t(ip.row)] : "";
    cell->textLabel()->setText(title);
    cell->textLabel()->setTextAlignment(TextAlignment::Center);
    // Both action rows share one identifier, so the colour is set every time; otherwise a reused
    // Delete cell could leave Connect red.
    cell->textLabel()->setTextColor(title == L("DELETE") ? Color::red() : Color::tint());
    return cell;
}

std::string ServerDetailStandIn::titleForFooter(TableView&, int section) { return section == 0 ? problem_ : ""; }

void ServerDetailStandIn::didSelectRow(TableView& t, const IndexPath& ip) {
    t.deselectRow(ip, true);
    if (ip.section != 1) {
        if (ip.row >= 0 && ip.row < kFieldCount) fields_[ip.row]->becomeFirstResponder();
        return;
    }
    auto titles = actionTitles();
    // The titles were just rebuilt, so a tap on a Delete row that no longer applies is out of
    // range and does nothing.
    if (ip.row < 0 || ip.row >= int(titles.size())) return;
    if (titles[size_t(ip.row)] == L("CONNECT")) connect();
    else deleteServer();
}

bool ServerDetailStandIn::textFieldShouldReturn(TextField& f) {
    f.resignFirstResponder();
    return false;
}

// Checks everything before writing anything, so a rejected form leaves the record untouched. A
// missing address is reported ahead of a bad port.
bool ServerDetailStandIn::applyFields() {
    std::string address = trimWhitespace(fields_[kAddress]->text());
    std::string portText = trimWhitespace(fields_[kPort]->text());
    int64_t port = 0;
    // An empty port is accepted and leaves the record's port as it was. Otherwise the number must
    // print back as exactly the typed text: "5900" passes, while "080" and "5900x" fail although
    // they begin with digits.
    bool portOk = portText.empty() || (leadingInteger(portText, port) && port >= 1 && port <= 65535 &&
                                       std::to_string(port) == portText);
    problem_.clear();
    if (address.empty()) problem_ = L("ENTER_AN_ADDRESS");
    else if (!portOk) problem_ = L("PORT_OUT_OF_RANGE");
    if (!problem_.empty()) {
        table_->reloadData();
        return false;
    }
    server_->setName(trimWhitespace(fields_[kName]->text()));
    server_->setAddress(address);
    if (!portText.empty()) server_->setPort(int(port));
    // The password is not trimmed, unlike the other fields, because spaces may belong to it. The
    // setter is called only when the text differs from the stored one.
    std::string password = fields_[kPassword]->text();
    if (password != server_->password()) server_->setPassword(password);
    // The user has seen the password field: an empty one means the computer asks for none.
    server_->setHasSeenPasswordPage(true);
    return true;
}

// Ends editing before the pop. Without a navigation controller the screen stays where it is.
void ServerDetailStandIn::leave() {
    for (auto& f : fields_)
        if (f->isFirstResponder()) f->resignFirstResponder();
    if (auto nav = navigationController()) nav->popViewController(true);
}

void ServerDetailStandIn::save() {
    if (!applyFields()) return;
    server_->save();
    leave();
}

void ServerDetailStandIn::connect() {
    if (!applyFields()) return;
    // The local copy keeps the record alive after leave(), which may release this controller. The
    // queued call captures only that copy, never this, so it does not depend on the screen still
    // existing.
    ServerInfoRef s = server_;
    leave();
    RunLoop::main().perform([s] { ConnectionManager::sharedManager().connectToServer(s); });
}

// Skips applyFields(), so a record can be deleted even while the form holds invalid text.
void ServerDetailStandIn::deleteServer() {
    ServerManager::sharedManager().deleteServer(server_, false);
    leave();
}

}  // namespace ql
