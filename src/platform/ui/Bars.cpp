/*
 * Turns bar items into views and lays out, draws and runs the navigation bar, tab bar and toolbar.
 * Items are plain models with one change handler, which the bar that shows them sets so that a new
 * title or image asks for layout or a redraw. The navigation bar and the toolbar take out and
 * place their item views again on every layout pass, while the tab bar has no subviews and draws
 * and hit tests straight from its items. Taps and keys go back out through stored callbacks, and a
 * bar leaves the change of screen to whoever set them.
 */
#include "platform/ui/Bars.h"

#include <algorithm>

#include "platform/Strings.h"

namespace ql {

// ---- BarButtonItem ------------------------------------------------------------------

BarButtonItem::BarButtonItem(const std::string& title, BarButtonItemStyle style, Action action)
    : title_(title), style_(style), action_(std::move(action)) {}
BarButtonItem::BarButtonItem(ImageRef image, BarButtonItemStyle style, Action action)
    : image_(std::move(image)), style_(style), action_(std::move(action)) {}
// Done and Save also switch the style to Done, which changed() shows as a bold title; the other
// cases keep the plain style.
BarButtonItem::BarButtonItem(BarButtonSystemItem item, Action action)
    : system_(true), systemItem_(item), action_(std::move(action)) {
    switch (item) {
        case BarButtonSystemItem::Done: title_ = L("UI_DONE"); style_ = BarButtonItemStyle::Done; break;
        case BarButtonSystemItem::Cancel: title_ = L("UI_CANCEL"); break;
        case BarButtonSystemItem::Edit: title_ = L("UI_EDIT"); break;
        case BarButtonSystemItem::Save: title_ = L("UI_SAVE"); style_ = BarButtonItemStyle::Done; break;
        case BarButtonSystemItem::Add: title_ = "+"; break;
        case BarButtonSystemItem::Trash: title_ = L("UI_DELETE"); break;
        case BarButtonSystemItem::Refresh: title_ = "\xE2\x9F\xB3"; break;
        case BarButtonSystemItem::Stop: title_ = "\xC3\x97"; break;
        case BarButtonSystemItem::Compose: title_ = "\xE2\x9C\x8E"; break;  // a pencil
        // The two spaces come through here with an empty title; view() builds no button for them.
        default: break;
    }
}
BarButtonItem::BarButtonItem(ViewRef customView) : custom_(std::move(customView)) {}

// Brings the button up to date before telling the bar, so the layout that follows measures the new
// title and font. Until view() has built the button, only the handler runs.
void BarButtonItem::changed() {
    if (button_) {
        button_->setTitle(title_);
        button_->setImage(image_);
        button_->setEnabled(enabled_);
        button_->titleLabel().setFont(style_ == BarButtonItemStyle::Done ? Font::boldSystemFont(17) : Font::systemFont(17));
        // Has to follow the style's font, which it replaces: the plus sign is drawn at 28 points
        // instead of 17.
        if (systemItem_ == BarButtonSystemItem::Add && system_) button_->titleLabel().setFont(Font::systemFont(28));
    }
    if (onChange_) onChange_();
}

void BarButtonItem::setTitle(const std::string& t) {
    title_ = t;
    changed();
}
void BarButtonItem::setImage(ImageRef img) {
    image_ = std::move(img);
    changed();
}
// The bar keeps its own list of the views it placed, so its next layout takes the old view out. A
// null view makes view() fall back to the item's button.
void BarButtonItem::setCustomView(ViewRef v) {
    custom_ = std::move(v);
    changed();
}
void BarButtonItem::setEnabled(bool e) {
    enabled_ = e;
    // A custom view that is a control must be switched as well, since it handles its own touches;
    // other custom views stay as they are.
    if (auto c = std::dynamic_pointer_cast<Control>(custom_)) c->setEnabled(e);
    changed();
}
void BarButtonItem::trigger() {
    if (!enabled_ || !action_) return;
    // The action may drop the last reference to this item, or replace the action while it runs.
    // Holding the item and calling a copy keeps both alive until the call returns.
    auto keep = shared_from_this();
    auto a = action_;
    a(*this);
}

// The button is built on first use and then reused, so repeated layouts place the same view. A
// custom view wins even on an item that has a button.
ViewRef BarButtonItem::view() {
    if (custom_) return custom_;
    if (isFlexibleSpace() || isFixedSpace()) return nullptr;
    if (!button_) {
        button_ = Button::make(ButtonType::System);
        // The item owns the button and the button owns this closure; a strong reference here would
        // make a cycle and neither would be freed.
        std::weak_ptr<BarButtonItem> weak = shared_from_this();
        button_->addTarget(kControlEventTouchUpInside, [weak](Control&, unsigned) {
            if (auto self = weak.lock()) self->trigger();
        });
        // Bars call view() in the middle of their layout. The handler is taken off while the new
        // button is filled, or changed() would ask the bar for another layout.
        auto keep = onChange_;
        onChange_ = nullptr;
        changed();
        onChange_ = keep;
    }
    return button_;
}

// ---- NavigationItem -----------------------------------------------------------------

void NavigationItem::setLeftBarButtonItem(BarButtonItemRef i, bool) {
    // Replaces the whole left side, however many items it had; a null item just empties it.
    left_.clear();
    if (i) left_.push_back(std::move(i));
    changed();
}
void NavigationItem::setRightBarButtonItem(BarButtonItemRef i, bool) {
    right_.clear();
    if (i) right_.push_back(std::move(i));
    changed();
}

// ---- NavigationBar ------------------------------------------------------------------

NavigationBar::NavigationBar() {
    back_ = Button::make(ButtonType::System);
    back_->setContentHorizontalAlignment(ControlContentHorizontalAlignment::Left);
    back_->addTarget(kControlEventTouchUpInside, [this](Control&, unsigned) {
        if (onBack_) {
            // Runs a copy, so the handler can be replaced from inside the call.
            auto fn = onBack_;
            fn();
        }
    });
    title_ = std::make_shared<Label>();
    title_->setFont(Font::boldSystemFont(17));
    title_->setTextAlignment(TextAlignment::Center);
    addSubview(back_);
    addSubview(title_);
    setAutoresizingMask(kAutoresizingFlexibleWidth);
}

Color NavigationBar::barTintColor() const {
    if (hasBarTint_) return barTint_;
    return style_ == BarStyle::Black ? Color::white(0.1) : Color::white(0.97);
}

// Old items are unhooked before the new top item is hooked: an item in both lists would otherwise
// lose its handler. Without the unhooking, an item kept elsewhere would go on calling into this
// bar.
void NavigationBar::setItems(std::vector<NavigationItemRef> items) {
    for (auto& i : items_) i->setChangeHandler(nullptr);
    items_ = std::move(items);
    if (auto top = topItem()) top->setChangeHandler([this] { setNeedsLayout(); });
    setNeedsLayout();
}

// An empty result hides the back button. With "Home" below "Details" the result is "Home"; if the
// lower item has neither a back item nor a title it is the general word, and a left item on the
// top screen gives "".
std::string NavigationBar::backButtonTitle() const {
    auto prev = backItem();
    auto top = topItem();
    if (!prev || !top || top->hidesBackButton() || top->leftBarButtonItem()) return "";
    if (prev->backBarButtonItem()) return prev->backBarButtonItem()->title();
    if (!prev->title().empty()) return prev->title();
    return L("UI_BACK");
}

void NavigationBar::layoutSubviews() {
    // As the platform does: a back button whose title crowds out the screen's title, or
    // does not fit in its own third of the bar, says only "Back".
    std::string backTitle = backButtonTitle();
    // The second pass can start afresh because layoutWithBackTitle first takes out what the first
    // one placed. Its result is ignored, as there is no shorter title left to try.
    if (!layoutWithBackTitle(backTitle) && !backTitle.empty() && backTitle != L("UI_BACK"))
        layoutWithBackTitle(L("UI_BACK"));
}

// Works inwards from both edges: left and right mark the free span that remains, and the title
// gets what the buttons leave. On a bar 320 wide, a back button needing 90 moves left to 106 and a
// right item 50 wide moves right to 254. A title 100 wide is then centred at x 110, while one 140
// wide would start at 90 and is pushed to 106.
bool NavigationBar::layoutWithBackTitle(const std::string& backTitle) {
    // A custom view may have been moved to another parent since the last layout, so only views
    // still in this bar are removed.
    for (auto& v : itemViews_)
        if (v->superview() == this) v->removeFromSuperview();
    itemViews_.clear();
    auto top = topItem();
    double h = bounds().height(), w = bounds().width();
    double left = 8, right = w - 8;
    back_->setHidden(backTitle.empty());
    bool backFits = true;  // the back button shows its whole title
    if (!backTitle.empty()) {
        back_->setTitle("\xE2\x80\xB9 " + backTitle);
        double need = textSize(back_->currentTitle(), back_->titleLabel().font()).width + 16;
        // The back button gets a third of the bar at most. At width 320 that is about 106.7, so a
        // need of 120 is cut and backFits turns false.
        double bw = std::min(w / 3, need);
        backFits = bw >= need;
        back_->setFrame({left, 0, bw, h});
        left += bw + 8;
    }
    auto place = [&](const BarButtonItemRef& item, bool atLeft) {
        ViewRef v = item->view();
        if (!v) return;
        Size s = v->sizeThatFits({0, h});
        if (item->width() > 0) s.width = item->width();
        // The item's own button is measured from its title and image with 12 points of padding, 30
        // at least: a 40 point title gives 52. A button passed as custom view keeps the size found
        // above.
        if (auto b = std::dynamic_pointer_cast<Button>(v); b && !item->customView())
            s.width = std::max(30.0, textSize(b->currentTitle(), b->titleLabel().font()).width + 12 +
                                         (b->currentImage() ? b->currentImage()->size().width : 0));
        // A view that reports no height fills the bar, and a taller one is cut to it.
        s.height = std::min(s.height > 0 ? s.height : h, h);
        double x = atLeft ? left : right - s.width;
        v->setFrame({x, (h - s.height) / 2, s.width, s.height});
        if (atLeft) left += s.width + 8;
        else right -= s.width + 8;
        addSubview(v);
        itemViews_.push_back(v);
        // Hooked on each layout, because a navigation item's button lists can change between
        // layouts.
        item->setChangeHandler([this] { setNeedsLayout(); });
    };
    if (top) {
        for (auto& i : top->leftBarButtonItems()) place(i, true);
        // Right items go from the edge inwards, so the first in the list is the outermost: at
        // width 320, widths 40 and 30 land at x 272 and 234.
        for (auto& i : top->rightBarButtonItems()) place(i, false);
    }
    // The title (or title view) is centred on the bar when there is room, else between
    // the items.
    ViewRef tv = top ? top->titleView() : nullptr;
    title_->setHidden(tv != nullptr);
    title_->setTextColor(titleColor_);
    if (tv) {
        Size s = tv->bounds().size;
        double tw = std::min(s.width, std::max(0.0, right - left));
        // The inner max keeps the upper limit from falling below left when the buttons use up the
        // bar; std::clamp needs its limits in order.
        double x = std::clamp(w / 2 - tw / 2, left, std::max(left, right - tw));
        tv->setFrame({x, (h - s.height) / 2, tw, s.height});
        addSubview(tv);
        itemViews_.push_back(tv);
    } else {
        title_->setText(top ? top->title() : "");
        double full = textSize(title_->text(), title_->font()).width;
        double tw = std::min(full, std::max(0.0, right - left));
        double x = std::clamp(w / 2 - tw / 2, left, std::max(left, right - tw));
        title_->setFrame({x, 0, tw, h});
        // A cut title also counts as a failure, so a long back title gives way to it. With a title
        // view only the back button's fit counts.
        return tw >= full && backFits;
    }
    return backFits;
}

void NavigationBar::drawRect(GraphicsContext& ctx, const Rect&) {
    ctx.fillRect(bounds(), barTintColor());
    ctx.fillRect({0, bounds().height() - 0.5, bounds().width(), 0.5}, Color::white(0, 0.3));
}

// ---- TabBar -------------------------------------------------------------------------

TabBar::TabBar() { setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin); }

// Changes only need a redraw here, as there are no subviews. A selection still in range is kept by
// index; selection 4 with three new items becomes 0, and with none it becomes -1. The select
// handler is not called.
void TabBar::setItems(std::vector<TabBarItemRef> items) {
    for (auto& i : items_) i->setChangeHandler(nullptr);
    items_ = std::move(items);
    for (auto& i : items_) i->setChangeHandler([this] { setNeedsDisplay(); });
    if (selected_ >= int(items_.size())) selected_ = items_.empty() ? -1 : 0;
    setNeedsDisplay();
}
void TabBar::setSelectedIndex(int i) {
    selected_ = (i >= 0 && i < int(items_.size())) ? i : -1;
    setNeedsDisplay();
}
// Tabs share the width equally: at 320 with four tabs, tab 2 starts at 160. Counting at least one
// tab avoids a division by zero on an empty bar.
Rect TabBar::itemRect(int i) const {
    int n = std::max<int>(1, int(items_.size()));
    double w = bounds().width() / n;
    return {bounds().minX() + i * w, bounds().minY(), w, bounds().height()};
}
int TabBar::itemAt(const Point& p) const {
    for (int i = 0; i < int(items_.size()); ++i)
        if (itemRect(i).contains(p)) return i;
    return -1;
}
void TabBar::touchesBegan(const TouchSet& t, Event*) {
    pressed_ = t.empty() ? -1 : itemAt(t.front()->locationInView(this));
}
// A tap counts only when it ends on the tab where it began. The selection is not changed here; the
// handler has to call setSelectedIndex. A tap on the tab already selected is reported too.
void TabBar::touchesEnded(const TouchSet& t, Event*) {
    int i = t.empty() ? -1 : itemAt(t.front()->locationInView(this));
    int p = pressed_;
    pressed_ = -1;
    if (i < 0 || i != p || !items_[i]->isEnabled()) return;
    if (onSelect_) {
        auto fn = onSelect_;
        fn(i);
    }
}
bool TabBar::focusedKeyEvent(const KeyEvent& e) {
    if (e.type != KeyEvent::KeyDown || !onSelect_ || items_.empty()) return false;
    // With nothing selected, the keys start from tab 0.
    int n = int(items_.size()), at = std::clamp(selected_, 0, n - 1), to = -1;
    switch (e.usage) {
        case kHidLeft:
        case kHidRight: {
            int step = e.usage == kHidLeft ? -1 : 1;
            // Steps over disabled tabs: from tab 0 with tab 1 disabled, Right picks tab 2.
            for (int i = at + step; i >= 0 && i < n && to < 0; i += step)
                if (items_[i]->isEnabled()) to = i;
            if (to < 0) return true;  // at an end
            break;
        }
        case kHidReturn:
        case kHidKeypadEnter:
        case kHidSpace: to = at; break;
        default: return false;
    }
    // The handler may remove this bar, so it is kept alive until the return.
    auto keep = shared_from_this();
    auto fn = onSelect_;
    fn(to);
    return true;
}

Rect TabBar::focusRingRect() const { return itemRect(std::clamp(selected_, 0, std::max(0, int(items_.size()) - 1))).insetBy(2, 2); }

void TabBar::drawRect(GraphicsContext& ctx, const Rect&) {
    ctx.fillRect(bounds(), barTint_);
    ctx.fillRect({0, 0, bounds().width(), 0.5}, Color::white(0, 0.3));
    Color tint = tintColor();
    for (int i = 0; i < int(items_.size()); ++i) {
        Rect r = itemRect(i);
        bool sel = i == selected_;
        // Labels read at 4.5:1 at least on the bar (and on the selected tab's band): the
        // tint darkened for the selected one, a dark grey for the others.
        Color fg = sel ? Color(tint.r * 0.72, tint.g * 0.72, tint.b * 0.72, tint.a) : Color::white(0.36);
        if (!items_[i]->isEnabled()) fg = fg.withAlpha(0.4);
        if (sel) {
            // The selected tab: a tinted band and a marker line along the top.
            ctx.fillRect(r, tint.withAlpha(0.12));
            ctx.fillRect({r.minX(), r.minY(), r.width(), 3}, tint);
        }
        ImageRef img = sel && items_[i]->selectedImage() ? items_[i]->selectedImage() : items_[i]->image();
        if (img) {
            Size s = img->size();
            // Shrinks an image to fit 30 by 30 but does not enlarge it: 60 by 40 gives a factor of
            // 0.5 and is drawn 30 by 20. The inner max guards against a zero size.
            double k = std::min(1.0, std::min(30 / std::max(1.0, s.width), 30 / std::max(1.0, s.height)));
            Rect ir{r.midX() - s.width * k / 2, r.minY() + 3 + (30 - s.height * k) / 2, s.width * k, s.height * k};
            ctx.drawImage(*img, ir, sel ? 1.0 : 0.55);
        } else {
            ctx.fillRoundedRect({r.midX() - 12, r.minY() + 7, 24, 24}, 5, fg.withAlpha(fg.a * 0.6));
        }
        ctx.drawText(items_[i]->title(), {r.minX() + 2, r.minY() + 33, r.width() - 4, 15}, Font::systemFont(12), fg,
                     TextAlignment::Center);
        if (!items_[i]->badgeValue().empty()) {
            // The badge is at least as wide as it is high, so a short value sits in a circle; text
            // 12 wide gives a badge of 20.
            Rect b{r.midX() + 6, r.minY() + 2, std::max(18.0, textSize(items_[i]->badgeValue(), Font::systemFont(12)).width + 8), 18};
            ctx.fillRoundedRect(b, 9, Color::red());
            ctx.drawText(items_[i]->badgeValue(), b, Font::systemFont(12), Color::whiteColor(), TextAlignment::Center);
        }
    }
}

// ---- Toolbar ------------------------------------------------------------------------

Toolbar::Toolbar() { setAutoresizingMask(kAutoresizingFlexibleWidth); }
Toolbar::Toolbar(const Rect& f) : View(f) { setAutoresizingMask(kAutoresizingFlexibleWidth); }

Color Toolbar::barTintColor() const {
    if (hasBarTint_) return barTint_;
    // Translucency only shows in the black style.
    return style_ == BarStyle::Black ? Color::white(0.08, translucent_ ? 0.85 : 1) : Color::white(0.97);
}

void Toolbar::setItems(std::vector<BarButtonItemRef> items, bool) {
    for (auto& i : items_) i->setChangeHandler(nullptr);
    items_ = std::move(items);
    for (auto& i : items_) i->setChangeHandler([this] { setNeedsLayout(); });
    setNeedsLayout();
    // Lays out at once, so the item views have their frames when this returns.
    layoutIfNeeded();
}

// Measures the items first, then places them, because flexible spaces share what is left over. At
// width 320 with two 50 point buttons round one flexible space, spare is 320 - 12 - 100 - 16 =
// 192, and the second button runs from 264 to 314, 6 points from the edge.
void Toolbar::layoutSubviews() {
    for (auto& v : views_)
        if (v->superview() == this) v->removeFromSuperview();
    views_.clear();
    double h = bounds().height();
    struct Slot {
        ViewRef v;
        double w;
        bool flex;
    };
    std::vector<Slot> slots;
    double fixed = 0;
    int flex = 0;
    for (auto& i : items_) {
        if (i->isFlexibleSpace()) {
            slots.push_back({nullptr, 0, true});
            ++flex;
            continue;
        }
        ViewRef v = i->view();
        double w = i->width();
        if (v && w <= 0) {
            // A custom view keeps the width it already has and is asked for its size only when it
            // has none.
            if (i->customView()) w = v->frame().width() > 0 ? v->frame().width() : v->sizeThatFits({0, h}).width;
            else if (auto b = std::dynamic_pointer_cast<Button>(v))
                w = std::max(30.0, textSize(b->currentTitle(), b->titleLabel().font()).width + 12 +
                                       (b->currentImage() ? b->currentImage()->size().width : 0));
        }
        slots.push_back({v, w, false});
        fixed += w;
    }
    double spare = std::max(0.0, bounds().width() - 12 - fixed - 8.0 * std::max<int>(0, int(slots.size()) - 1));
    double x = 6;
    for (auto& s : slots) {
        if (s.flex) {
            x += spare / std::max(1, flex) + 8;
            continue;
        }
        if (s.v) {
            // A view that already has a height within the bar keeps it and is centred; otherwise
            // it takes the bar's height.
            double vh = s.v->frame().height() > 0 && s.v->frame().height() <= h ? s.v->frame().height() : h;
            s.v->setFrame({x, (h - vh) / 2, s.w, vh});
            addSubview(s.v);
            views_.push_back(s.v);
        }
        // A fixed space has no view but still moves x on by its width.
        x += s.w + 8;
    }
}

void Toolbar::drawRect(GraphicsContext& ctx, const Rect&) { ctx.fillRect(bounds(), barTintColor()); }

}  // namespace ql
