// Table views: sections of rows drawn by cells that a data source supplies and a delegate
// reacts to; reloads, row and section insertion and deletion, selection, swipe to delete.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"

namespace ql {

struct IndexPath {
    int section = 0, row = 0;
    auto operator<=>(const IndexPath&) const = default;
};

enum class TableViewCellStyle { Default = 0, Value1 = 1, Value2 = 2, Subtitle = 3 };
enum class TableViewCellAccessory { None = 0, DisclosureIndicator = 1, DetailDisclosureButton = 2, Checkmark = 3, DetailButton = 4 };
enum class TableViewCellSelectionStyle { None = 0, Blue = 1, Gray = 2, Default = 3 };
enum class TableViewCellEditingStyle { None = 0, Delete = 1, Insert = 2 };
enum class TableViewStyle { Plain = 0, Grouped = 1 };
enum class TableViewRowAnimation { Fade = 0, Right, Left, Top, Bottom, None, Middle, Automatic = 100 };
enum class TableViewScrollPosition { None = 0, Top = 1, Middle = 2, Bottom = 3 };
enum class TableViewSeparatorStyle { None = 0, SingleLine = 1 };

class TableView;

class TableViewCell : public View {
public:
    static constexpr double kDefaultHeight = 44;
    TableViewCell(TableViewCellStyle style = TableViewCellStyle::Default, const std::string& reuseIdentifier = "");
    TableViewCellStyle style() const { return style_; }
    const std::string& reuseIdentifier() const { return reuseId_; }
    View& contentView() { return *content_; }
    ViewRef contentViewRef() { return content_; }
    Label* textLabel() { return text_.get(); }
    // Null for the default style.
    Label* detailTextLabel() { return detail_.get(); }
    ImageView* imageView() { return image_.get(); }

    TableViewCellAccessory accessoryType() const { return accessory_; }
    void setAccessoryType(TableViewCellAccessory a);
    ViewRef accessoryView() const { return accessoryView_; }
    void setAccessoryView(ViewRef v);
    TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(TableViewCellSelectionStyle s) { selectionStyle_ = s; setNeedsDisplay(); }
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool s, bool animated = false);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool h, bool animated = false);
    virtual void prepareForReuse() {}
    // Swipe to delete: a button at the right end of the row.
    void showDeleteConfirmation(const std::string& title, std::function<void()> onTap);
    void hideDeleteConfirmation();
    bool isShowingDeleteConfirmation() const { return deleteButton_ != nullptr; }
    Button* deleteConfirmationButton() const { return deleteButton_.get(); }
    // The button of the detail accessories (null for the others).
    Button* accessoryButton() const { return accessoryButton_.get(); }
    // Shown behind the content while the row is selected or highlighted; deselecting with
    // animation fades it out (the row's flash).
    View& selectedBackgroundView() { return *selectedBackground_; }
    void setSeparatorVisible(bool v) { separator_ = v; setNeedsDisplay(); }
    void setSeparatorInsetLeft(double x) { separatorInset_ = x; setNeedsDisplay(); }
    TableView* tableView() const;

    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    friend class TableView;
    void applyHighlightToLabels(bool animated = false);
    TableViewCellStyle style_;
    ViewRef selectedBackground_, glyph_;
    std::string reuseId_;
    ViewRef content_;
    std::shared_ptr<Label> text_, detail_;
    std::shared_ptr<ImageView> image_;
    TableViewCellAccessory accessory_ = TableViewCellAccessory::None;
    ViewRef accessoryView_;
    std::shared_ptr<Button> accessoryButton_, deleteButton_;
    TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Blue;
    bool selected_ = false, highlighted_ = false, separator_ = true;
    double separatorInset_ = 15;
};
using TableViewCellRef = std::shared_ptr<TableViewCell>;

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSections(TableView&) { return 1; }
    virtual int numberOfRows(TableView&, int section) = 0;
    virtual TableViewCellRef cellForRow(TableView&, const IndexPath&) = 0;
    virtual std::string titleForHeader(TableView&, int section) { (void)section; return ""; }
    virtual std::string titleForFooter(TableView&, int section) { (void)section; return ""; }
    virtual bool canEditRow(TableView&, const IndexPath&) { return true; }
    // Rows offer swipe-to-delete only when the data source commits edits.
    virtual bool implementsCommitEditing() const { return false; }
    virtual void commitEditingStyle(TableView&, TableViewCellEditingStyle, const IndexPath&) {}
};

class TableViewDelegate : public ScrollViewDelegate {
public:
    // Negative heights mean "the table's own" (rowHeight, sectionHeaderHeight...).
    virtual double heightForRow(TableView&, const IndexPath&) { return -1; }
    virtual double heightForHeader(TableView&, int section) { (void)section; return -1; }
    virtual double heightForFooter(TableView&, int section) { (void)section; return -1; }
    virtual ViewRef viewForHeader(TableView&, int section) { (void)section; return nullptr; }
    virtual ViewRef viewForFooter(TableView&, int section) { (void)section; return nullptr; }
    virtual void willDisplayCell(TableView&, TableViewCell&, const IndexPath&) {}
    virtual bool shouldHighlightRow(TableView&, const IndexPath&) { return true; }
    // Whether the keyboard focus may rest on a row (Return and Space then tap it); by
    // default a row that highlights when touched and shows a selection.
    virtual bool rowTakesKeyboardFocus(TableView& t, const IndexPath& ip);
    // Returns the row to select instead, or nothing to select none.
    virtual std::optional<IndexPath> willSelectRow(TableView&, const IndexPath& ip) { return ip; }
    virtual void didSelectRow(TableView&, const IndexPath&) {}
    virtual void didDeselectRow(TableView&, const IndexPath&) {}
    virtual void accessoryButtonTapped(TableView&, const IndexPath&) {}
    // Without an answer here, editable rows of a committing data source offer Delete.
    virtual bool implementsEditingStyle() const { return false; }
    virtual TableViewCellEditingStyle editingStyleForRow(TableView&, const IndexPath&) { return TableViewCellEditingStyle::Delete; }
    virtual std::string titleForDeleteConfirmation(TableView&, const IndexPath&) { return ""; }
    virtual void willBeginEditingRow(TableView&, const IndexPath&) {}
    virtual void didEndEditingRow(TableView&, const IndexPath&) {}
};

class TableView : public ScrollView {
public:
    explicit TableView(const Rect& frame = {}, TableViewStyle style = TableViewStyle::Plain);
    TableViewStyle style() const { return style_; }
    void setDataSource(TableViewDataSource* ds) { dataSource_ = ds; reloadData(); }
    TableViewDataSource* dataSource() const { return dataSource_; }
    void setDelegate(TableViewDelegate* d) { delegate_ = d; ScrollView::setDelegate(d); setNeedsLayout(); }
    TableViewDelegate* delegate() const { return delegate_; }

    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double h) { rowHeight_ = h; reloadData(); }
    double sectionHeaderHeight() const { return headerHeight_; }
    void setSectionHeaderHeight(double h) { headerHeight_ = h; reloadData(); }
    double sectionFooterHeight() const { return footerHeight_; }
    void setSectionFooterHeight(double h) { footerHeight_ = h; reloadData(); }
    TableViewSeparatorStyle separatorStyle() const { return separatorStyle_; }
    void setSeparatorStyle(TableViewSeparatorStyle s) { separatorStyle_ = s; setNeedsLayout(); }
    ViewRef tableHeaderView() const { return headerView_; }
    void setTableHeaderView(ViewRef v);
    ViewRef tableFooterView() const { return footerView_; }
    void setTableFooterView(ViewRef v);
    ViewRef backgroundView() const { return backgroundView_; }
    void setBackgroundView(ViewRef v);
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool a) { allowsSelection_ = a; }
    bool isEditing() const { return editing_; }
    void setEditing(bool e, bool animated = false);

    void reloadData();
    void reloadSections(const std::set<int>& sections, TableViewRowAnimation a = TableViewRowAnimation::Automatic);
    void reloadRows(const std::vector<IndexPath>& rows, TableViewRowAnimation a = TableViewRowAnimation::Automatic);
    void insertRows(const std::vector<IndexPath>& rows, TableViewRowAnimation a = TableViewRowAnimation::Automatic);
    void deleteRows(const std::vector<IndexPath>& rows, TableViewRowAnimation a = TableViewRowAnimation::Automatic);
    void insertSections(const std::set<int>& sections, TableViewRowAnimation a = TableViewRowAnimation::Automatic);
    void deleteSections(const std::set<int>& sections, TableViewRowAnimation a = TableViewRowAnimation::Automatic);
    void beginUpdates();
    void endUpdates();
    // Updates whose counts did not match the data source (the table then reloaded).
    int inconsistentUpdateCount() const { return inconsistentUpdates_; }

    int numberOfSections() const { return int(sections_.size()); }
    int numberOfRows(int section) const;
    // The visible cell of a row (laid out first if needed); null when off screen.
    TableViewCell* cellForRow(const IndexPath& ip);
    std::vector<TableViewCell*> visibleCells();
    std::vector<IndexPath> indexPathsForVisibleRows();
    std::optional<IndexPath> indexPathForCell(const TableViewCell* cell) const;
    std::optional<IndexPath> indexPathForRowAtPoint(const Point& p) const;
    Rect rectForRow(const IndexPath& ip) const;
    Rect rectForSection(int section) const;
    Rect rectForHeader(int section) const;
    Rect rectForFooter(int section) const;
    TableViewCellRef dequeueReusableCell(const std::string& identifier);

    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    void selectRow(const std::optional<IndexPath>& ip, bool animated, TableViewScrollPosition pos = TableViewScrollPosition::None);
    void deselectRow(const IndexPath& ip, bool animated);
    void scrollToRow(const IndexPath& ip, TableViewScrollPosition pos, bool animated);
    // What a tap on a row does: highlight, the delegate's will/did select.
    void tapRow(const IndexPath& ip);
    // Swipe to delete on a row, as the user does it.
    bool swipeToDelete(const IndexPath& ip);

    // The keyboard focus: a list takes it as a whole and shows it on one row, which the
    // arrows, Home, End, Page Up and Page Down move among the rows that can be selected;
    // Return and Space tap that row, the Right arrow its detail button. A tap on a row
    // moves it there too.
    // A form (a table in the grouped style) is no single stop: Tab and the Up and Down
    // arrows alike visit its rows that take the focus and the fields and controls in its
    // rows one by one, in the order of its rows (Focus.h).
    bool isForm() const { return style_ == TableViewStyle::Grouped; }
    bool canBecomeFocused() const override;
    bool focusedKeyEvent(const KeyEvent& e) override;
    Rect focusRingRect() const override;
    void focusDidChange(bool focused) override;
    std::optional<IndexPath> focusedRow() const { return focusRow_; }
    // Moves the focus row (scrolling it into view unless `scrollToIt` is false).
    void setFocusedRow(const IndexPath& ip, bool scrollToIt = true);
    // The rows on screen that take the focus, top to bottom.
    std::vector<IndexPath> focusRowsShown() const;
    // Whether the keyboard focus can rest on a row (the delegate's say).
    bool rowTakesFocus(const IndexPath& ip) const;
    // True when the row's cell is on screen and shows no selection when tapped.
    bool rowShowsNoSelection(const IndexPath& ip) const;

    void layoutSubviews() override;
    void setFrame(const Rect& f) override;
    void setBounds(const Rect& b) override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    void touchesBegan(const TouchSet& t, Event* e) override;
    void touchesMoved(const TouchSet& t, Event* e) override;
    void touchesEnded(const TouchSet& t, Event* e) override;
    void touchesCancelled(const TouchSet& t, Event* e) override;

private:
    struct SectionLayout {
        double headerY = 0, headerH = 0, footerY = 0, footerH = 0;
        std::vector<double> rowY, rowH;
        std::string headerTitle, footerTitle;
        ViewRef headerView, footerView;
    };
    struct PendingUpdates {
        std::set<int> insertedSections, deletedSections, reloadedSections;
        std::set<IndexPath> insertedRows, deletedRows, reloadedRows;
    };
    void computeLayout();
    void recycle(const IndexPath& ip);
    // Where a row goes through an update; a reloaded row is gone (its cell is made anew),
    // unless `keepReloaded`, when it stays where it is.
    std::optional<IndexPath> mapThroughUpdate(const IndexPath& ip, const PendingUpdates& u, bool keepReloaded = false) const;
    void applyUpdates();
    void hideDeleteConfirmation();
    double effectiveHeaderHeight(int s, const std::string& title) const;
    double effectiveFooterHeight(int s, const std::string& title) const;
    // The row `step` rows after (before, when negative) ip that takes the focus, or none.
    std::optional<IndexPath> focusRowFrom(const IndexPath& ip, int step) const;
    // The first row that takes the focus at or after the content's y (before, when
    // `backwards`), skipping rows that do not.
    std::optional<IndexPath> focusRowNear(double y, bool backwards) const;
    std::optional<IndexPath> firstShownFocusRow() const;
    bool validRow(const IndexPath& ip) const;
    // A tap on a row that holds a text field and cannot be selected edits the field.
    bool editFieldOfRow(const IndexPath& ip);

    TableViewStyle style_;
    TableViewDataSource* dataSource_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    double rowHeight_ = TableViewCell::kDefaultHeight, headerHeight_ = -1, footerHeight_ = -1;
    TableViewSeparatorStyle separatorStyle_ = TableViewSeparatorStyle::SingleLine;
    ViewRef headerView_, footerView_, backgroundView_;
    bool allowsSelection_ = true, editing_ = false;
    std::vector<SectionLayout> sections_;
    std::vector<int> rowCounts_;
    std::map<IndexPath, TableViewCellRef> visible_;
    std::map<std::string, std::vector<TableViewCellRef>> reuse_;
    std::optional<IndexPath> selected_;
    std::optional<IndexPath> pressed_;
    Point pressStart_;
    const Touch* pressTouch_ = nullptr;
    int64_t pressTouchId_ = 0;
    bool dataLoaded_ = false, needsReload_ = true;
    bool widthChanged_ = false;  // heights that follow the width are measured again
    int updateDepth_ = 0;
    PendingUpdates pending_;
    int inconsistentUpdates_ = 0;
    std::optional<IndexPath> deleteConfirmRow_;
    std::optional<IndexPath> focusRow_;
    std::vector<ViewRef> sectionViews_;
};

}  // namespace ql
