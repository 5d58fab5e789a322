/*
 * Builds a two-column table of gesture names and their effects from a property list in the user's
 * language. The constructor reads the rows, and loadView then creates the table, whose size and
 * cell callbacks draw on that stored list. Row height and cell content share the same column split
 * and fonts, so measuring and drawing must be changed together. Over a live session the screen
 * gets a Done button, and leaving it clears the session's flag for showing help.
 */
#include "settings/HelpControls.h"

#include <algorithm>
#include <cmath>

#include "platform/Locale.h"
#include "platform/Strings.h"
#include "platform/SysLog.h"
#include "session/ConnectionController.h"
#include "session/ConnectionManager.h"
#include "settings/HelpContent.h"

namespace ql {

namespace {

constexpr double kFontSize = 12;
constexpr double kMargin = 15, kGap = 10, kPad = 8;

struct Columns {
    double titleX, titleWidth, detailX, detailWidth;
};

// Splits the table width into a 40 percent title column and a detail column that takes the rest.
// At width 320 the inner room is 280: the title gets 112 from x 15, the detail 168 from x 137,
// ending at 305, one margin before the edge. The floor of 100 on the inner room keeps both widths
// positive in a very narrow table.
Columns columnsFor(double width) {
    double inner = std::max(100.0, width - 2 * kMargin - kGap);
    double title = std::floor(inner * 0.4);
    return {kMargin, title, kMargin + title + kGap, inner - title};
}

// Height of a text wrapped to the given width in the regular font. An empty text still counts as
// one line, so a row without a value does not collapse.
double linesHeight(const std::string& text, double width) {
    Font f = Font::systemFont(kFontSize);
    auto lines = layoutTextLines(text, f, width, 0, LineBreakMode::WordWrap);
    return double(std::max<size_t>(1, lines.size())) * textMeasurer().lineHeight(f);
}

}  // namespace

HelpControls::HelpControls() : HelpControls(preferredLanguages().front(), helpResourceDir()) {}

HelpControls::HelpControls(std::string language, std::string dir) : language_(std::move(language)) {
    setTitle(L("GESTURE_HINTS"));
    loadRows(dir);
}

HelpControls::~HelpControls() {
    // The table is shared and may outlive this controller, so it must not keep pointers back to
    // it. It is null when the view was never loaded.
    if (myTableView_) {
        myTableView_->setDelegate(nullptr);
        myTableView_->setDataSource(nullptr);
    }
}

void HelpControls::loadRows(const std::string& dir) {
    auto content = loadHelpResource(kContentFile, language_, "Loading %@ failed, loading english plist array as fallback", dir);
    if (content && !content->isArray())
        sysLog(LogLevel::Error, "The gesture hints are not a list of gestures; they show nothing");
    // Entries that are not dictionaries are dropped here, so cellForRow and heightForRow can look
    // up "name" and "value" without checking. When no file could be read the list stays empty and
    // the table has no rows.
    if (content && content->isArray())
        for (const auto& row : content->array())
            if (row.isDict()) controlsInfo_.push_back(row);
}

void HelpControls::loadView() {
    myTableView_ = makeScreenTable(*this, TableViewStyle::Grouped);
    myTableView_->setAllowsSelection(false);
    // This is the least height of a row, not a fixed one: heightForRow enlarges it for long texts.
    // The comparison is exact, so a code such as "en-GB" takes the height for other languages.
    cellHeight_ = language_ == "en" ? myTableView_->rowHeight() : kOtherLanguageRowHeight;
    myTableView_->reloadData();  // the rows' heights follow cellHeight_
    if (auto nav = navigationController()) nav->navigationBar().setBarStyle(BarStyle::Black);
}

void HelpControls::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    // Repeated at each appearance because the navigation bar is shared, and the Help tab puts it
    // back to the default style when it shows.
    if (auto nav = navigationController()) nav->navigationBar().setBarStyle(BarStyle::Black);
    auto cc = ConnectionManager::sharedManager().connectionController();
    // Done is offered only over a connected session. The test for an existing item keeps a later
    // appearance from replacing the button.
    if (cc && cc->connected() && !navigationItem().rightBarButtonItem()) {
        // The button belongs to this controller's own navigation item; a strong capture would make
        // the two keep each other alive.
        std::weak_ptr<Responder> weak = weak_from_this();
        navigationItem().setRightBarButtonItem(std::make_shared<BarButtonItem>(BarButtonSystemItem::Done, [weak](BarButtonItem&) {
            if (auto self = std::dynamic_pointer_cast<HelpControls>(weak.lock())) self->done();
        }));
    }
}

void HelpControls::viewDidDisappear(bool animated) {
    ViewController::viewDidDisappear(animated);
    if (auto cc = ConnectionManager::sharedManager().connectionController()) cc->setIsShowingHelpView(false);
}

void HelpControls::done() {
    // A delegate that does not answer Done keeps the default, which does nothing.
    if (delegate_) delegate_->doneWasClickedOnHelpControls();
    dismissViewController(true);
}

TableViewCellRef HelpControls::cellForRow(TableView& table, const IndexPath& ip) {
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "HelpControls");
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    const Value& row = controlsInfo_[size_t(ip.row)];
    Columns c = columnsFor(table.bounds().width());
    // Both labels are as high as the whole row, so this must be the same figure the table gets
    // from heightForRow.
    double h = heightForRow(table, ip);
    auto make = [&](const std::string& text, double x, double w, const Color& colour) {
        auto label = std::make_shared<Label>(Rect{x, 0, w, h});
        label->setFont(Font::systemFont(kFontSize));
        label->setTextColor(colour);
        label->setNumberOfLines(0);
        label->setLineBreakMode(LineBreakMode::WordWrap);
        label->setAdjustsFontSizeToFitWidth(false);
        label->setBackgroundColor(Color::clear());
        label->setText(text);
        cell->contentView().addSubview(label);
        return label;
    };
    auto title = make(row["name"].asString(), c.titleX, c.titleWidth, Color::black());
    // Replaces the regular font set by the helper. heightForRow measures the name in bold too,
    // since bold text is wider and can wrap into more lines.
    title->setFont(Font::boldSystemFont(kFontSize));
    make(row["value"].asString(), c.detailX, c.detailWidth, Color::darkGray());
    return cell;
}

double HelpControls::heightForRow(TableView& table, const IndexPath& ip) {
    const Value& row = controlsInfo_[size_t(ip.row)];
    Columns c = columnsFor(table.bounds().width());
    Font bold = Font::boldSystemFont(kFontSize);
    auto titleLines = layoutTextLines(row["name"].asString(), bold, c.titleWidth, 0, LineBreakMode::WordWrap);
    double title = double(std::max<size_t>(1, titleLines.size())) * textMeasurer().lineHeight(bold);
    // The taller column decides, plus 8 points above and below. With a line height of 15, a
    // one-line name beside a three-line value needs 45 + 16 = 61, which exceeds a 55 point row.
    double need = std::ceil(std::max(title, linesHeight(row["value"].asString(), c.detailWidth))) + 2 * kPad;
    // Texts longer than the row take the room they need.
    return std::max(cellHeight_, need);
}

}  // namespace ql
