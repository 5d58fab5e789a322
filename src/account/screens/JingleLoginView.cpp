/*
 * Draws the account's sign-in form, with its progress overlay, and the page that explains it.
 * updateSettings() copies the fields into the account manager, which does the signing in. The
 * manager's state comes back through the login notification, and updateUI() then shows or hides
 * the overlay, empties the password field or puts the cursor in the user name. The fields, switch
 * and button belong to the form while the table cells around them are built anew, so a reload
 * keeps what was typed.
 */
#include "account/screens/JingleLoginView.h"

#include <algorithm>

#include "catalogue/ServerManager.h"
#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "settings/ServerViewGenericDetailController.h"

namespace ql {

namespace {

constexpr double kRowHeight = 44;
constexpr double kSideInset = 15;
// The overlay's text and spinner sit this far above the middle of the form.
constexpr double kStatusRaise = 40;
constexpr double kStatusGap = 8;

bool isTablet() { return Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad; }

std::shared_ptr<Label> headingLabel(const std::string& text, const Font& font, const Color& color) {
    auto l = std::make_shared<Label>();
    l->setText(text);
    l->setFont(font);
    l->setTextColor(color);
    l->setTextAlignment(TextAlignment::Center);
    l->setNumberOfLines(2);
    l->setLineBreakMode(LineBreakMode::WordWrap);
    l->setBackgroundColor(Color::clear());
    return l;
}

}  // namespace

// ---------------------------------------------------------------- privacy page

namespace {

// The statement's table wraps the text anew whenever its width changes.
class StatementTable : public QLTableView {
public:
    StatementTable() : QLTableView(Rect{}, TableViewStyle::Plain) {}
    void layoutSubviews() override {
        // The stored width starts at -1, so the first layout loads the table. It is updated before
        // reloadData(), so a layout caused by the reload finds it equal and does not reload again.
        if (bounds().width() != laidOutWidth_) {
            laidOutWidth_ = bounds().width();
            reloadData();
        }
        QLTableView::layoutSubviews();
    }

private:
    double laidOutWidth_ = -1;
};

}  // namespace

JingleInfoView::JingleInfoView() { setTitle(L("WHY_GMAIL?")); }

// The table is made only in loadView(), so it is null if that never ran. It is shared and may
// outlive the page, hence the cleared plain pointers.
JingleInfoView::~JingleInfoView() {
    if (myTableView_) {
        myTableView_->setDelegate(nullptr);
        myTableView_->setDataSource(nullptr);
    }
}

void JingleInfoView::loadView() {
    myTableView_ = std::make_shared<StatementTable>();
    installScreenTable(*this, *myTableView_);
    myTableView_->setSeparatorStyle(TableViewSeparatorStyle::None);
    myTableView_->setBackgroundColor(Color::whiteColor());
    myTableView_->setDelegate(this);
    myTableView_->setDataSource(this);
}

TableViewCellRef JingleInfoView::cellForRow(TableView& table, const IndexPath& ip) {
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "JingleInfo");
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    cell->setFrame({0, 0, table.bounds().width(), heightForRow(table, ip)});
    auto text = std::make_shared<Label>();
    text->setText(L("GOOGLE_CONNECT_STATEMENT"));
    text->setFont(statementFont());
    text->setNumberOfLines(0);
    text->setLineBreakMode(LineBreakMode::WordWrap);
    text->setBackgroundColor(Color::clear());
    // The same width as in heightForRow(), so the text wraps here as it was measured there. A
    // table narrower than the two insets gives 0, not a negative width.
    double w = std::max(0.0, table.bounds().width() - 2 * kTextInset);
    text->setFrame({kTextInset, kTextInset, w, std::max(0.0, heightForRow(table, ip) - 2 * kTextInset)});
    text->setAutoresizingMask(kAutoresizingFlexibleWidth);
    cell->contentView().addSubview(text);
    return cell;
}

double JingleInfoView::heightForRow(TableView& table, const IndexPath&) {
    // The row is as high as the platform's page, or higher when the text needs it.
    double w = std::max(0.0, table.bounds().width() - 2 * kTextInset);
    auto lines = layoutTextLines(L("GOOGLE_CONNECT_STATEMENT"), statementFont(), w, 0, LineBreakMode::WordWrap);
    double needed = double(lines.size()) * textMeasurer().lineHeight(statementFont()) + 2 * kTextInset;
    // If the text with its insets comes to 400, the row is 400 high; if it comes to 200, the row
    // is 340, or 240 on a tablet.
    return std::max(isTablet() ? 240.0 : 340.0, needed);
}

// ---------------------------------------------------------------- sign-in form

namespace account {

// The parent is kept as a plain pointer and used again in showInfo(), so it must outlive the form.
// The account manager must be there already, as it is asked for its values right away.
JingleLoginView::JingleLoginView(ViewController& parent)
    : sm_(ServerManager::sharedManager()), jm_(ql::JingleServerManager::sharedJingleServerManager()), parent_(&parent) {
    // A parent whose view is not loaded yet is not asked for it; the screen's size, or 320 by 480
    // without a screen, serves until layoutSubviews() fits the form.
    Rect frame = parent.isViewLoaded() ? parent.view()->bounds()
                                       : (Screen::mainScreen() ? Screen::mainScreen()->bounds() : Rect{0, 0, 320, 480});
    setFrame({0, 0, frame.width(), frame.height()});
    setBackgroundColor(Color::whiteColor());
    setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);

    userName_ = ServerViewGenericDetailController::makeTextFieldWithIcon(Image::named("email-icon"));
    userName_->setKeyboardType(KeyboardType::EmailAddress);
    userName_->setReturnKeyType(ReturnKeyType::Next);
    std::string domain = jm_->defaultMailDomain();
    userName_->setPlaceholder("name@" + (domain.empty() ? std::string("example.com") : domain));
    userName_->setDelegate(this);
    userName_->setText(jm_->username());

    password_ = ServerViewGenericDetailController::makeTextFieldWithIcon(Image::named("lock-icon"));
    password_->setSecureTextEntry(true);
    password_->setReturnKeyType(ReturnKeyType::Go);
    password_->setPlaceholder(L("PASSWORD"));
    password_->setDelegate(this);
    password_->setText(jm_->password());

    save_ = std::make_shared<Switch>();
    save_->setOn(jm_->savePassword());
    save_->addTarget(kControlEventValueChanged, [this](Control&, unsigned) { updateSaveSwitchSettings(); });

    whyButton_ = Button::make(ButtonType::System);
    whyButton_->setTitle(L("WHY_DO_I_NEED_GMAIL?"));
    whyButton_->addTarget(kControlEventTouchUpInside, [this](Control&, unsigned) { showInfo(); });

    table_ = std::make_shared<QLTableView>(bounds(), TableViewStyle::Plain);
    table_->setBackgroundColor(Color::whiteColor());
    table_->setSeparatorStyle(TableViewSeparatorStyle::None);
    table_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    table_->setDelegate(this);
    table_->setDataSource(this);
    addSubview(table_);

    statusView_ = std::make_shared<View>(bounds());
    statusView_->setBackgroundColor(Color::whiteColor());
    statusView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    statusView_->setAlpha(0);
    indicator_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorStyle::Gray);
    indicator_->sizeToFit();
    statusLabel_ = std::make_shared<Label>();
    statusLabel_->setFont(Font::boldSystemFont(14));
    statusLabel_->setTextAlignment(TextAlignment::Center);
    statusLabel_->setNumberOfLines(0);
    statusLabel_->setLineBreakMode(LineBreakMode::WordWrap);
    statusLabel_->setBackgroundColor(Color::clear());
    statusView_->addSubview(indicator_);
    statusView_->addSubview(statusLabel_);
    addSubview(statusView_);

    // Added last, when the views that the handler touches exist.
    NotificationCenter::defaultCenter().addObserver(this, kJingleLoginStateChangeNotification,
                                                    [this](const Notification& n) { loginStateChange(n); });
}

// These objects are shared and could outlive the form; their delegates and targets hold its plain
// pointer.
JingleLoginView::~JingleLoginView() {
    NotificationCenter::defaultCenter().removeObserver(this);
    table_->setDelegate(nullptr);
    table_->setDataSource(nullptr);
    userName_->setDelegate(nullptr);
    password_->setDelegate(nullptr);
    save_->removeAllTargets();
    whyButton_->removeAllTargets();
}

// The fields are copied first, since the manager signs in with its own values. False means it
// turned the request down, for example over an empty password.
bool JingleLoginView::attemptStateChange() {
    updateSettings();
    return jm_->userRequestedStateChange();
}

void JingleLoginView::updateSettings() {
    jm_->setUsername(userName_->text());
    jm_->setPassword(password_->text());
    jm_->setSavePassword(save_->isOn());
    sm_.savePrefs();
}

void JingleLoginView::updateSaveSwitchSettings() {
    // The order matters: the manager takes the typed password before the field is emptied, so this
    // step does not wipe the manager's copy along with the form's.
    updateSettings();
    if (!save_->isOn()) password_->setText("");
}

void JingleLoginView::loginStateChange(const Notification&) {
    hideKeyboard();
    updateUI();
}

void JingleLoginView::updateUI() {
    if (!passwordAsked_) {
        // The saved password comes from the keychain on its own thread; the form shows it
        // once it is there, unless something was typed meanwhile.
        passwordAsked_ = true;
        // A weak pointer, because the form may be gone when the password arrives. It needs the
        // form to be owned by a shared_ptr, as makeJingleLoginView() sees to.
        std::weak_ptr<Responder> self = weak_from_this();
        sm_.whenAccountPasswordReadable([self] {
            auto form = std::dynamic_pointer_cast<JingleLoginView>(self.lock());
            if (form && form->password_->text().empty() && form->save_->isOn())
                form->password_->setText(form->jm_->password());
        });
    }
    // A state not listed leaves the form as it is. At 0 the stored error decides whether the user
    // name gets the cursor; at 1 the password leaves the field unless it is to be saved.
    switch (jm_->loginState()) {
        case 0:
            hideStatusView();
            handleError(jm_->loginError());
            break;
        case 1:
            hideStatusView();
            if (!save_->isOn()) password_->setText("");
            break;
        // Also while a sign-in after a dropped connection is due (4).
        case 2:
        case 4: showStatusViewWithMessage(L("SIGNING_IN")); break;
        default: break;
    }
}

void JingleLoginView::handleError(int code) {
    bool focus = code == 13;
    if (code == 17) {
        // Refused at the provider's door: most likely an address the provider does not serve.
        std::string user = jm_->username();
        auto domains = jm_->mailDomains();
        bool provider = false;
        for (size_t i = 0; i < domains.size() && i < 2; ++i)
            if (user.find("@" + domains[i]) != std::string::npos) provider = true;
        focus = !provider;
    }
    if (focus) userName_->becomeFirstResponder();
}

void JingleLoginView::showStatusViewWithMessage(const std::string& text) {
    // The text is set before the layout, which measures it to centre spinner and text together.
    statusLabel_->setText(text);
    bringSubviewToFront(statusView_.get());
    layoutStatusView();
    indicator_->startAnimating();
    // Shown already (another announcement of the same state): only the text changes.
    if (statusShown_) return;
    statusShown_ = true;
    statusView_->setAlpha(0);
    View::animate(0.2, [this] { statusView_->setAlpha(1); });
}

void JingleLoginView::hideStatusView() {
    indicator_->stopAnimating();
    statusLabel_->setText("");
    if (!statusShown_) {
        statusView_->setAlpha(0);
        return;
    }
    statusShown_ = false;
    View::animate(0.35, [this] { statusView_->setAlpha(0); });
}

void JingleLoginView::hideKeyboard() {
    if (userName_->isFirstResponder()) userName_->resignFirstResponder();
    if (password_->isFirstResponder()) password_->resignFirstResponder();
}

bool JingleLoginView::smallScreen() const {
    Rect s = Screen::mainScreen() ? Screen::mainScreen()->bounds() : bounds();
    // Takes the smaller of the screen and the form, so a form squeezed into part of a tall screen
    // also gets the compact sizes. A form not laid out yet, of height 0, counts by the screen
    // alone.
    return std::min(s.height(), bounds().height() > 0 ? bounds().height() : s.height()) < kSmallScreenHeight;
}

Rect JingleLoginView::columnIn(double width) const {
    // The column is as wide as the form up to kColumnWidth, then centred: half of what is left
    // over lies on each side. The height stays 0, as callers use only the horizontal values.
    double w = std::min(width, kColumnWidth);
    return {std::max(0.0, (width - w) / 2), 0, w, 0};
}

void JingleLoginView::layoutSubviews() {
    // The form covers its parent's view (the tab's list) whole.
    if (superview()) {
        Rect b = superview()->bounds();
        if (frame() != Rect{0, 0, b.width(), b.height()}) setFrame({0, 0, b.width(), b.height()});
    }
    table_->setFrame(bounds());
    statusView_->setFrame(bounds());
    double width = table_->bounds().width();
    bool small = smallScreen();
    // Reloads only on a change, as each reload builds the cells anew. The new values are stored
    // first, so a nested layout does not reload again.
    if (width > 0 && (width != laidOutWidth_ || small != laidOutSmall_)) {
        // The fields' column and the headings follow the width and the screen's size.
        laidOutWidth_ = width;
        laidOutSmall_ = small;
        table_->reloadData();
    }
    layoutStatusView();
}

void JingleLoginView::layoutStatusView() {
    // The spinner just left of the text, both above the middle.
    Rect b = statusView_->bounds();
    Size ind = indicator_->sizeThatFits({});
    // In a form 320 by 480 with a spinner 20 wide, the text may take 320 - 40 - 20 - 8 = 252. A
    // text 100 wide makes 128 in all, so the spinner starts at 160 - 64 = 96 and the text at 124,
    // both centred on the height 240 - 40 = 200.
    double maxText = std::max(0.0, b.width() - 40 - ind.width - kStatusGap);
    Size t = statusLabel_->text().empty() ? Size{0, 0} : statusLabel_->sizeThatFits({maxText, b.height()});
    t.width = std::min(t.width, maxText);
    double total = ind.width + (t.width > 0 ? kStatusGap + t.width : 0);
    double x = b.midX() - total / 2, y = b.midY() - kStatusRaise;
    indicator_->setFrame({x, y - ind.height / 2, ind.width, ind.height});
    statusLabel_->setFrame({x + ind.width + kStatusGap, y - t.height / 2, t.width, t.height});
}

void JingleLoginView::showInfo() {
    hideKeyboard();
    if (auto nav = parent_->navigationController()) nav->pushViewController(std::make_shared<JingleInfoView>(), true);
}

// ---- table

int JingleLoginView::numberOfRows(TableView&, int section) {
    // Section 0 is only a header with the logo; section 2 has the button in its header and one
    // blank row below it.
    switch (section) {
        case 1: return 4;  // the fourth, of no height, closes the switch row with a line
        case 2: return 1;
        default: return 0;
    }
}

TableViewCellRef JingleLoginView::cellForRow(TableView& table, const IndexPath& ip) {
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "JingleLogin");
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    double width = table.bounds().width();
    cell->setFrame({0, 0, width, heightForRow(table, ip)});
    Rect col = columnIn(width);
    if (ip.section == 1 && ip.row < 2) {
        auto& field = ip.row == 0 ? userName_ : password_;
        // In a column 300 wide the field is 300 - 30 - 8 = 262 wide; 30 high and starting at 7, it
        // sits in the middle of the 44 high row.
        field->setFrame({col.x() + kSideInset, 7, std::max(0.0, col.width() - 2 * kSideInset - 8), 30});
        field->setAutoresizingMask(kAutoresizingNone);
        cell->contentView().addSubview(field);
    } else if (ip.section == 1 && ip.row == 2) {
        Size sw = save_->sizeThatFits({});
        // Laid out from the right: the switch ends one inset before the column's edge, and the
        // label gets the room up to one inset before the switch.
        double swX = col.maxX() - kSideInset - sw.width;
        save_->setFrame({swX, (kRowHeight - sw.height) / 2, sw.width, sw.height});
        auto label = std::make_shared<Label>();
        label->setText(L("SAVE_PASSWORD"));
        label->setFont(Font::systemFont(17));
        label->setAdjustsFontSizeToFitWidth(true);
        label->setMinimumScaleFactor(0.6);
        label->setBackgroundColor(Color::clear());
        label->setFrame({col.x() + kSideInset, 0, std::max(0.0, swX - col.x() - 2 * kSideInset), kRowHeight});
        cell->contentView().addSubview(label);
        cell->contentView().addSubview(save_);
    }
    cell->setSeparatorVisible(false);
    // The line starts at the fields' left edge and runs to the column's right edge, in the lowest
    // half unit of the row.
    if (ip.section == 1 && ip.row < 3) {
        // The rows' lines run across the column only.
        auto line = std::make_shared<View>(Rect{col.x() + kSideInset, kRowHeight - 0.5, col.width() - kSideInset, 0.5});
        line->setBackgroundColor(Color::separator());
        line->setUserInteractionEnabled(false);
        cell->addSubview(line);
    }
    return cell;
}

double JingleLoginView::heightForRow(TableView&, const IndexPath& ip) {
    return ip.section == 1 && ip.row == 3 ? 0 : kRowHeight;
}

double JingleLoginView::heightForHeader(TableView&, int section) {
    bool small = smallScreen();
    switch (section) {
        case 0: return small ? 78 : 116;
        case 1: return small ? 52 : 64;
        case 2: return kRowHeight;
        default: return 0;
    }
}

double JingleLoginView::heightForFooter(TableView&, int section) {
    if (section == 1) return smallScreen() ? 48 : 56;
    return 0;
}

ViewRef JingleLoginView::viewForHeader(TableView& table, int section) {
    double w = table.bounds().width();
    double h = heightForHeader(table, section);
    Rect col = columnIn(w);
    bool small = smallScreen();
    auto holder = std::make_shared<View>(Rect{0, 0, w, h});
    holder->setBackgroundColor(Color::whiteColor());
    if (section == 0) {
        auto logo = std::make_shared<ImageView>(Image::named("quenlo_logo.png"));
        double side = small ? 56 : 80;
        logo->setContentMode(ContentMode::ScaleAspectFit);
        // The logo stands on the header's bottom margin: 116 - 80 - 16 = 20 from the top, or 78 -
        // 56 - 8 = 14 on a small screen.
        logo->setFrame({(w - side) / 2, h - side - (small ? 8 : 16), side, side});
        holder->addSubview(logo);
    } else if (section == 1) {
        auto label = headingLabel(L("AUTO_CONNECT_WITH_YOUR_GMAIL_OR_GOOGLE_APPS_EMAIL_ACCOUNT"),
                                  Font::boldSystemFont(small ? 15 : 17), Color::black());
        label->setFrame({col.x() + kSideInset, 4, std::max(0.0, col.width() - 2 * kSideInset), h - 8});
        holder->addSubview(label);
    } else if (section == 2) {
        Size fit = whyButton_->sizeThatFits({});
        // Ten units of room on each side of the title, unless that would be wider than the column
        // less its insets.
        double bw = std::min(col.width() - 2 * kSideInset, fit.width + 20);
        whyButton_->setFrame({(w - bw) / 2, 0, bw, h});
        holder->addSubview(whyButton_);
    }
    return holder;
}

ViewRef JingleLoginView::viewForFooter(TableView& table, int section) {
    if (section != 1) return nullptr;
    double w = table.bounds().width();
    double h = heightForFooter(table, section);
    Rect col = columnIn(w);
    auto holder = std::make_shared<View>(Rect{0, 0, w, h});
    holder->setBackgroundColor(Color::whiteColor());
    auto label = headingLabel(L("YOUR_COMPUTER_MUST_BE_RUNNING_QUENLO_CONNECT_WITH_THE_SAME_GMAIL_ACCOUNT"),
                              Font::systemFont(smallScreen() ? 13 : 14), Color::gray());
    label->setFrame({col.x() + kSideInset, 4, std::max(0.0, col.width() - 2 * kSideInset), h - 8});
    holder->addSubview(label);
    return holder;
}

// ---- text fields

void JingleLoginView::textFieldDidEndEditing(TextField& f) {
    if (&f == userName_.get()) {
        std::string user = trimWhitespace(f.text());
        // A bare name is an address at the provider's main mail domain.
        std::string domain = jm_->defaultMailDomain();
        if (!user.empty() && user.find('@') == std::string::npos && !domain.empty()) user += "@" + domain;
        if (user != f.text()) f.setText(user);
    }
    // Runs for either field, and after the address is completed, so the manager gets the full
    // address.
    updateSettings();
}

bool JingleLoginView::textFieldShouldReturn(TextField& f) {
    f.resignFirstResponder();
    // Return in the user name moves on to the password; Return in the password signs in, but only
    // with both fields filled, so it does not bring up the alert about missing entries.
    if (&f == userName_.get()) {
        password_->becomeFirstResponder();
    } else if (&f == password_.get() && !userName_->text().empty() && !password_->text().empty()) {
        attemptStateChange();
    }
    return false;
}

}  // namespace account

std::shared_ptr<ql::JingleLoginView> makeJingleLoginView(ViewController& parent) {
    return std::make_shared<account::JingleLoginView>(parent);
}

// Has to run before a sign-in form is asked for: the account manager makes the form through a
// factory and returns null without one.
void registerAccountScreens() { ql::JingleServerManager::registerLoginViewFactory(makeJingleLoginView); }

}  // namespace ql
