/*
 * Shows a scrolling list of sections and rows, keeping cells for the rows in view, and turns
 * touches and keys into selection, deletion and focus. Row counts go from the data source into
 * rowCounts_, computeLayout() turns them into the offsets in sections_, and layoutSubviews() fills
 * visible_ from those offsets and sends departed cells to the reuse pools. Row and section updates
 * gather until the outermost endUpdates(), are checked against fresh counts, and then either remap
 * the live cells or end in a full reload. Finger taps and the Return and Space keys meet in
 * tapRow(), so they reach the delegate by the same calls.
 */
#include "platform/ui/TableView.h"

#include <algorithm>
#include <cmath>

#include "platform/Strings.h"
#include "platform/SysLog.h"
#include "platform/ui/Focus.h"
#include "platform/ui/TextInput.h"

namespace ql {

// ---- TableViewCell ------------------------------------------------------------------

TableViewCell::TableViewCell(TableViewCellStyle style, const std::string& reuseIdentifier)
    : View(Rect{0, 0, 320, kDefaultHeight}), style_(style), reuseId_(reuseIdentifier) {
    setBackgroundColor(Color::whiteColor());
    // The selection look is a full-size view kept at alpha 0 until applyHighlightToLabels() shows
    // it. It is added first so that the glyph, the content and the labels, added after it, draw on
    // top.
    selectedBackground_ = std::make_shared<View>(bounds());
    selectedBackground_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    selectedBackground_->setAlpha(0);
    selectedBackground_->setUserInteractionEnabled(false);
    addSubview(selectedBackground_);
    // The drawn accessories (chevron, checkmark) sit above the selection background.
    glyph_ = std::make_shared<View>(Rect{bounds().width() - 40, 0, 40, bounds().height()});
    glyph_->setUserInteractionEnabled(false);
    glyph_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleHeight);
    // The glyph is worked out from the cell's current state at each draw, so a changed accessory
    // or highlight needs only a redraw of this view. A custom accessory view takes its place, so
    // nothing is drawn then.
    glyph_->setDrawCallback([this](View& g, GraphicsContext& ctx, const Rect&) {
        if (accessoryView_) return;
        bool lit = (selected_ || highlighted_) && selectionStyle_ == TableViewCellSelectionStyle::Blue;
        Color glyph = lit ? Color::whiteColor() : Color::white(0.78);
        // The marks are placed around a point 20 in from the right edge. In a glyph view 40 wide
        // and 44 high that is (20, 22), and the chevron runs (16, 16), (22, 22), (16, 28).
        double cx = g.bounds().width() - 20, cy = g.bounds().height() / 2;
        if (accessory_ == TableViewCellAccessory::DisclosureIndicator ||
            accessory_ == TableViewCellAccessory::DetailDisclosureButton) {
            ctx.drawLine({cx - 4, cy - 6}, {cx + 2, cy}, 2, glyph);
            ctx.drawLine({cx + 2, cy}, {cx - 4, cy + 6}, 2, glyph);
        } else if (accessory_ == TableViewCellAccessory::Checkmark) {
            Color t = lit ? Color::whiteColor() : g.tintColor();
            ctx.drawLine({cx - 7, cy}, {cx - 3, cy + 5}, 2, t);
            ctx.drawLine({cx - 3, cy + 5}, {cx + 5, cy - 6}, 2, t);
        }
    });
    addSubview(glyph_);
    content_ = std::make_shared<View>(bounds());
    content_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    addSubview(content_);
    image_ = std::make_shared<ImageView>();
    text_ = std::make_shared<Label>();
    text_->setFont(style == TableViewCellStyle::Subtitle ? Font::boldSystemFont(17) : Font::systemFont(17));
    content_->addSubview(image_);
    content_->addSubview(text_);
    // The Default style leaves detail_ null, which is why applyHighlightToLabels() tests it.
    // layoutSubviews() uses it only in the branches of the other styles, so a new style that lays
    // it out must get its label here.
    if (style != TableViewCellStyle::Default) {
        detail_ = std::make_shared<Label>();
        switch (style) {
            case TableViewCellStyle::Value1:
                detail_->setTextColor(Color::white(0.56));
                detail_->setTextAlignment(TextAlignment::Right);
                break;
            case TableViewCellStyle::Value2:
                text_->setFont(Font::boldSystemFont(13));
                text_->setTextColor(Color::tint());
                text_->setTextAlignment(TextAlignment::Right);
                detail_->setFont(Font::systemFont(15));
                break;
            case TableViewCellStyle::Subtitle:
                detail_->setFont(Font::systemFont(12));
                detail_->setTextColor(Color::white(0.3));
                break;
            default: break;
        }
        content_->addSubview(detail_);
    }
}

// The walk goes up through any number of views, so the table need not be the direct parent. A cell
// waiting in a reuse pool has been taken out of its superview and gets null.
TableView* TableViewCell::tableView() const {
    for (View* v = superview(); v; v = v->superview())
        if (auto t = dynamic_cast<TableView*>(v)) return t;
    return nullptr;
}

void TableViewCell::setAccessoryType(TableViewCellAccessory a) {
    accessory_ = a;
    bool button = a == TableViewCellAccessory::DetailDisclosureButton || a == TableViewCellAccessory::DetailButton;
    // Going from one button type to the other keeps the existing button, so its target is added
    // once. Going to a type without a button drops it, and layoutSubviews() then gives its room
    // back to the content.
    if (button && !accessoryButton_) {
        accessoryButton_ = Button::make(ButtonType::DetailDisclosure);
        accessoryButton_->addTarget(kControlEventTouchUpInside, [this](Control&, unsigned) {
            TableView* t = tableView();
            if (!t || !t->delegate()) return;
            // The row is looked up at the moment of the tap instead of being captured, because the
            // same cell can serve another row after an update or a reuse. A cell that is not among
            // the visible ones gives no row, and the tap is ignored.
            auto ip = t->indexPathForCell(this);
            if (!ip) return;
            // The list's focus is on the row whose button was clicked: back from what it
            // opens, the keys go on from there.
            t->setFocusedRow(*ip);
            t->delegate()->accessoryButtonTapped(*t, *ip);
        });
        addSubview(accessoryButton_);
    } else if (!button && accessoryButton_) {
        accessoryButton_->removeFromSuperview();
        accessoryButton_ = nullptr;
    }
    setNeedsLayout();
    setNeedsDisplay();
    glyph_->setNeedsDisplay();
}

void TableViewCell::setAccessoryView(ViewRef v) {
    if (accessoryView_) accessoryView_->removeFromSuperview();
    accessoryView_ = std::move(v);
    if (accessoryView_) addSubview(accessoryView_);
    // The layout pass also redraws the glyph, which must appear or vanish as the custom view goes
    // or comes.
    setNeedsLayout();
    setNeedsDisplay();
}

void TableViewCell::applyHighlightToLabels(bool animated) {
    // Selected and highlighted look the same, so either is enough and both must be off for the
    // look to go. Blue also switches the labels to their highlighted state, other styles leave
    // them alone, and None shows no background although the image still gets the highlighted
    // state.
    bool lit = selected_ || highlighted_;
    bool on = lit && selectionStyle_ == TableViewCellSelectionStyle::Blue;
    text_->setHighlighted(on);
    if (detail_) detail_->setHighlighted(on);
    image_->setHighlighted(lit);
    bool shows = lit && selectionStyle_ != TableViewCellSelectionStyle::None;
    // The colour is set anew at each change, so a new tint or selection style is picked up the
    // next time the state changes.
    selectedBackground_->setBackgroundColor(selectionStyle_ == TableViewCellSelectionStyle::Blue ? tintColor() : Color::white(0.85));
    // Only the disappearance can fade. Appearing is kept out of any animation already running, so
    // a press answers at once even inside someone else's animation block.
    if (animated && !shows)
        View::animate(0.3, [&] { selectedBackground_->setAlpha(0); });
    else
        View::performWithoutAnimation([&] { selectedBackground_->setAlpha(shows ? 1 : 0); });
    setNeedsDisplay();
}

void TableViewCell::setSelected(bool s, bool animated) {
    selected_ = s;
    applyHighlightToLabels(animated);
}
void TableViewCell::setHighlighted(bool h, bool animated) {
    highlighted_ = h;
    applyHighlightToLabels(animated);
}

void TableViewCell::showDeleteConfirmation(const std::string& title, std::function<void()> onTap) {
    // An earlier button goes first, so a cell holds at most one. The new one is added last and
    // therefore covers the right end of the content and the accessory.
    hideDeleteConfirmation();
    deleteButton_ = Button::make(ButtonType::Custom);
    deleteButton_->setTitle(title);
    deleteButton_->setTitleColor(Color::whiteColor());
    deleteButton_->setBackgroundColor(Color{1, 0.23, 0.19, 1});
    // The title gets 30 points of padding but the button is at least 82 wide: a title 40 wide
    // gives 82 rather than 70, one 100 wide gives 130.
    double w = std::max(82.0, textSize(title, Font::systemFont(15)).width + 30);
    deleteButton_->setFrame({bounds().width() - w, 0, w, bounds().height()});
    deleteButton_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleHeight);
    deleteButton_->addTarget(kControlEventTouchUpInside, [onTap](Control&, unsigned) {
        if (onTap) onTap();
    });
    addSubview(deleteButton_);
}

void TableViewCell::hideDeleteConfirmation() {
    if (!deleteButton_) return;
    deleteButton_->removeFromSuperview();
    deleteButton_ = nullptr;
}

void TableViewCell::layoutSubviews() {
    Rect b = bounds();
    glyph_->setFrame({b.width() - 40, 0, 40, b.height()});
    glyph_->setNeedsDisplay();
    // The right edge of the content moves left by what the accessory needs. A custom view wins
    // over the button, and the button over the drawn glyph. In a cell 320 wide a plain chevron
    // leaves 287, a detail button 276, and a detail button with chevron 262.
    double right = b.width();
    if (accessoryView_) {
        Size s = accessoryView_->frame().size;
        // A view that was never given a size is asked for the one it wants; a view with a size of
        // its own keeps it.
        if (s.width <= 0 || s.height <= 0) s = accessoryView_->sizeThatFits({0, 0});
        accessoryView_->setFrame({right - 15 - s.width, (b.height() - s.height) / 2, s.width, s.height});
        right -= 15 + s.width;
    } else if (accessoryButton_) {
        accessoryButton_->setFrame({right - 44, 0, 44, b.height()});
        right -= 44;
        if (accessory_ == TableViewCellAccessory::DetailDisclosureButton) right -= 14;
    } else if (accessory_ == TableViewCellAccessory::DisclosureIndicator || accessory_ == TableViewCellAccessory::Checkmark) {
        right -= 33;
    }
    content_->setFrame({0, 0, std::max(0.0, right), b.height()});
    Rect c = content_->bounds();
    double x = 15;
    if (image_->image()) {
        Size s = image_->image()->size();
        // Images are shrunk to leave 4 points of the height free but not enlarged. In a row 44
        // high, one 80 tall gets a factor of 0.5 and one 29 tall keeps 1. The width uses the same
        // factor, so the proportions stay.
        double k = s.height > c.height() - 4 ? (c.height() - 4) / s.height : 1;
        image_->setFrame({x, (c.height() - s.height * k) / 2, s.width * k, s.height * k});
        image_->setHidden(false);
        x += s.width * k + 15;
    } else {
        image_->setHidden(true);
        image_->setFrame({});
    }
    // The text has the room from x to 15 points before the content's right edge. The lower limit
    // of 0 keeps a very narrow cell from producing negative widths.
    double avail = std::max(0.0, c.width() - x - 15);
    switch (style_) {
        case TableViewCellStyle::Default: text_->setFrame({x, 0, avail, c.height()}); break;
        case TableViewCellStyle::Value1: {
            // The row's name keeps its width; a long value is cut short instead.
            double tw = std::min(avail, textSize(text_->text(), text_->font()).width);
            // The value gets what the name leaves, less a gap of 8. With 290 available, a name 100
            // wide and a value 250 wide, the value is cut to 182 and starts at x + 108, flush with
            // the right margin.
            double dw = std::min(textSize(detail_->text(), detail_->font()).width, std::max(0.0, avail - tw - 8));
            text_->setFrame({x, 0, tw, c.height()});
            detail_->setFrame({x + avail - dw, 0, dw, c.height()});
            break;
        }
        case TableViewCellStyle::Value2:
            // The name has a fixed column of 70 and the value begins 8 points after it, so the
            // values of different rows line up whatever their names.
            text_->setFrame({x, 0, 70, c.height()});
            detail_->setFrame({x + 78, 0, std::max(0.0, avail - 78), c.height()});
            break;
        case TableViewCellStyle::Subtitle: {
            double th = textMeasurer().lineHeight(text_->font()), dh = textMeasurer().lineHeight(detail_->font());
            // The two lines are centred as one block: heights 20 and 15 in a row of 44 start at
            // 4.5. In a row too low for both, top goes negative and they overrun equally above and
            // below.
            double top = (c.height() - th - dh) / 2;
            text_->setFrame({x, top, avail, th});
            detail_->setFrame({x, top + th, avail, dh});
            break;
        }
    }
}

void TableViewCell::drawRect(GraphicsContext& ctx, const Rect&) {
    Rect b = bounds();
    // The line belongs to the cell, so it moves and fades with the row. It starts at the inset and
    // runs to the right edge, inside the cell's last half point.
    if (separator_) ctx.fillRect({separatorInset_, b.height() - 0.5, b.width() - separatorInset_, 0.5}, Color::separator());
}

// ---- TableView ----------------------------------------------------------------------

TableView::TableView(const Rect& frame, TableViewStyle style) : ScrollView(frame), style_(style) {
    setBackgroundColor(style == TableViewStyle::Grouped ? Color::groupBackground() : Color::whiteColor());
    // No rows are asked for here. The first layoutSubviews() loads them, which leaves time to set
    // the data source and the delegate.
    setAlwaysBounceVertical(true);
}

void TableView::setTableHeaderView(ViewRef v) {
    if (headerView_) headerView_->removeFromSuperview();
    headerView_ = std::move(v);
    if (headerView_) addSubview(headerView_);
    // The view's present height is what pushes the sections down. If the height changes later, the
    // rows move only after computeLayout() has run again.
    computeLayout();
    setNeedsLayout();
}
void TableView::setTableFooterView(ViewRef v) {
    if (footerView_) footerView_->removeFromSuperview();
    footerView_ = std::move(v);
    if (footerView_) addSubview(footerView_);
    computeLayout();
    setNeedsLayout();
}
void TableView::setBackgroundView(ViewRef v) {
    if (backgroundView_) backgroundView_->removeFromSuperview();
    backgroundView_ = std::move(v);
    // Index 0 keeps the background beneath everything else, and layoutSubviews() relies on it when
    // it inserts cells at index 1. The view takes no room in the content, so the row offsets need
    // no new computation.
    if (backgroundView_) insertSubview(backgroundView_, 0);
    setNeedsLayout();
}
void TableView::setEditing(bool e, bool) {
    editing_ = e;
    if (!e) hideDeleteConfirmation();
    setNeedsLayout();
}

int TableView::numberOfRows(int section) const {
    // The answer comes from the counts stored by the last reload or update, so it agrees with the
    // layout even when the data source has already changed. A section out of range has 0 rows.
    return section >= 0 && section < int(rowCounts_.size()) ? rowCounts_[section] : 0;
}

double TableView::effectiveHeaderHeight(int s, const std::string& title) const {
    // The delegate comes first, then the table's own headerHeight_, then the style's default. A
    // negative height means no wish, while 0 is a real answer that closes the gap. By default an
    // untitled grouped section gets 35 when it is the first and 18 otherwise, a titled one 38; in
    // a plain table a title gets 22 and no title gets 0.
    if (delegate_) {
        double h = delegate_->heightForHeader(const_cast<TableView&>(*this), s);
        if (h >= 0) return h;
    }
    if (headerHeight_ >= 0) return headerHeight_;
    if (style_ == TableViewStyle::Grouped) return title.empty() ? (s == 0 ? 35 : 18) : 38;
    return title.empty() ? 0 : 22;
}
double TableView::effectiveFooterHeight(int s, const std::string& title) const {
    // Heights are chosen as for headers, except that the first section has no special case: an
    // untitled grouped footer takes 18 in any section.
    if (delegate_) {
        double h = delegate_->heightForFooter(const_cast<TableView&>(*this), s);
        if (h >= 0) return h;
    }
    if (footerHeight_ >= 0) return footerHeight_;
    if (style_ == TableViewStyle::Grouped) return title.empty() ? 18 : 38;
    return title.empty() ? 0 : 22;
}

void TableView::computeLayout() {
    // Places everything from rowCounts_, which must be up to date before the call; visible_ is
    // left as it is, so a layout pass has to follow. The old section views are taken out first
    // because the delegate is asked for them again below. The height of each row is asked for, on
    // screen or not, so the cost grows with the whole list.
    for (auto& v : sectionViews_) v->removeFromSuperview();
    sectionViews_.clear();
    sections_.clear();
    double y = headerView_ ? headerView_->frame().height() : 0;
    int n = int(rowCounts_.size());
    for (int s = 0; s < n; ++s) {
        SectionLayout L;
        if (dataSource_) {
            L.headerTitle = dataSource_->titleForHeader(*this, s);
            L.footerTitle = dataSource_->titleForFooter(*this, s);
        }
        if (delegate_) {
            L.headerView = delegate_->viewForHeader(*this, s);
            L.footerView = delegate_->viewForFooter(*this, s);
        }
        // y runs down the content. In a plain table without a header view, a section with a title
        // and two rows 44 high has its header at 0, rows at 22 and 66, and an empty footer at 110,
        // which is also the content height.
        L.headerY = y;
        // The "x" stands for some title: a section with a header view but no title text then gets
        // the default height of a titled one instead of 0 or the bare gap.
        L.headerH = effectiveHeaderHeight(s, L.headerView ? "x" : L.headerTitle);
        y += L.headerH;
        for (int r = 0; r < rowCounts_[s]; ++r) {
            double h = delegate_ ? delegate_->heightForRow(*this, {s, r}) : -1;
            if (h < 0) h = rowHeight_;
            L.rowY.push_back(y);
            L.rowH.push_back(h);
            y += h;
        }
        L.footerY = y;
        L.footerH = effectiveFooterHeight(s, L.footerView ? "x" : L.footerTitle);
        y += L.footerH;
        sections_.push_back(std::move(L));
    }
    if (footerView_) y += footerView_->frame().height();
    // The content is exactly as wide as the table, so rows do not need sideways scrolling.
    setContentSize({bounds().width(), y});
}

void TableView::recycle(const IndexPath& ip) {
    auto it = visible_.find(ip);
    if (it == visible_.end()) return;
    // This copy keeps the cell alive once its map entry is gone.
    TableViewCellRef cell = it->second;
    visible_.erase(it);
    // A cell must not enter the pool with its Delete button, or the button would turn up on the
    // row that uses the cell next.
    cell->hideDeleteConfirmation();
    cell->removeFromSuperview();
    // A cell without an identifier could not be asked for again, so it is let go. This path keeps
    // at most 32 spare cells for each identifier.
    if (!cell->reuseIdentifier().empty()) {
        auto& pool = reuse_[cell->reuseIdentifier()];
        if (pool.size() < 32) pool.push_back(cell);
    }
}

TableViewCellRef TableView::dequeueReusableCell(const std::string& id) {
    auto it = reuse_.find(id);
    // Null tells the data source to make a new cell; nothing is created here.
    if (it == reuse_.end() || it->second.empty()) return nullptr;
    TableViewCellRef c = it->second.back();
    it->second.pop_back();
    // The flags of the former row are cleared before prepareForReuse(), so that hook finds the
    // cell in its unlit state. layoutSubviews() sets the selection again if the new row is the
    // selected one.
    c->selected_ = false;
    c->highlighted_ = false;
    c->applyHighlightToLabels();
    c->prepareForReuse();
    return c;
}

void TableView::reloadData() {
    // A Delete on offer ends with the reload, as it does with row updates (the delegate
    // hears of it).
    auto keep = weak_from_this().lock();
    // The delegate is called from here and may let go of the table, so keep holds it until the
    // reload ends. weak_from_this().lock() gives null where shared_from_this() would throw, so a
    // table not owned by a shared pointer can reload too.
    hideDeleteConfirmation();
    // The paths are copied first because recycle() erases from visible_, which would break a loop
    // running over it.
    for (auto ip : std::vector<IndexPath>([&] {
             std::vector<IndexPath> v;
             for (auto& [k, c] : visible_) v.push_back(k);
             return v;
         }()))
        recycle(ip);
    deleteConfirmRow_.reset();
    pressed_.reset();
    rowCounts_.clear();
    if (dataSource_) {
        int ns = std::max(0, dataSource_->numberOfSections(*this));
        for (int s = 0; s < ns; ++s) rowCounts_.push_back(std::max(0, dataSource_->numberOfRows(*this, s)));
    }
    // The selection is kept by position, not by content. With row 4 selected, a reload that leaves
    // 3 rows drops it; with row 2 selected it stays on whatever is now row 2.
    if (selected_ && (selected_->section >= int(rowCounts_.size()) || selected_->row >= rowCounts_[selected_->section]))
        selected_.reset();
    if (focusRow_ && !validRow(*focusRow_)) focusRow_.reset();
    dataLoaded_ = true;
    computeLayout();
    // A shorter list can leave the old offset beyond the end. The clamp has to come after
    // computeLayout(), which sets the content size it depends on.
    setContentOffset(clampOffset(contentOffset()));
    setNeedsLayout();
    setNeedsDisplay();
}

void TableView::setFrame(const Rect& f) {
    double w = bounds().width();
    ScrollView::setFrame(f);
    if (bounds().width() != w) {
        setContentSize({bounds().width(), contentSize().height});
        // Only a flag is set here. The heights are computed again in the next layoutSubviews(), so
        // several width changes before it cost one computation.
        widthChanged_ = true;
        setNeedsLayout();
    }
}
void TableView::setBounds(const Rect& b) {
    Rect old = bounds();
    ScrollView::setBounds(b);
    if (old.size.width != b.size.width) {
        setContentSize({b.width(), contentSize().height});
        widthChanged_ = true;
    }
    // A moved origin alone also asks for a layout, since bounds() is the visible part of the
    // content and decides which rows need cells.
    if (old != b) setNeedsLayout();
}

Rect TableView::rectForRow(const IndexPath& ip) const {
    // Rectangles are in content coordinates. An index out of range gives an empty one, which
    // scrollToRow() and layoutSubviews() use to notice a row that no longer exists.
    if (ip.section < 0 || ip.section >= int(sections_.size())) return {};
    auto& L = sections_[ip.section];
    if (ip.row < 0 || ip.row >= int(L.rowY.size())) return {};
    return {0, L.rowY[ip.row], bounds().width(), L.rowH[ip.row]};
}
Rect TableView::rectForHeader(int s) const {
    if (s < 0 || s >= int(sections_.size())) return {};
    return {0, sections_[s].headerY, bounds().width(), sections_[s].headerH};
}
Rect TableView::rectForFooter(int s) const {
    if (s < 0 || s >= int(sections_.size())) return {};
    return {0, sections_[s].footerY, bounds().width(), sections_[s].footerH};
}
Rect TableView::rectForSection(int s) const {
    if (s < 0 || s >= int(sections_.size())) return {};
    return {0, sections_[s].headerY, bounds().width(), sections_[s].footerY + sections_[s].footerH - sections_[s].headerY};
}

std::optional<IndexPath> TableView::indexPathForRowAtPoint(const Point& p) const {
    for (int s = 0; s < int(sections_.size()); ++s) {
        auto& L = sections_[s];
        // The spans include their top edge but not their bottom edge, so touching rows never both
        // match: with rows at 22 and 66, each 44 high, y = 66 belongs to the second. Points on
        // headers, footers or below the last row match nothing.
        for (int r = 0; r < int(L.rowY.size()); ++r)
            if (p.y >= L.rowY[r] && p.y < L.rowY[r] + L.rowH[r] && p.x >= 0 && p.x < bounds().width()) return IndexPath{s, r};
    }
    return std::nullopt;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell* cell) const {
    for (auto& [ip, c] : visible_)
        if (c.get() == cell) return ip;
    return std::nullopt;
}

void TableView::layoutSubviews() {
    // The first layout loads the data, so a table that was never reloaded by hand still fills
    // itself.
    if (!dataLoaded_) reloadData();
    // A new width (a resized window): headers, footers and rows whose text wraps take
    // another height.
    if (widthChanged_) {
        widthChanged_ = false;
        // New heights must be in place before the offset is clamped and before cells are matched
        // with the visible area below.
        computeLayout();
        setContentOffset(clampOffset(contentOffset()));
    }
    Rect vis = bounds();
    double w = vis.width();
    // The background follows the visible area and so seems to stand still while the rows scroll;
    // the header and footer views have content positions and scroll along.
    if (backgroundView_) backgroundView_->setFrame(vis);
    if (headerView_) headerView_->setFrame({0, 0, w, headerView_->frame().height()});
    if (footerView_ && !sections_.empty()) {
        auto& last = sections_.back();
        footerView_->setFrame({0, last.footerY + last.footerH, w, footerView_->frame().height()});
    } else if (footerView_) {
        footerView_->setFrame({0, headerView_ ? headerView_->frame().height() : 0, w, footerView_->frame().height()});
    }
    // Cells of rows that left the visible area go back to the pool.
    std::vector<IndexPath> gone;
    // The departed rows are collected before recycling because recycle() changes the map being
    // read. This comes before new cells are made, so the cells just freed can serve the rows
    // scrolling in.
    for (auto& [ip, c] : visible_)
        if (!rectForRow(ip).intersects(vis) || ip.section >= int(sections_.size()) || ip.row >= numberOfRows(ip.section))
            gone.push_back(ip);
    for (auto& ip : gone) recycle(ip);
    for (int s = 0; s < int(sections_.size()); ++s) {
        auto& L = sections_[s];
        if (L.headerView) {
            L.headerView->setFrame(rectForHeader(s));
            addSubview(L.headerView);
            sectionViews_.push_back(L.headerView);
        }
        if (L.footerView) {
            L.footerView->setFrame(rectForFooter(s));
            addSubview(L.footerView);
            sectionViews_.push_back(L.footerView);
        }
        for (int r = 0; r < int(L.rowY.size()); ++r) {
            IndexPath ip{s, r};
            Rect rr = rectForRow(ip);
            if (!rr.intersects(vis)) continue;
            auto it = visible_.find(ip);
            if (it == visible_.end()) {
                if (!dataSource_) continue;
                TableViewCellRef cell = dataSource_->cellForRow(*this, ip);
                if (!cell) {
                    sysLog(LogLevel::Error, "table: the data source gave no cell for a row");
                    // A plain cell takes the place. Without an entry in visible_ the data source
                    // would be asked for this row again at each layout pass.
                    cell = std::make_shared<TableViewCell>();
                }
                if (cell->superview() && cell->superview() != this) cell->removeFromSuperview();
                // A reused cell still has the frame of its former row. Setting the new one outside
                // any animation keeps it from sliding across the table when this runs within an
                // update.
                View::performWithoutAnimation([&] { cell->setFrame(rr); });
                // The selection lives in selected_, not in the cells, so a selected row that
                // scrolls back into view is lit again here.
                cell->selected_ = selected_ == ip;
                cell->applyHighlightToLabels();
                cell->setSeparatorVisible(separatorStyle_ != TableViewSeparatorStyle::None);
                visible_[ip] = cell;
                // Cells go in at the bottom of the stack, just above the background view if there
                // is one, so that section views and whatever else was added to the table stay on
                // top of the rows.
                insertSubview(cell, backgroundView_ ? 1 : 0);
                if (delegate_) delegate_->willDisplayCell(*this, *cell, ip);
                if (View::isInsideAnimationBlock()) {
                    // Alpha 0 is set outside the animation and alpha 1 inside it, which makes the
                    // fade. In an ordinary scroll there is no animation block and the cell simply
                    // appears.
                    View::performWithoutAnimation([&] { cell->setAlpha(0); });
                    cell->setAlpha(1);
                }
            } else {
                // This assignment is what moves a surviving row: within the animation of
                // applyUpdates() it glides from its old frame to this one.
                it->second->setFrame(rr);
            }
        }
    }
}

TableViewCell* TableView::cellForRow(const IndexPath& ip) {
    // A pending layout is finished first, so the answer matches the latest data. A row out of view
    // has no cell and gives null; the pointer is not an owning one, and the cell may later be
    // recycled for another row.
    layoutIfNeeded();
    auto it = visible_.find(ip);
    return it == visible_.end() ? nullptr : it->second.get();
}

std::vector<TableViewCell*> TableView::visibleCells() {
    layoutIfNeeded();
    std::vector<TableViewCell*> out;
    for (auto& [ip, c] : visible_) out.push_back(c.get());
    return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() {
    layoutIfNeeded();
    std::vector<IndexPath> out;
    for (auto& [ip, c] : visible_) out.push_back(ip);
    return out;
}

void TableView::selectRow(const std::optional<IndexPath>& ip, bool animated, TableViewScrollPosition pos) {
    // Selecting from code does not tell the delegate about the selection; tapRow() makes those
    // calls around this method. The old row is unlit first, so no row or an invalid one simply
    // clears the selection.
    if (selected_) {
        auto it = visible_.find(*selected_);
        if (it != visible_.end()) it->second->setSelected(false, animated);
    }
    selected_.reset();
    if (!ip || ip->section < 0 || ip->section >= numberOfSections() || ip->row < 0 || ip->row >= numberOfRows(ip->section)) return;
    selected_ = ip;
    auto it = visible_.find(*ip);
    // A row out of view has no cell to light. Storing selected_ is enough, as layoutSubviews()
    // lights the cell when it makes one.
    if (it != visible_.end()) it->second->setSelected(true, animated);
    if (pos != TableViewScrollPosition::None) scrollToRow(*ip, pos, animated);
}

void TableView::deselectRow(const IndexPath& ip, bool animated) {
    if (selected_ != ip) return;
    selected_.reset();
    auto it = visible_.find(ip);
    if (it == visible_.end()) return;
    it->second->setSelected(false, animated);
}

void TableView::scrollToRow(const IndexPath& ip, TableViewScrollPosition pos, bool animated) {
    Rect r = rectForRow(ip);
    // This covers a row that does not exist as well as one of no height.
    if (r.isEmpty()) return;
    Point o = contentOffset();
    double h = bounds().height();
    switch (pos) {
        case TableViewScrollPosition::Top: o.y = r.minY(); break;
        case TableViewScrollPosition::Middle: o.y = r.midY() - h / 2; break;
        case TableViewScrollPosition::Bottom: o.y = r.maxY() - h; break;
        // None moves as little as possible and leaves a row already in view alone. With a view 400
        // high at offset 0, a row from 500 to 544 gives 144, the same as Bottom; Middle would give
        // 322 and Top 500.
        case TableViewScrollPosition::None:
            if (r.minY() < o.y) o.y = r.minY();
            else if (r.maxY() > o.y + h) o.y = r.maxY() - h;
            break;
    }
    ScrollView::setContentOffset(clampOffset(o), animated);
    setNeedsLayout();
}

void TableView::tapRow(const IndexPath& ip) {
    // While a Delete button is on offer, a tap only withdraws it and selects nothing.
    if (deleteConfirmRow_) {
        hideDeleteConfirmation();
        return;
    }
    if (!allowsSelection_ || ip.section < 0 || ip.row < 0 || ip.section >= numberOfSections() || ip.row >= numberOfRows(ip.section))
        return;
    // The delegate calls below may release the table, which still has to be usable for the later
    // ones.
    auto keep = shared_from_this();
    // The delegate can refuse with no value or send the selection to another row, so the code
    // below works with target instead of ip.
    std::optional<IndexPath> target = delegate_ ? delegate_->willSelectRow(*this, ip) : std::optional<IndexPath>(ip);
    if (!target) return;
    // The old row's deselection is reported before the new selection. A tap on the row already
    // selected skips this but still reports didSelectRow(), so a row can be chosen twice in a row.
    if (selected_ && *selected_ != *target) {
        IndexPath old = *selected_;
        selectRow(std::nullopt, false);
        if (delegate_) delegate_->didDeselectRow(*this, old);
    }
    selectRow(target, false);
    if (delegate_) delegate_->didSelectRow(*this, *target);
}

bool TableView::swipeToDelete(const IndexPath& ip) {
    // The checks go from the table to the row, and any of them can refuse. False means that
    // nothing was shown and an offer on another row is still in place.
    if (!dataSource_ || !dataSource_->implementsCommitEditing()) return false;
    if (ip.section < 0 || ip.row < 0 || ip.section >= numberOfSections() || ip.row >= numberOfRows(ip.section)) return false;
    if (!dataSource_->canEditRow(*this, ip)) return false;
    TableViewCellEditingStyle st = TableViewCellEditingStyle::Delete;
    if (delegate_ && delegate_->implementsEditingStyle()) st = delegate_->editingStyleForRow(*this, ip);
    if (st != TableViewCellEditingStyle::Delete) return false;
    TableViewCell* cell = cellForRow(ip);
    if (!cell) return false;
    // This has to come before deleteConfirmRow_ is set, since it clears that field and reports the
    // end of the earlier offer.
    hideDeleteConfirmation();
    std::string title = delegate_ ? delegate_->titleForDeleteConfirmation(*this, ip) : "";
    if (title.empty()) title = L("UI_DELETE");
    deleteConfirmRow_ = ip;
    if (delegate_) delegate_->willBeginEditingRow(*this, ip);
    // The table holds the cell, the cell its button and the button this callback, so a strong
    // reference would form a ring that keeps the table alive. Taking it needs a table owned by a
    // shared pointer.
    std::weak_ptr<Responder> weak = shared_from_this();
    cell->showDeleteConfirmation(title, [weak, ip] {
        auto self = std::static_pointer_cast<TableView>(weak.lock());
        if (!self) return;
        // The offer is closed before the commit, because the data source will probably remove the
        // row and shift the numbers, and ip would then name a different cell.
        self->hideDeleteConfirmation();
        if (self->dataSource_) self->dataSource_->commitEditingStyle(*self, TableViewCellEditingStyle::Delete, ip);
    });
    return true;
}

void TableView::hideDeleteConfirmation() {
    if (!deleteConfirmRow_) return;
    IndexPath ip = *deleteConfirmRow_;
    // The field is cleared before the delegate is told. If the delegate calls back, for example
    // through reloadData(), the check above returns at once and the end is reported only once.
    deleteConfirmRow_.reset();
    auto it = visible_.find(ip);
    if (it != visible_.end()) it->second->hideDeleteConfirmation();
    if (delegate_) delegate_->didEndEditingRow(*this, ip);
}

// ---- updates ------------------------------------------------------------------------

void TableView::reloadSections(const std::set<int>& s, TableViewRowAnimation) {
    // The pair makes a lone call apply at once, while a call inside the caller's own
    // beginUpdates() and endUpdates() is only noted. The other update methods work the same way.
    beginUpdates();
    pending_.reloadedSections.insert(s.begin(), s.end());
    endUpdates();
}
void TableView::reloadRows(const std::vector<IndexPath>& rows, TableViewRowAnimation) {
    beginUpdates();
    pending_.reloadedRows.insert(rows.begin(), rows.end());
    endUpdates();
}
void TableView::insertRows(const std::vector<IndexPath>& rows, TableViewRowAnimation) {
    beginUpdates();
    pending_.insertedRows.insert(rows.begin(), rows.end());
    endUpdates();
}
void TableView::deleteRows(const std::vector<IndexPath>& rows, TableViewRowAnimation) {
    beginUpdates();
    // Deleted and reloaded positions count in the numbering before the update, inserted ones in
    // the numbering after it. Deleting row 1 and inserting row 1 in one batch therefore replaces
    // that row.
    pending_.deletedRows.insert(rows.begin(), rows.end());
    endUpdates();
}
void TableView::insertSections(const std::set<int>& s, TableViewRowAnimation) {
    beginUpdates();
    pending_.insertedSections.insert(s.begin(), s.end());
    endUpdates();
}
void TableView::deleteSections(const std::set<int>& s, TableViewRowAnimation) {
    beginUpdates();
    pending_.deletedSections.insert(s.begin(), s.end());
    endUpdates();
}
void TableView::beginUpdates() { ++updateDepth_; }
void TableView::endUpdates() {
    // An end without a beginning is ignored; otherwise the depth would go below zero and later
    // batches would not be applied at the right time.
    if (updateDepth_ == 0) return;
    if (--updateDepth_ == 0) applyUpdates();
}

std::optional<IndexPath> TableView::mapThroughUpdate(const IndexPath& ip, const PendingUpdates& u,
                                                    bool keepReloaded) const {
    // No value means that the row's cell cannot be carried over: the row is gone or must be
    // fetched again. With keepReloaded a reloaded row keeps its place, which the keyboard focus
    // needs.
    if (u.deletedSections.count(ip.section) || u.deletedRows.count(ip)) return std::nullopt;
    if (!keepReloaded && (u.reloadedSections.count(ip.section) || u.reloadedRows.count(ip))) return std::nullopt;
    int s = ip.section;
    // Deletions are compared with the old number, insertions with the running one, which is right
    // only when they are taken in ascending order. With section 1 deleted and section 0 inserted,
    // old section 2 goes to 1 and then back to 2.
    for (int d : u.deletedSections)
        if (d < ip.section) --s;
    for (int i : u.insertedSections)
        if (i <= s) ++s;
    // Rows follow the same plan, but deletions are matched by the old section number and
    // insertions by the new one. With row 1 deleted and rows 0 and 3 inserted, old row 3 goes to
    // 2, then 3, then 4.
    int r = ip.row;
    for (auto& d : u.deletedRows)
        if (d.section == ip.section && d.row < ip.row) --r;
    for (auto& i : u.insertedRows)
        if (i.section == s && i.row <= r) ++r;
    return IndexPath{s, r};
}

void TableView::applyUpdates() {
    // The batch is taken out of pending_ before any outside code runs, so an update started from a
    // callback collects into an empty one.
    PendingUpdates u = std::move(pending_);
    pending_ = {};
    // Without a loaded state there is nothing to compare with or to animate from.
    if (!dataLoaded_ || !dataSource_) {
        reloadData();
        return;
    }
    std::vector<int> old = rowCounts_;
    std::vector<int> now;
    int ns = std::max(0, dataSource_->numberOfSections(*this));
    for (int s = 0; s < ns; ++s) now.push_back(std::max(0, dataSource_->numberOfRows(*this, s)));
    // The change must match the counts before and after, as the update describes it.
    bool ok = true;
    int oldS = int(old.size());
    // Each index is checked in its own numbering first, because the comparison below uses them to
    // read old and now.
    for (int d : u.deletedSections) ok &= d >= 0 && d < oldS;
    for (int d : u.reloadedSections) ok &= d >= 0 && d < oldS;
    for (int i : u.insertedSections) ok &= i >= 0 && i < ns;
    ok &= ns == oldS - int(u.deletedSections.size()) + int(u.insertedSections.size());
    for (auto& d : u.deletedRows) ok &= d.section >= 0 && d.section < oldS && d.row >= 0 && d.row < old[d.section];
    for (auto& d : u.reloadedRows) ok &= d.section >= 0 && d.section < oldS && d.row >= 0 && d.row < old[d.section];
    for (auto& i : u.insertedRows) ok &= i.section >= 0 && i.section < ns && i.row >= 0 && i.row < now[i.section];
    if (ok) {
        for (int s = 0; s < oldS; ++s) {
            if (u.deletedSections.count(s)) continue;
            // Only section moves are passed on, to find the section's new number; row changes
            // would make row 0 vanish if it was deleted. A reloaded section is not compared below,
            // since its count may change freely.
            auto m = mapThroughUpdate({s, 0}, PendingUpdates{u.insertedSections, u.deletedSections, {}, {}, {}, {}});
            if (!m) continue;
            int ns2 = m->section;
            if (u.reloadedSections.count(s)) continue;
            // An old count of 5 with two rows deleted and one inserted must now be 4. Any other
            // number means that the update and the data source tell different stories.
            int expect = old[s];
            for (auto& d : u.deletedRows)
                if (d.section == s) --expect;
            for (auto& i : u.insertedRows)
                if (i.section == ns2) ++expect;
            if (ns2 >= ns || now[ns2] != expect) ok = false;
        }
    }
    // The data source is believed over the described update: a reload shows its real state, at the
    // price of the animation.
    if (!ok) {
        ++inconsistentUpdates_;
        sysLog(LogLevel::Error, "table: an update does not match the data source's counts; reloading");
        reloadData();
        return;
    }
    // This must happen while visible_ still has the old numbering, because the row on offer is
    // looked up there.
    hideDeleteConfirmation();
    pressed_.reset();
    // The cells go into a new map because old and new keys overlap: row 3 may become row 4 while
    // the former row 4 is still stored under that key.
    std::map<IndexPath, TableViewCellRef> moved;
    std::vector<TableViewCellRef> dropped;
    for (auto& [ip, cell] : visible_) {
        auto m = mapThroughUpdate(ip, u);
        if (m) moved[*m] = cell;
        else dropped.push_back(cell);
    }
    visible_ = std::move(moved);
    // These cells reach the pool before the layout below, so the data source can get them back for
    // the rows that were reloaded or inserted.
    for (auto& c : dropped) {
        c->hideDeleteConfirmation();
        c->removeFromSuperview();
        if (!c->reuseIdentifier().empty()) reuse_[c->reuseIdentifier()].push_back(c);
    }
    // The selection moves along with its row and is lost when that row was deleted or reloaded.
    if (selected_) selected_ = mapThroughUpdate(*selected_, u);
    // The keyboard focus stays on a row that was reloaded (a choice list redraws its
    // checkmarks that way after the choice), as long as the row is still there.
    if (focusRow_) focusRow_ = mapThroughUpdate(*focusRow_, u, true);
    // The new counts must be stored before computeLayout(), which reads them. Until here the old
    // ones were needed to check the update.
    rowCounts_ = std::move(now);
    if (focusRow_ && (focusRow_->section >= int(rowCounts_.size()) || focusRow_->row >= rowCounts_[focusRow_->section]))
        focusRow_.reset();
    computeLayout();
    // Rows that stay glide to their new places; new rows fade in.
    View::beginAnimations();
    View::setAnimationDuration(0.3);
    // The layout runs directly instead of being asked for, because the frames have to be set
    // between the begin and the commit to be animated.
    layoutSubviews();
    View::commitAnimations();
    setNeedsDisplay();
}

// ---- touches ------------------------------------------------------------------------

void TableView::touchesBegan(const TouchSet& t, Event* e) {
    if (t.empty()) return;
    const Touch* touch = t.front();
    // A touch on the table's own surface is for scrolling. One that began in a cell or another
    // subview arrives here as well and is treated as a press on a row.
    if (touch->view() == this) {
        hideDeleteConfirmation();
        return ScrollView::touchesBegan(t, e);
    }
    Point p = touch->locationInView(this);
    auto ip = indexPathForRowAtPoint(p);
    // A touch outside the row on offer withdraws the Delete button and does nothing more, so it
    // cannot select another row by accident.
    if (deleteConfirmRow_ && ip != deleteConfirmRow_) {
        hideDeleteConfirmation();
        pressed_.reset();
        return;
    }
    // One row press at a time. The press in progress may have lost its way to us (its row's
    // cell left the table before the finger lifted): a press whose touch has ended is over.
    if (pressTouch_ && pressTouch_ != touch && e) {
        const auto& all = e->allTouches();
        // The pointer and the identifier must both match, since a touch object at the same address
        // could by now belong to another finger.
        bool live = std::any_of(all.begin(), all.end(),
                                [&](const Touch* o) { return o == pressTouch_ && o->identifier() == pressTouchId_; });
        if (live) return;
    }
    if (pressed_)
        if (auto it = visible_.find(*pressed_); it != visible_.end()) it->second->setHighlighted(false);
    // pressed_ is empty for a touch on a header or footer, yet the touch is still recorded as the
    // current one. The focus follows the pressed row even if the press ends without a tap, so the
    // arrow keys go on from there.
    pressed_ = ip;
    if (ip) focusRow_ = ip;
    pressTouchId_ = touch->identifier();
    pressStart_ = p;
    pressTouch_ = touch;
    if (ip && allowsSelection_ && !deleteConfirmRow_ && (!delegate_ || delegate_->shouldHighlightRow(*this, *ip)))
        if (auto it = visible_.find(*ip); it != visible_.end()) it->second->setHighlighted(true);
}

void TableView::touchesMoved(const TouchSet& t, Event* e) {
    if (t.empty()) return;
    const Touch* touch = t.front();
    if (touch->view() == this) return ScrollView::touchesMoved(t, e);
    if (touch != pressTouch_ || !pressed_) return;
    Point p = touch->locationInView(this);
    double dx = p.x - pressStart_.x, dy = p.y - pressStart_.y;
    if (dx < -30 && std::abs(dy) < 20) {
        IndexPath ip = *pressed_;
        if (auto it = visible_.find(ip); it != visible_.end()) it->second->setHighlighted(false);
        pressed_.reset();
        swipeToDelete(ip);
    } else if (std::abs(dx) > 10 || std::abs(dy) > 10) {
        if (auto it = visible_.find(*pressed_); it != visible_.end()) it->second->setHighlighted(false);
        // A press given up here stays given up even if the finger returns to the row:
        // touchesEnded() finds no pressed row and makes no tap.
        pressed_.reset();
    }
}

void TableView::touchesEnded(const TouchSet& t, Event* e) {
    if (t.empty()) return;
    const Touch* touch = t.front();
    if (touch->view() == this) return ScrollView::touchesEnded(t, e);
    if (touch != pressTouch_) return;
    // The touch is forgotten even when its press was already dropped, which leaves the way free
    // for the next one.
    pressTouch_ = nullptr;
    if (!pressed_) return;
    IndexPath ip = *pressed_;
    // Cleared before tapRow(), whose delegate calls may reload the table or change its rows.
    pressed_.reset();
    if (auto it = visible_.find(ip); it != visible_.end()) it->second->setHighlighted(false);
    // The finger has to lift over the row it pressed. A row that cannot take the focus but holds a
    // text field gives the tap to the field, and tapRow() is then not called.
    if (indexPathForRowAtPoint(touch->locationInView(this)) == ip && !editFieldOfRow(ip)) tapRow(ip);
}

void TableView::touchesCancelled(const TouchSet& t, Event* e) {
    if (t.empty()) return;
    const Touch* touch = t.front();
    // A cancelled press only loses its highlight; no tap or selection follows.
    if (touch == pressTouch_) {
        pressTouch_ = nullptr;
        if (pressed_)
            if (auto it = visible_.find(*pressed_); it != visible_.end()) it->second->setHighlighted(false);
        pressed_.reset();
        return;
    }
    if (touch->view() == this) ScrollView::touchesCancelled(t, e);
}

// ---- keyboard focus -----------------------------------------------------------------

bool TableView::validRow(const IndexPath& ip) const {
    return ip.section >= 0 && ip.row >= 0 && ip.section < int(sections_.size()) &&
           ip.row < int(sections_[ip.section].rowY.size());
}

bool TableViewDelegate::rowTakesKeyboardFocus(TableView& t, const IndexPath& ip) {
    // A row shown without a selection look (one holding a switch or a field) is no place
    // to rest on.
    return shouldHighlightRow(t, ip) && !t.rowShowsNoSelection(ip);
}

bool TableView::rowShowsNoSelection(const IndexPath& ip) const {
    // Only a live cell knows its selection style. A row without one answers false, so it counts as
    // selectable until its cell exists.
    auto it = visible_.find(ip);
    return it != visible_.end() && it->second->selectionStyle() == TableViewCellSelectionStyle::None;
}

bool TableView::rowTakesFocus(const IndexPath& ip) const {
    if (!allowsSelection_ || !validRow(ip)) return false;
    // With a delegate its answer is final, and the cell's style counts only as far as the delegate
    // looks at it.
    if (delegate_) return delegate_->rowTakesKeyboardFocus(const_cast<TableView&>(*this), ip);
    return !rowShowsNoSelection(ip);
}

std::optional<IndexPath> TableView::focusRowFrom(const IndexPath& from, int step) const {
    IndexPath ip = from;
    // The sign of step gives the direction and its size the number of focusable rows to move; 0
    // acts like 1. When the rows run out early, the last one found is returned, so a step of 5
    // with two left lands on the second. No value means there was none.
    int dir = step < 0 ? -1 : 1;
    int left = std::abs(step);
    std::optional<IndexPath> found;
    // Rows that cannot take the focus are passed over; at most a screenful of them in a row.
    for (int guard = 0; guard < 100000; ++guard) {
        ip.row += dir;
        // A loop rather than a single step, since empty sections follow one another: entering one
        // gives row 0 going forward or -1 going back, both out of range, and the walk moves on.
        while (ip.section >= 0 && ip.section < int(sections_.size()) &&
               (ip.row < 0 || ip.row >= int(sections_[ip.section].rowY.size()))) {
            ip.section += dir;
            if (ip.section < 0 || ip.section >= int(sections_.size())) return found;
            ip.row = dir > 0 ? 0 : int(sections_[ip.section].rowY.size()) - 1;
        }
        if (ip.section < 0 || ip.section >= int(sections_.size())) return found;
        if (rowTakesFocus(ip)) {
            found = ip;
            if (--left <= 0) return found;
        }
    }
    return found;
}

std::optional<IndexPath> TableView::focusRowNear(double y, bool backwards) const {
    // The row at y (or the nearest one past it), found by halves within its section.
    for (int s = backwards ? int(sections_.size()) - 1 : 0; s >= 0 && s < int(sections_.size()); s += backwards ? -1 : 1) {
        const auto& ys = sections_[s].rowY;
        const auto& hs = sections_[s].rowH;
        if (ys.empty()) continue;
        // Going forward, a section that ends at or above y has nothing to offer; going back, one
        // that starts below y has none either.
        if (!backwards && ys.back() + hs.back() <= y) continue;
        if (backwards && ys.front() > y) continue;
        // The search finds the first row starting after y, and the one before it holds y. With
        // rows at 22, 66 and 110, y = 70 finds index 2 and gives row 1. A y above the first row
        // gives -1, which the clamp turns into 0.
        int r = int(std::upper_bound(ys.begin(), ys.end(), y) - ys.begin()) - 1;
        r = std::clamp(r, 0, int(ys.size()) - 1);
        if (!backwards && ys[size_t(r)] + hs[size_t(r)] <= y) ++r;
        IndexPath ip{s, r};
        // The row itself is tried first because focusRowFrom() starts with its neighbour. If it
        // refuses the focus, the walk goes on in the direction of the search.
        if (validRow(ip) && rowTakesFocus(ip)) return ip;
        return focusRowFrom(ip, backwards ? -1 : 1);
    }
    return std::nullopt;
}

std::optional<IndexPath> TableView::firstShownFocusRow() const {
    Rect shown = bounds();
    auto ip = focusRowNear(shown.minY(), false);
    // The nearest focusable row may lie below the visible area when none of the rows shown can
    // take the focus, hence the second test. A row only partly in view counts.
    if (ip && rectForRow(*ip).intersects(shown)) return ip;
    return std::nullopt;
}

std::vector<IndexPath> TableView::focusRowsShown() const {
    std::vector<IndexPath> out;
    Rect shown = bounds();
    // Each step goes on from the last focusable row, and the first one out of view ends the list.
    for (auto ip = focusRowNear(shown.minY(), false); ip && rectForRow(*ip).intersects(shown) && out.size() < 1000;
         ip = focusRowFrom(*ip, 1))
        out.push_back(*ip);
    return out;
}

bool TableView::canBecomeFocused() const {
    if (!allowsSelection_ || !dataSource_ || isHidden()) return false;
    // With no focusable row in view the focus has no place to rest, so the table declines it.
    return firstShownFocusRow().has_value();
}

Rect TableView::focusRingRect() const {
    std::optional<IndexPath> ip = focusRow_;
    // When the remembered row is out of view or refuses the focus, the ring goes to the first
    // focusable row shown, without changing focusRow_. It is clipped to the visible area for a row
    // partly scrolled out.
    if (!ip || !rowTakesFocus(*ip) || !rectForRow(*ip).intersects(bounds())) ip = firstShownFocusRow();
    if (!ip) return {};
    return rectForRow(*ip).intersection(bounds());
}

void TableView::focusDidChange(bool focused) {
    // A remembered row that is still in view is kept, so coming back to the table resumes where
    // the keys left off.
    if (focused && (!focusRow_ || !rowTakesFocus(*focusRow_) || !rectForRow(*focusRow_).intersects(bounds())))
        focusRow_ = firstShownFocusRow();
    setNeedsDisplay();
}

void TableView::setFocusedRow(const IndexPath& ip, bool scrollToIt) {
    if (!validRow(ip)) return;
    focusRow_ = ip;
    if (scrollToIt) {
        scrollToRow(ip, TableViewScrollPosition::None, false);
        // The scroll only asks for a layout; running it now gives the row its cell before the
        // caller goes on.
        layoutIfNeeded();
    }
    bumpRenderGeneration();
}

bool TableView::focusedKeyEvent(const KeyEvent& e) {
    // Only key presses without a modifier are handled, so shortcuts with one are reported as not
    // used.
    if (e.type != KeyEvent::KeyDown || (e.modifierFlags & kKeyModifierDeviceMask)) return false;
    if (!focusRow_ || !rowTakesFocus(*focusRow_)) focusRow_ = firstShownFocusRow();
    if (!focusRow_) return false;
    // A copy, because setFocusedRow() changes focusRow_ while this row is still needed as the
    // place to stay.
    IndexPath at = *focusRow_;
    auto keep = shared_from_this();
    auto moveTo = [&](std::optional<IndexPath> ip) {
        if (ip) setFocusedRow(*ip);
        else setFocusedRow(at);  // at an end: stays, in view
        return true;
    };
    // A page is one row less than the visible height, which keeps a row of context, but at least
    // one row. A height of 480 with rows of 44 gives 436.
    double page = std::max(rowHeight_, bounds().height() - rowHeight_);
    switch (e.usage) {
        case kHidUp: return moveTo(focusRowFrom(at, -1));
        case kHidDown: return moveTo(focusRowFrom(at, 1));
        // The huge values lie beyond any content, so the search starts at the very first or last
        // row and still passes over rows that cannot take the focus.
        case kHidHome: return moveTo(focusRowNear(-1e18, false));
        case kHidEnd: return moveTo(focusRowNear(1e18, true));
        case kHidPageUp: return moveTo(focusRowNear(rectForRow(at).midY() - page, true));
        case kHidPageDown: return moveTo(focusRowNear(rectForRow(at).midY() + page, false));
        case kHidReturn:
        case kHidKeypadEnter:
        case kHidSpace:
            // The row is brought into view before it is chosen, since the user may have scrolled
            // it away after focusing it.
            scrollToRow(at, TableViewScrollPosition::None, false);
            tapRow(at);
            return true;
        case kHidRight:
            // The row's detail button, as a tap on it.
            if (TableViewCell* cell = cellForRow(at); cell && cell->accessoryButton() && !cell->accessoryButton()->isHidden()) {
                if (delegate_) delegate_->accessoryButtonTapped(*this, at);
                return true;
            }
            return false;
        default: return false;
    }
}

bool TableView::editFieldOfRow(const IndexPath& ip) {
    // Rows that can take the focus are left to tapRow(), even if they contain a field.
    if (rowTakesFocus(ip)) return false;
    auto it = visible_.find(ip);
    if (it == visible_.end()) return false;
    // The row's one text field, wherever in the row the tap was.
    std::vector<View*> todo{&it->second->contentView()};
    TextField* field = nullptr;
    // The content view's tree is searched with a stack instead of recursion and the first usable
    // field ends the search. Accessory views are outside the content view and are not looked at.
    while (!todo.empty() && !field) {
        View* v = todo.back();
        todo.pop_back();
        if (auto* f = dynamic_cast<TextField*>(v); f && f->isEnabled() && !f->isHidden() && f->isUserInteractionEnabled())
            field = f;
        for (auto& sub : v->subviews()) todo.push_back(sub.get());
    }
    if (!field) return false;
    // A field already being edited is left alone, yet the answer is still true, so that a tap
    // beside it does not select the row.
    if (!field->isFirstResponder()) field->becomeFirstResponder();
    return true;
}

// ---- drawing ------------------------------------------------------------------------

void TableView::drawRect(GraphicsContext& ctx, const Rect& r) {
    ScrollView::drawRect(ctx, r);
    bool grouped = style_ == TableViewStyle::Grouped;
    for (int s = 0; s < int(sections_.size()); ++s) {
        auto& L = sections_[s];
        // Titles are painted on the table itself, but only where no view was supplied, since the
        // view takes the same place.
        if (!L.headerView && !L.headerTitle.empty()) {
            Rect h = rectForHeader(s);
            if (!grouped) ctx.fillRect(h, Color::white(0.95));
            // A grouped title sits near the bottom of its header, close to the rows: in a header
            // from 0 to 38 its text runs from 14 to 32. A plain title uses the full height of its
            // grey band.
            Rect tr = grouped ? Rect{15, h.maxY() - 24, h.width() - 30, 18} : Rect{15, h.minY(), h.width() - 30, h.height()};
            ctx.drawText(L.headerTitle, tr, grouped ? Font::systemFont(13) : Font::boldSystemFont(15),
                         grouped ? Color::white(0.43) : Color::black());
        }
        if (!L.footerView && !L.footerTitle.empty()) {
            Rect f = rectForFooter(s);
            // Footer text wraps over several lines, but the room for it is the footer's height
            // less 4 points at the top. A longer text therefore needs a greater height from the
            // delegate or from footerHeight_.
            ctx.drawText(L.footerTitle, {15, f.minY() + 4, f.width() - 30, f.height() - 4}, Font::systemFont(13),
                         Color::white(0.43), TextAlignment::Left, LineBreakMode::WordWrap, 0, false);
        }
    }
}

}  // namespace ql
