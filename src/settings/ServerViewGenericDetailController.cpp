/*
 * Provides the common behaviour of the computer settings screens: the table, the Connect button,
 * field layout, and the passage of data between a record and its controls. Appearing holds the
 * catalogue's notices and fills the view; disappearing writes the view back and then lets the
 * notices go. Derived screens extend updateViewFromServer and updateServerFromView and call these
 * versions last, to reload the table or save the record. A pushed detail screen works on the same
 * shared record, so its edits are seen by the screen below.
 */
#include "settings/ServerViewGenericDetailController.h"

#include <algorithm>

#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "session/ConnectionManager.h"
#include "settings/DetailScreenHooks.h"

namespace ql {

namespace {

// Shared by all detail screens; an empty connectToServer hook leaves connecting to the
// ConnectionManager.
DetailScreenHooks gHooks;

bool isTablet() { return Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad; }

// A text field of a table row: where it starts on a phone and on a tablet, and how much
// room it leaves at the right on a phone.
class RowTextField : public TextField {
public:
    // The right margin is worked out for a 320 wide phone row: x 120 and width 180 leave 20.
    // addFieldToCell keeps that margin at other widths.
    RowTextField(double phoneX, double tabletX, double phoneWidth)
        : TextField(Rect{phoneX, 7, phoneWidth, 30}), phoneX(phoneX), tabletX(tabletX), rightMargin(320 - phoneX - phoneWidth) {}
    const double phoneX, tabletX, rightMargin;
};

// Below this table width the tablet column would leave the field too little room.
constexpr double kTabletLayoutMinWidth = 600;

std::shared_ptr<TextField> makeField(double phoneX, double tabletX, double phoneWidth) {
    auto f = std::make_shared<RowTextField>(phoneX, tabletX, phoneWidth);
    f->setAutoresizingMask(kAutoresizingFlexibleWidth);
    f->setTextColor(Color::darkGray());
    f->setBackgroundColor(Color::clear());
    f->setFont(Font::systemFont(18));
    f->setAutocorrectionType(TextAutocorrection::No);
    f->setAutocapitalizationType(TextAutocapitalization::None);
    f->setReturnKeyType(ReturnKeyType::Done);
    f->setAdjustsFontSizeToFitWidth(true);
    return f;
}

}  // namespace

void setDetailScreenHooks(DetailScreenHooks hooks) { gHooks = std::move(hooks); }
const DetailScreenHooks& detailScreenHooks() { return gHooks; }

// A colon marks an IPv6 address, which needs brackets to set its own colons apart from the port:
// "::1" with 5900 gives "[::1]:5900", while "host" gives "host:5900". The address must therefore
// come without brackets or a port.
std::string addressWithPort(const std::string& address, int port) {
    bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The field is set again only if trimming changed something, and the trimmed text is returned
// either way.
std::string trimFieldText(TextField& field) {
    std::string t = trimWhitespace(field.text());
    if (t != field.text()) field.setText(t);
    return t;
}

ServerViewGenericDetailController::ServerViewGenericDetailController() {
    setHidesBottomBarWhenPushed(true);
    // The window closing takes the screen away as leaving it does: the screen on show writes
    // its fields back (the one being edited has ended its editing by then).
    terminateObserver_ = NotificationCenter::defaultCenter().addObserver(
        kApplicationWillTerminateNotification, [this](const Notification&) {
            // Screens lower in the stack wrote their fields back when they disappeared, so just
            // the one on show has to.
            if (appearState() == Appearing || appearState() == Appeared) updateServerFromView();
        });
}

// A screen destroyed without disappearing may still hold the notices. The observer captures this,
// and the table keeps plain links to it, so both are undone here.
ServerViewGenericDetailController::~ServerViewGenericDetailController() {
    holdNotices(false);
    NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
    if (myTableView_) {
        myTableView_->setDelegate(nullptr);
        myTableView_->setDataSource(nullptr);
    }
}

std::shared_ptr<TextField> ServerViewGenericDetailController::makeTextField() { return makeField(120, 296, 180); }

std::shared_ptr<TextField> ServerViewGenericDetailController::makeTextFieldWithLongLabel() {
    return makeField(155, 296, 145);
}

std::shared_ptr<TextField> ServerViewGenericDetailController::makeTextFieldWithIcon(ImageRef image) {
    auto f = makeField(17, 193, 280);
    f->setContentVerticalAlignment(ControlContentVerticalAlignment::Center);
    if (image) f->setLeftView(std::make_shared<ImageView>(std::move(image)));
    f->setLeftViewMode(TextFieldViewMode::Always);
    return f;
}

// May be called before the view is loaded: the base update skips a table that does not exist yet.
void ServerViewGenericDetailController::setServer(const ServerInfoRef& server) {
    si_ = server;
    updateViewFromServer();
}

// Compares identity, not content: a separate record for the same computer does not count as known,
// so updateServerFromView will not save it.
bool ServerViewGenericDetailController::isKnown() const {
    return si_ && ServerManager::sharedManager().knowsAboutServer(*si_) == si_;
}

void ServerViewGenericDetailController::loadView() {
    setEdgesForExtendedLayout(0);
    // Falls back step by step: the navigation view's size if it is loaded, else the screen's, else
    // 320 by 480.
    Rect frame = Screen::mainScreen() ? Screen::mainScreen()->bounds() : Rect{0, 0, 320, 480};
    if (auto nav = navigationController(); nav && nav->isViewLoaded()) frame = nav->view()->bounds();
    auto root = std::make_shared<View>(frame);
    root->setBackgroundColor(Color::whiteColor());
    root->setAutoresizesSubviews(true);
    root->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);

    // An account computer that is offline gets no Connect button. The choice is made here, when
    // the view is built, so the record should be set before loading.
    if (!(si_ && si_->serverType() == 2 && !si_->isOnline())) {
        // The button may outlive the screen, so it holds a weak reference and does nothing once
        // the screen is gone.
        std::weak_ptr<Responder> weak = weak_from_this();
        navigationItem().setRightBarButtonItem(
            std::make_shared<BarButtonItem>(L("CONNECT"), BarButtonItemStyle::Plain, [weak](BarButtonItem&) {
                if (auto self = std::dynamic_pointer_cast<ServerViewGenericDetailController>(weak.lock())) self->connect();
            }));
    }

    myTableView_ = std::make_shared<QLTableView>(Rect{0, 0, frame.width(), frame.height()}, TableViewStyle::Grouped);
    myTableView_->setTableFooterView(std::make_shared<View>(Rect{}));
    myTableView_->setDelegate(this);
    myTableView_->setDataSource(this);
    myTableView_->setBackgroundView(nullptr);
    myTableView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    // Scrolling starts off; a screen with a long list turns it on after calling this loadView.
    myTableView_->setScrollEnabled(false);
    root->addSubview(myTableView_);
    setView(root);
}

void ServerViewGenericDetailController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    holdNotices(true);
    updateViewFromServer();
}

void ServerViewGenericDetailController::viewWillDisappear(bool animated) {
    ViewController::viewWillDisappear(animated);
    // The write comes before the release, so a save made on leaving still happens while notices
    // are held.
    updateServerFromView();
    holdNotices(false);
}

// Leaving, connecting and destruction may each release, so the flag pairs every hold with one
// release. After a connect, for example, the later disappearance releases nothing more.
void ServerViewGenericDetailController::holdNotices(bool hold) {
    if (hold == holdsNotices_) return;
    holdsNotices_ = hold;
    if (hold) ServerManager::sharedManager().holdNotices();
    else ServerManager::sharedManager().releaseNotices();
}

bool ServerViewGenericDetailController::shouldAutorotateToInterfaceOrientation(int orientation) {
    return isTablet() || orientation == int(InterfaceOrientation::Portrait);
}

void ServerViewGenericDetailController::updateViewFromServer() {
    if (myTableView_) myTableView_->reloadData();
}

// An unknown computer keeps its edits in memory and is not saved, so filling in a page does not by
// itself add it to the catalogue.
void ServerViewGenericDetailController::updateServerFromView() {
    if (si_ && isKnown()) si_->save();
}

void ServerViewGenericDetailController::connect() {
    if (!canConnect()) {
        // A refused connect runs the appearance step again so that the screen can put the focus on
        // the field still to be filled in.
        viewDidAppear(false);
        return;
    }
    // Stores the fields first, so the connection uses what is on the screen even if an edit has
    // not ended.
    updateServerFromView();
    if (!si_) return;
    // The local reference keeps the record alive through the call, even if the screen lets go of
    // it meanwhile.
    ServerInfoRef s = si_;
    if (gHooks.connectToServer)
        gHooks.connectToServer(s);
    else
        ConnectionManager::sharedManager().connectToServer(s);
    // What the page was filled in for is under way: a notice no longer comes in its way.
    holdNotices(false);
}

void ServerViewGenericDetailController::pushViewControllerAnimated(const ViewControllerRef& vc) {
    if (auto nav = navigationController()) nav->pushViewController(vc, true);
}

void ServerViewGenericDetailController::pushDetailScreen(const DetailScreenRef& screen) {
    if (!screen) return;
    // The record is set before the push, so that it is there when loadView decides on the Connect
    // button.
    screen->setServer(si_);
    pushViewControllerAnimated(screen);
}

// A reused cell keeps the style it was created with; the style asked for applies just to a new
// one.
TableViewCellRef ServerViewGenericDetailController::dequeueCell(TableViewCellStyle style) {
    if (myTableView_)
        if (auto c = myTableView_->dequeueReusableCell(getUniqueID())) return c;
    return freshCell(style);
}

// Rows that carry a switch, slider or field use a new cell, so no control from another row is left
// in it.
TableViewCellRef ServerViewGenericDetailController::freshCell(TableViewCellStyle style) {
    return std::make_shared<TableViewCell>(style, getUniqueID());
}

TableViewCellRef ServerViewGenericDetailController::cellForRow(TableView&, const IndexPath&) {
    auto cell = dequeueCell(TableViewCellStyle::Default);
    cell->textLabel()->setText("Generic");
    return cell;
}

void ServerViewGenericDetailController::didSelectRow(TableView& table, const IndexPath& ip) {
    table.selectRow(ip, true);
}

bool ServerViewGenericDetailController::textFieldShouldReturn(TextField& field) {
    // Return goes on to the screen's next field; in its last field, and in one whose key is
    // Go, it ends editing (the focus stays there), and Go connects.
    if (field.returnKeyType() != ReturnKeyType::Go && KeyboardFocus::shared().focusNextTextField(field)) return false;
    // Editing ends before connect runs, so the screen's end-of-editing handler can tidy and store
    // the text first.
    field.resignFirstResponder();
    if (field.returnKeyType() == ReturnKeyType::Go) connect();
    return false;
}

// Returns a holder of the asked height and background even for empty text, so the footer keeps its
// space.
std::shared_ptr<View> ServerViewGenericDetailController::footerLabel(const std::string& text, double fontSize,
                                                                     int maxLines, double maxHeight,
                                                                     const Color& background, double inset) {
    double width = myTableView_ ? myTableView_->bounds().width() : 320.0;
    auto holder = std::make_shared<View>(Rect{0, 0, width, maxHeight});
    holder->setBackgroundColor(background);
    holder->setAutoresizingMask(kAutoresizingFlexibleWidth);
    if (text.empty()) return holder;
    auto label = std::make_shared<Label>();
    label->setText(text);
    label->setFont(Font::systemFont(fontSize));
    label->setTextColor(Color::gray());
    label->setTextAlignment(TextAlignment::Center);
    label->setLineBreakMode(LineBreakMode::WordWrap);
    label->setNumberOfLines(maxLines);
    label->setBackgroundColor(Color::clear());
    // With a table 320 wide and an inset of 10 the label gets 280, starting at x 20. Text that
    // needs more than maxHeight is cut to it.
    double avail = std::max(0.0, width - 2 * inset - 20);
    Size fit = label->sizeThatFits({avail, maxHeight});
    double h = std::min(maxHeight, fit.height);
    label->setFrame({inset + 10, 4, avail, h});
    label->setAutoresizingMask(kAutoresizingFlexibleWidth);
    holder->addSubview(label);
    return holder;
}

void ServerViewGenericDetailController::addFieldToCell(TableViewCell& cell, const std::shared_ptr<TextField>& field) {
    double width = myTableView_ ? myTableView_->bounds().width() : cell.bounds().width();
    Rect cf = cell.frame();
    // The cell is widened to the table first, because the field's width is taken from the content
    // view.
    cell.setFrame({cf.x(), cf.y(), width, cf.height()});
    Rect content = cell.contentView().bounds();
    // For a 320 wide content view a standard phone field gets 320 - 120 - 20 = 180; at 768 on a
    // tablet it gets 768 - 296 - 20 = 452. A narrow tablet table uses the phone column, and a
    // field of another type keeps its frame.
    if (auto* row = dynamic_cast<RowTextField*>(field.get())) {
        bool tablet = isTablet() && width >= kTabletLayoutMinWidth;
        double x = tablet ? row->tabletX : row->phoneX;
        field->setFrame({x, 7, std::max(0.0, content.width() - x - row->rightMargin), 30});
    }
    cell.contentView().addSubview(field);
}

void ServerViewGenericDetailController::endEditing() {
    Responder* r = Application::shared().firstResponder();
    auto* field = dynamic_cast<TextField*>(r);
    // A field that belongs to another delegate keeps the focus.
    if (field && field->delegate() == this) field->resignFirstResponder();
}

// Needs the screen to be owned by a shared pointer. Only a weak reference waits in the run loop,
// so a pending call neither keeps the screen alive nor runs after it is gone.
void ServerViewGenericDetailController::performLater(std::function<void(ServerViewGenericDetailController&)> fn,
                                                     double delay) {
    std::weak_ptr<Responder> weak = weak_from_this();
    RunLoop::main().perform(
        [weak, fn = std::move(fn)] {
            if (auto self = std::dynamic_pointer_cast<ServerViewGenericDetailController>(weak.lock())) fn(*self);
        },
        delay);
}

void ServerViewGenericDetailController::flashRow(const IndexPath& ip) {
    if (!myTableView_) return;
    // Selected at once and deselected with animation, so the highlight fades and the row does not
    // stay selected.
    myTableView_->selectRow(ip, false);
    myTableView_->deselectRow(ip, true);
}

}  // namespace ql
