// Bar items and the bars: navigation bar, tab bar and toolbar.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"

namespace ql {

// The two spaces are gaps and get no view. For the others the value picks the title and style in
// the item's constructor, and Add also gets a larger font.
enum class BarButtonSystemItem {
    Done = 0, Cancel = 1, Edit = 2, Save = 3, Add = 4, FlexibleSpace = 5, FixedSpace = 6, Compose = 7, Reply = 8,
    Action = 9, Organize = 10, Bookmarks = 11, Search = 12, Refresh = 13, Stop = 14, Camera = 15, Trash = 16,
    Play = 17, Pause = 18, Rewind = 19, FastForward = 20
};
// Only Done changes the look, by a bold title; Plain and Bordered come out the same.
enum class BarButtonItemStyle { Plain = 0, Bordered = 1, Done = 2 };
enum class BarStyle { Default = 0, Black = 1 };

// Describes one button, space or custom view in a bar, and owns the button made for it. It must be
// held by a shared_ptr, since view() and trigger() call shared_from_this. There is one button and
// one change handler, so an item belongs in one bar at a time.
class BarButtonItem : public std::enable_shared_from_this<BarButtonItem> {
public:
    using Action = std::function<void(BarButtonItem&)>;
    BarButtonItem(const std::string& title, BarButtonItemStyle style, Action action);
    BarButtonItem(ImageRef image, BarButtonItemStyle style, Action action);
    BarButtonItem(BarButtonSystemItem item, Action action);
    explicit BarButtonItem(ViewRef customView);
    static std::shared_ptr<BarButtonItem> flexibleSpace() {
        return std::make_shared<BarButtonItem>(BarButtonSystemItem::FlexibleSpace, nullptr);
    }

    const std::string& title() const { return title_; }
    void setTitle(const std::string& t);
    ImageRef image() const { return image_; }
    void setImage(ImageRef img);
    BarButtonItemStyle style() const { return style_; }
    void setStyle(BarButtonItemStyle s) { style_ = s; changed(); }
    bool isSystemItem() const { return system_; }
    BarButtonSystemItem systemItem() const { return systemItem_; }
    // The system_ test is needed because systemItem_ holds a default value in items that are not
    // system items.
    bool isFlexibleSpace() const { return system_ && systemItem_ == BarButtonSystemItem::FlexibleSpace; }
    bool isFixedSpace() const { return system_ && systemItem_ == BarButtonSystemItem::FixedSpace; }
    ViewRef customView() const { return custom_; }
    void setCustomView(ViewRef v);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e);
    double width() const { return width_; }
    void setWidth(double w) { width_ = w; changed(); }
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }
    // Needs no changed() call, as the button's target goes through trigger(), which reads the
    // current action at each tap.
    void setAction(Action a) { action_ = std::move(a); }
    // Runs the action (what a tap does).
    void trigger();
    // The view that stands for the item in a bar: the custom view or a button; null for
    // spaces.
    ViewRef view();
    // Bars listen for changes to lay out again.
    void setChangeHandler(std::function<void()> fn) { onChange_ = std::move(fn); }

private:
    // Called by the setters that affect the look or size of the item; a new setter of that kind
    // must call it too.
    void changed();
    std::string title_;
    ImageRef image_;
    BarButtonItemStyle style_ = BarButtonItemStyle::Plain;
    bool system_ = false;
    // Has a meaning only when system_ is true.
    BarButtonSystemItem systemItem_ = BarButtonSystemItem::Done;
    ViewRef custom_;
    // Null until the first view() call.
    std::shared_ptr<Button> button_;
    bool enabled_ = true;
    // Zero means that the bar measures the view. For a fixed space in a toolbar it is the size of
    // the gap.
    double width_ = 0;
    int tag_ = 0;
    Action action_;
    std::function<void()> onChange_;
};
using BarButtonItemRef = std::shared_ptr<BarButtonItem>;

// Holds what one screen shows in the navigation bar. The bar hooks itself to the top item only and
// reads the item below it for the back title.
class NavigationItem {
public:
    explicit NavigationItem(const std::string& title = "") : title_(title) {}
    const std::string& title() const { return title_; }
    void setTitle(const std::string& t) { title_ = t; changed(); }
    ViewRef titleView() const { return titleView_; }
    void setTitleView(ViewRef v) { titleView_ = std::move(v); changed(); }
    // The first of the left items, or null. Any left item on the top screen also replaces the back
    // button.
    BarButtonItemRef leftBarButtonItem() const { return left_.empty() ? nullptr : left_.front(); }
    void setLeftBarButtonItem(BarButtonItemRef i, bool animated = false);
    const std::vector<BarButtonItemRef>& leftBarButtonItems() const { return left_; }
    void setLeftBarButtonItems(std::vector<BarButtonItemRef> items) { left_ = std::move(items); changed(); }
    BarButtonItemRef rightBarButtonItem() const { return right_.empty() ? nullptr : right_.front(); }
    void setRightBarButtonItem(BarButtonItemRef i, bool animated = false);
    const std::vector<BarButtonItemRef>& rightBarButtonItems() const { return right_; }
    void setRightBarButtonItems(std::vector<BarButtonItemRef> items) { right_ = std::move(items); changed(); }
    // The item shown as the back button of the screen pushed after this one.
    BarButtonItemRef backBarButtonItem() const { return back_; }
    // The bar uses this item's title only; a tap on the back button runs the bar's back handler,
    // not this item's action.
    void setBackBarButtonItem(BarButtonItemRef i) { back_ = std::move(i); changed(); }
    bool hidesBackButton() const { return hidesBack_; }
    void setHidesBackButton(bool h, bool animated = false) { (void)animated; hidesBack_ = h; changed(); }
    const std::string& prompt() const { return prompt_; }
    void setPrompt(const std::string& p) { prompt_ = p; changed(); }
    // There is one slot: the bar fills it for its top item and clears it when the stack is
    // replaced.
    void setChangeHandler(std::function<void()> fn) { onChange_ = std::move(fn); }

private:
    void changed() {
        if (onChange_) onChange_();
    }
    std::string title_, prompt_;
    ViewRef titleView_;
    std::vector<BarButtonItemRef> left_, right_;
    BarButtonItemRef back_;
    bool hidesBack_ = false;
    std::function<void()> onChange_;
};
using NavigationItemRef = std::shared_ptr<NavigationItem>;

// Shows the last item of a stack, with a back button named after the one before it. It does not
// change the stack itself: a tap on the back button runs the back handler, and the new stack comes
// in through setItems.
class NavigationBar : public View {
public:
    // Only the proposed height; layout works with the actual bounds.
    static constexpr double kHeight = 44;
    NavigationBar();
    void setItems(std::vector<NavigationItemRef> items);
    const std::vector<NavigationItemRef>& items() const { return items_; }
    // The end of the list is the visible screen.
    NavigationItemRef topItem() const { return items_.empty() ? nullptr : items_.back(); }
    // Null with fewer than two items, and then there is no back button.
    NavigationItemRef backItem() const { return items_.size() < 2 ? nullptr : items_[items_.size() - 2]; }
    BarStyle barStyle() const { return style_; }
    void setBarStyle(BarStyle s) { style_ = s; setNeedsDisplay(); }
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool t) { translucent_ = t; }
    // Background of the bar; unset, it follows the bar style.
    Color barTintColor() const;
    // From here on the bar style no longer affects the background.
    void setBarTintColor(const Color& c) { barTint_ = c; hasBarTint_ = true; setNeedsDisplay(); }
    Color titleTextColor() const { return titleColor_; }
    // Asks for layout, not just a redraw, because layout is what hands the colour to the title
    // label.
    void setTitleTextColor(const Color& c) { titleColor_ = c; setNeedsLayout(); }
    // The back button's tap (the navigation controller pops).
    void setBackHandler(std::function<void()> fn) { onBack_ = std::move(fn); }
    // The bar keeps ownership; the pointer must not outlive it.
    Button* backButton() const { return back_.get(); }
    Label* titleLabel() const { return title_.get(); }
    // The title shown by the back button for the current stack ("" when there is none).
    std::string backButtonTitle() const;
    Size sizeThatFits(const Size& s) const override { return {s.width, kHeight}; }
    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    // Lays the bar out with this back title; false when the title had to be cut short.
    bool layoutWithBackTitle(const std::string& backTitle);
    std::vector<NavigationItemRef> items_;
    std::shared_ptr<Button> back_;
    std::shared_ptr<Label> title_;
    // The item views and title view placed by the last layout, kept so that the next one can
    // remove them. The back button and title label are not among them, as they stay in the bar and
    // are only hidden.
    std::vector<ViewRef> itemViews_;
    BarStyle style_ = BarStyle::Default;
    bool translucent_ = true, hasBarTint_ = false;
    Color barTint_;
    Color titleColor_ = Color::black();
    std::function<void()> onBack_;
};

// One tab's title, images, badge and enabled flag. It has no view of its own: the bar draws it and
// redraws when the change handler runs.
class TabBarItem {
public:
    TabBarItem(const std::string& title = "", ImageRef image = nullptr, int tag = 0)
        : title_(title), image_(std::move(image)), tag_(tag) {}
    const std::string& title() const { return title_; }
    void setTitle(const std::string& t) { title_ = t; changed(); }
    ImageRef image() const { return image_; }
    void setImage(ImageRef i) { image_ = std::move(i); changed(); }
    ImageRef selectedImage() const { return selected_; }
    // Optional; without it the selected tab shows the normal image.
    void setSelectedImage(ImageRef i) { selected_ = std::move(i); changed(); }
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }
    const std::string& badgeValue() const { return badge_; }
    // An empty string means no badge.
    void setBadgeValue(const std::string& b) { badge_ = b; changed(); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; changed(); }
    void setChangeHandler(std::function<void()> fn) { onChange_ = std::move(fn); }

private:
    void changed() {
        if (onChange_) onChange_();
    }
    std::string title_, badge_;
    ImageRef image_, selected_;
    int tag_;
    bool enabled_ = true;
    std::function<void()> onChange_;
};
using TabBarItemRef = std::shared_ptr<TabBarItem>;

// Draws equal-width tabs and reports the chosen one by index. Touches and keys only call the
// select handler; the highlight moves when setSelectedIndex is called.
class TabBar : public View {
public:
    static constexpr double kHeight = 49;
    TabBar();
    void setItems(std::vector<TabBarItemRef> items);
    const std::vector<TabBarItemRef>& items() const { return items_; }
    int selectedIndex() const { return selected_; }
    void setSelectedIndex(int i);
    Rect itemRect(int i) const;
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool t) { translucent_ = t; }
    Color barTintColor() const { return barTint_; }
    void setBarTintColor(const Color& c) { barTint_ = c; setNeedsDisplay(); }
    // A tap on an item.
    void setSelectHandler(std::function<void(int)> fn) { onSelect_ = std::move(fn); }
    Size sizeThatFits(const Size& s) const override { return {s.width, kHeight}; }
    void touchesBegan(const TouchSet& t, Event* e) override;
    // Moves are ignored, because only the start and end of a touch decide a tap.
    void touchesMoved(const TouchSet&, Event*) override {}
    void touchesEnded(const TouchSet& t, Event* e) override;
    // Forgets the pressed tab, so a later touch end cannot match it.
    void touchesCancelled(const TouchSet&, Event*) override { pressed_ = -1; }
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    // The keyboard focus shows on the chosen tab: the Left and Right arrows choose the tab
    // beside it (as a tap does), Return and Space tap the chosen one.
    bool canBecomeFocused() const override { return !items_.empty() && onSelect_ != nullptr; }
    bool focusedKeyEvent(const KeyEvent& e) override;
    Rect focusRingRect() const override;

private:
    int itemAt(const Point& p) const;
    std::vector<TabBarItemRef> items_;
    // Both are indexes into items_, or -1 for none. setItems and setSelectedIndex keep selected_
    // in range; pressed_ lasts from touch start to touch end.
    int selected_ = -1, pressed_ = -1;
    bool translucent_ = true;
    Color barTint_ = Color::white(0.97);
    std::function<void(int)> onSelect_;
};

// A row of items with fixed and flexible spaces. Unlike the navigation bar it hooks every item
// when the list is set, not during layout.
class Toolbar : public View {
public:
    static constexpr double kHeight = 44;
    Toolbar();
    explicit Toolbar(const Rect& f);
    void setItems(std::vector<BarButtonItemRef> items, bool animated = false);
    const std::vector<BarButtonItemRef>& items() const { return items_; }
    BarStyle barStyle() const { return style_; }
    void setBarStyle(BarStyle s) { style_ = s; setNeedsDisplay(); }
    bool isTranslucent() const { return translucent_; }
    // Redraws, because the black background's opacity depends on it.
    void setTranslucent(bool t) { translucent_ = t; setNeedsDisplay(); }
    Color barTintColor() const;
    void setBarTintColor(const Color& c) { barTint_ = c; hasBarTint_ = true; setNeedsDisplay(); }
    Size sizeThatFits(const Size& s) const override { return {s.width, kHeight}; }
    void layoutSubviews() override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    std::vector<BarButtonItemRef> items_;
    // The views placed by the last layout, removed again at the start of the next.
    std::vector<ViewRef> views_;
    BarStyle style_ = BarStyle::Default;
    // Until hasBarTint_ is set, barTint_ is ignored and the style decides the background.
    bool translucent_ = true, hasBarTint_ = false;
    Color barTint_;
};

}  // namespace ql
