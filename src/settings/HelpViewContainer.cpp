/*
 * Shows a help topic as a horizontal strip of pages, each a two-section table with text above and
 * an optional zoomable picture below. The container builds the pages, keeps strip, dots, title and
 * button in step while scrolling, and lays everything out again when its size changes. Each page
 * fits its picture once the row has a size, then lets the user pinch, drag or double tap, and
 * springs back after a pause. Flags on the page separate the user's zooming from the code's own,
 * so a resize keeps the former and callbacks ignore the latter.
 */
#include "settings/HelpViewContainer.h"

#include <algorithm>
#include <cmath>

#include "platform/Strings.h"

namespace ql {

namespace {

bool isTablet() { return Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad; }

// Used both to measure the text and to draw it; the two must agree or the row height would be
// wrong.
constexpr double kTextFontSize = 14;
// A picture row never gets less room than this, however long the text.
constexpr double kMinPictureRowHeight = 120;
constexpr int kTextLabelTag = 7101;

// The dots under the pages. The usual white dots vanish on the white page: here the current
// page's dot is blue and the others light grey.
class HelpPageDots : public PageControl {
public:
    void drawRect(GraphicsContext& ctx, const Rect&) override {
        int pages = numberOfPages();
        if (pages == 0 || (pages == 1 && hidesForSinglePage())) return;
        // Dots sit in slots 16 wide, centred as a group; 4.5 on either side centres a 7 point dot
        // in its slot. Three pages in a width of 320 start at 160 - 24 = 136, with dots at 140.5,
        // 156.5 and 172.5.
        double x = bounds().midX() - pages * 8.0;
        for (int i = 0; i < pages; ++i)
            ctx.fillEllipse({x + i * 16 + 4.5, bounds().midY() - 3.5, 7, 7},
                            i == currentPage() ? Color::rgb255(22, 117, 210) : Color::white(0.8));
    }
};

// The viewer's own view: it lays the pages out again whenever its size changes (its first
// placement under the navigation bar, a resized window).
class PagesRootView : public View {
public:
    using View::View;
    // Calls into the controller by plain pointer; the controller's destructor empties it, as the
    // view may be held longer.
    std::function<void()> onLayout;
    void layoutSubviews() override {
        if (onLayout) onLayout();
    }
};

}  // namespace

// ---------------------------------------------------------------- picture view

void HelpPictureScrollView::touchesEnded(const TouchSet& t, Event* e) {
    // Read before the base class handles the end of the touch, which may clear these states.
    // Otherwise the end of a drag or pinch could pass for a double tap.
    bool moved = isDragging() || isZooming();
    ScrollView::touchesEnded(t, e);
    if (!moved && t.size() == 1 && t[0]->tapCount() == 2 && onDoubleTap) onDoubleTap();
}

// ---------------------------------------------------------------- page

HelpTableView::HelpTableView(const Value& page) : QLTableView(Rect{}, TableViewStyle::Grouped) {
    message_ = page["message"].asString();
    // Only "width" selects type 1, which starts at the larger fit ratio; a different or absent
    // value shows the whole picture.
    imageZoomType_ = page["imageZoomType"].asString() == "width" ? 1 : 0;
    bottomImage_ = Image::named(page["imageNamed"].asString());
    setScrollEnabled(false);
    setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight | kAutoresizingFlexibleLeftMargin |
                        kAutoresizingFlexibleRightMargin);
    setSeparatorStyle(TableViewSeparatorStyle::None);
    // Without a picture there is no scroll view, which is why the zoom methods below test for it
    // first.
    if (bottomImage_) {
        scrollView_ = std::make_shared<HelpPictureScrollView>(Rect{});
        scrollView_->setDelegate(this);
        scrollView_->setBackgroundColor(Color::whiteColor());
        scrollView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        scrollView_->setShowsHorizontalScrollIndicator(true);
        scrollView_->setShowsVerticalScrollIndicator(true);
        imageView_ = std::make_shared<ImageView>(bottomImage_);
        Size s = bottomImage_->size();
        imageView_->setFrame({0, 0, s.width, s.height});
        scrollView_->addSubview(imageView_);
        scrollView_->setContentSize(s);
        // Delayed callbacks hold this flag weakly next to the plain pointer. They act only if the
        // flag still exists and is true, so they cannot run on a destroyed page.
        std::weak_ptr<bool> alive = alive_;
        scrollView_->onDoubleTap = [this, alive] {
            if (auto a = alive.lock(); a && *a) doubleTap();
        };
    }
    setDataSource(this);
    setDelegate(this);
}

HelpTableView::~HelpTableView() {
    *alive_ = false;
    // A pending spring-back would otherwise stay scheduled for a page that no longer exists.
    if (zoomResetTimer_) zoomResetTimer_->invalidate();
    if (scrollView_) {
        scrollView_->setDelegate(nullptr);
        scrollView_->onDoubleTap = nullptr;
    }
    setDelegate(nullptr);
    setDataSource(nullptr);
}

void HelpTableView::setMessage(const std::string& m) {
    // The container sets the text at each appearance; an unchanged one must not rebuild the rows
    // and move the picture to another cell.
    if (m == message_) return;
    message_ = m;
    reloadData();
}

double HelpTableView::textWidthForTableWidth(double tableWidth) {
    // Side margins total 90 on a tablet and 40 elsewhere, so 320 on a phone gives 280. The lower
    // limit of 40 keeps wrapping workable while the table still has no width, as right after
    // construction.
    return std::max(40.0, tableWidth - (isTablet() ? 90 : 40));
}

double HelpTableView::textRowHeight(const std::string& text, double tableWidth) {
    Font font = Font::systemFont(kTextFontSize);
    auto lines = layoutTextLines(text, font, textWidthForTableWidth(tableWidth), 0, LineBreakMode::WordWrap);
    // The extra 20 is 10 points above and 10 below the text, and callers subtract it for the label
    // itself. Three lines of 16.5 make 49.5, rounded up to 50, so the row is 70.
    return std::ceil(double(lines.size()) * textMeasurer().lineHeight(font)) + 20;
}

double HelpTableView::heightForRow(TableView&, const IndexPath& ip) {
    double textHeight = textRowHeight(message_, bounds().width());
    if (ip.section == 0) return textHeight;
    // The picture row takes what the text leaves. On a phone, a page 460 high with a 70 point text
    // row gives 460 - 70 - 22 - 30 = 338. A page of 200 would give 78 and gets the minimum of 120
    // instead.
    double h = bounds().height() - textHeight - 22 - (isTablet() ? 54 : 30);
    return std::max(kMinPictureRowHeight, std::floor(h));
}

TableViewCellRef HelpTableView::cellForRow(TableView&, const IndexPath& ip) {
    auto cell = dequeueReusableCell("helpview");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "helpview");
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    cell->setSeparatorVisible(false);
    // Text and picture rows share one reuse identifier, so a recycled cell may still carry the
    // other row's content. The loop walks a copy because removing a subview changes the list. The
    // picture row leaves here empty and is filled in willDisplayCell.
    for (auto& sub : std::vector<ViewRef>(cell->contentView().subviews()))
        if (sub.get() != cell->textLabel() && sub.get() != cell->imageView()) sub->removeFromSuperview();
    cell->textLabel()->setText("");
    double width = bounds().width();
    // A new cell starts narrower than the table: it takes the table's width before its
    // text is laid out, so that the text does not grow with it.
    cell->setFrame({0, 0, width, cell->frame().height()});
    if (ip.section == 0) {
        double textWidth = textWidthForTableWidth(width);
        auto label = std::make_shared<Label>(
            Rect{std::floor((width - textWidth) / 2), 10, textWidth, textRowHeight(message_, width) - 20});
        label->setTag(kTextLabelTag);
        label->setFont(Font::systemFont(kTextFontSize));
        label->setNumberOfLines(0);
        label->setLineBreakMode(LineBreakMode::WordWrap);
        label->setText(message_);
        label->setBackgroundColor(Color::clear());
        label->setAutoresizingMask(kAutoresizingFlexibleWidth);
        cell->contentView().addSubview(label);
    }
    return cell;
}

void HelpTableView::willDisplayCell(TableView&, TableViewCell& cell, const IndexPath& ip) {
    if (ip.section != 1 || !scrollView_) return;
    // The picture's view lies on top inside the cell, as large as the cell's content.
    scrollView_->removeFromSuperview();
    scrollView_->setFrame(cell.contentView().bounds());
    cell.contentView().addSubview(scrollView_);
    scheduleReadjust();
}

void HelpTableView::setFrame(const Rect& f) {
    Size old = bounds().size;
    QLTableView::setFrame(f);
    // Both row heights depend on the page's size, so a real change of size rebuilds them; a mere
    // move, as when pages are placed side by side, does not.
    if (old != bounds().size) {
        reloadData();
        // Before the first fitting there is nothing to correct; displaying the picture row
        // schedules that one.
        if (scrollView_ && hasAdjustedScrollView_) scheduleReadjust();
    }
}

void HelpTableView::scheduleReadjust() {
    std::weak_ptr<bool> alive = alive_;
    // Waits for the run loop so that the cell layout under way can settle before the picture is
    // measured. Several requests may queue up; readjustScrollView returns early for a size it has
    // already fitted.
    RunLoop::main().perform([this, alive] {
        if (auto a = alive.lock(); a && *a) readjustScrollView();
    });
}

double HelpTableView::fitRatio(bool larger) const {
    if (!scrollView_ || !bottomImage_) return 1;
    Size view = scrollView_->bounds().size, pic = bottomImage_->size();
    if (view.width <= 0 || view.height <= 0 || pic.width <= 0 || pic.height <= 0) return 1;
    // For a 600 by 400 picture in a 300 by 300 view the ratios are 0.5 and 0.75. The smaller shows
    // the whole picture, the larger fills the view and leaves part of it to scroll. A missing size
    // gives 1 above, which avoids dividing by zero.
    double rw = view.width / pic.width, rh = view.height / pic.height;
    return larger ? std::max(rw, rh) : std::min(rw, rh);
}

double HelpTableView::startingZoom() const {
    if (!scrollView_) return 1;
    double z = imageZoomType_ == 1 ? fitRatio(true) : fitRatio(false);
    // Depends on the zoom range, so readjustScrollView must set the limits first. A 100 by 100
    // picture in a 300 by 300 view has a ratio of 3 but starts at 1, the maximum.
    return std::clamp(z, scrollView_->minimumZoomScale(), scrollView_->maximumZoomScale());
}

void HelpTableView::readjustScrollView() {
    if (!scrollView_) return;
    Size size = scrollView_->bounds().size;
    if (size.width <= 0 || size.height <= 0) return;
    // A repeated request for the same size must not undo what the user is looking at.
    if (hasAdjustedScrollView_ && size == lastFittedSize_) return;
    lastFittedSize_ = size;
    // The whole picture fits at the minimum; its natural size is the maximum. A picture
    // smaller than its view is not blown up, so the range is never inverted.
    double minimum = std::min(fitRatio(false), 1.0);
    scrollView_->setMinimumZoomScale(minimum);
    scrollView_->setMaximumZoomScale(std::max(1.0, minimum));
    // Setting the zoom calls scrollViewDidZoom, which has to ignore this change; afterZoom is
    // called once below instead.
    adjusting_ = true;
    if (!hasAdjustedScrollView_ || !userZoomed_) scrollView_->setZoomScale(startingZoom(), false);
    else scrollView_->setZoomScale(scrollView_->zoomScale(), false);  // clamped to the new range
    adjusting_ = false;
    // Taken before the flag is raised, since the next test still needs to know whether this was
    // the first fitting.
    bool first = !hasAdjustedScrollView_;
    hasAdjustedScrollView_ = true;
    if (first || !userZoomed_) {
        if (imageZoomType_ == 1) scrollView_->setContentOffset(scrollView_->minContentOffset(), false);
    }
    afterZoom();
    // A fitting is not the user's doing: nothing to spring back from.
    if (!userZoomed_ && zoomResetTimer_) zoomResetTimer_->invalidate();
}

void HelpTableView::afterZoom() {
    if (!scrollView_) return;
    Size view = scrollView_->bounds().size;
    Size content = scrollView_->contentSize();
    // Insets centre a picture smaller than its view: content 200 high in a view of 300 gets 50
    // above and below. Larger content gets 0, not a negative inset.
    double top = std::max(0.0, std::floor((view.height - content.height) * 0.5));
    double left = std::max(0.0, std::floor((view.width - content.width) * 0.5));
    scrollView_->setContentInset({top, left, top, left});
    Point o = scrollView_->contentOffset();
    Point clamped{std::clamp(o.x, scrollView_->minContentOffset().x, scrollView_->maxContentOffset().x),
                  std::clamp(o.y, scrollView_->minContentOffset().y, scrollView_->maxContentOffset().y)};
    // New insets change the allowed offsets, so the old one may now lie outside. During a drag it
    // is left alone, so that the picture does not jump under the finger.
    if (clamped != o && !scrollView_->isDragging()) scrollView_->setContentOffset(clamped, false);
    // Half a point of tolerance absorbs rounding: content 300.3 wide in a view of 300 does not
    // scroll, so a sideways swipe there is not taken up by the picture.
    scrollView_->setScrollEnabled(content.width > view.width + 0.5 || content.height > view.height + 0.5);
    // The spring-back starts again from now.
    if (zoomResetTimer_) zoomResetTimer_->invalidate();
    std::weak_ptr<bool> alive = alive_;
    zoomResetTimer_ = RunLoop::main().addTimer(kSpringBackSeconds, false, [this, alive](Timer&) {
        if (auto a = alive.lock(); a && *a) resetZoomAndScroll();
    });
}

void HelpTableView::resetZoomAndScroll() {
    if (zoomResetTimer_) zoomResetTimer_->invalidate();
    zoomResetTimer_ = nullptr;
    if (!scrollView_) return;
    // From here on the picture counts as untouched, so a later resize fits it afresh instead of
    // keeping the old zoom.
    userZoomed_ = false;
    adjusting_ = true;
    if (imageZoomType_ == 1) {
        scrollView_->setZoomScale(startingZoom(), true);
        adjusting_ = false;
        afterZoom();
        scrollView_->scrollRectToVisible({0, 0, 1, 1}, true);
        scrollView_->setContentOffset(scrollView_->minContentOffset(), true);
    } else {
        scrollView_->setZoomScale(scrollView_->minimumZoomScale(), true);
        adjusting_ = false;
        afterZoom();
    }
    // afterZoom has just started a new timer. Left running, it would call this method again and
    // repeat the reset endlessly.
    if (zoomResetTimer_) zoomResetTimer_->invalidate();
    zoomResetTimer_ = nullptr;
}

void HelpTableView::doubleTap() {
    if (!scrollView_) return;
    // Marks the zoom as the user's before it changes, so that a resize during or after it keeps
    // the scale.
    userZoomed_ = true;
    double minimum = scrollView_->minimumZoomScale();
    // Toggles on the current scale, with a tolerance for rounding. With a minimum of 0.3 on a
    // screen of scale 2, one double tap goes to 0.5 and the next returns to 0.3. A picture that
    // starts above the minimum goes down to it first.
    if (std::abs(scrollView_->zoomScale() - minimum) < 1e-6) {
        // One picture pixel per pixel of the screen the picture is shown on.
        double scale = 1;
        Window* w = window();
        if (auto screen = w ? w->screen() : Screen::mainScreen(); screen && screen->scale() > 0) scale = screen->scale();
        scrollView_->setZoomScale(double(1.0f / float(scale)), true);
    } else {
        scrollView_->setZoomScale(minimum, true);
    }
}

// The page is the delegate of its own table as well as of the picture view, so this and the
// callbacks below check which one is calling.
View* HelpTableView::viewForZooming(ScrollView& s) { return &s == scrollView_.get() ? imageView_.get() : nullptr; }

void HelpTableView::scrollViewDidZoom(ScrollView& s) {
    if (&s != scrollView_.get() || adjusting_) return;
    // Only a pinch sets the flag here; doubleTap has set it already for its own change.
    if (s.isZooming()) userZoomed_ = true;
    afterZoom();
}

void HelpTableView::scrollViewDidScroll(ScrollView& s) {
    if (&s != scrollView_.get() || adjusting_ || !hasAdjustedScrollView_) return;
    // A drag restarts the spring-back delay through afterZoom, so the picture does not snap back
    // while it is being moved.
    if (s.isDragging()) afterZoom();
}

void HelpTableView::scrollViewWillBeginDragging(ScrollView& s) {
    if (&s == scrollView_.get()) userZoomed_ = true;
}

void HelpTableView::scrollViewDidEndZooming(ScrollView& s, View*, double) {
    if (&s == scrollView_.get()) afterZoom();
}

// ---------------------------------------------------------------- viewer

Value::Array HelpViewContainer::notAvailablePages() {
    Value page;
    page.set("title", L("HELP"));
    page.set("message", L("HELP_TOPIC_NOT_AVAILABLE"));
    return {page};
}

HelpViewContainer::HelpViewContainer(Value::Array pages, ViewController* nextViewController)
    : helpDictionaryArray_(std::move(pages)), nextViewController_(nextViewController) {
    // Guarantees at least one page, which the clamping of page numbers and the title lookup rely
    // on.
    if (helpDictionaryArray_.empty()) helpDictionaryArray_ = notAvailablePages();
    setTitle("");
    setHidesBottomBarWhenPushed(false);
}

HelpViewContainer::~HelpViewContainer() {
    if (scrollView_) scrollView_->setDelegate(nullptr);
    // Asked first because view() would build the whole view just to take it down.
    if (isViewLoaded())
        if (auto root = std::dynamic_pointer_cast<PagesRootView>(view())) root->onLayout = nullptr;
}

void HelpViewContainer::loadView() {
    setEdgesForExtendedLayout(0);
    Rect frame = Screen::mainScreen() ? Screen::mainScreen()->bounds() : Rect{0, 0, 320, 480};
    // A first guess at the size: the navigation controller's view if loaded, else the screen, else
    // 320 by 480. layoutPages corrects it once the real size is known.
    if (auto nav = navigationController(); nav && nav->isViewLoaded()) frame = nav->view()->bounds();
    auto root = std::make_shared<PagesRootView>(Rect{0, 0, frame.width(), frame.height()});
    root->setBackgroundColor(Color::whiteColor());
    root->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    root->onLayout = [this] { layoutPages(); };
    double W = frame.width(), H = frame.height();
    int n = pageCount();

    scrollView_ = std::make_shared<ScrollView>(Rect{0, 0, W, H});
    // The strip is as wide as all pages together: three pages of 320 make 960. Paging then stops
    // at multiples of the view's width.
    scrollView_->setContentSize({W * n, H});
    scrollView_->setPagingEnabled(true);
    scrollView_->setShowsHorizontalScrollIndicator(false);
    scrollView_->setShowsVerticalScrollIndicator(true);
    scrollView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    scrollView_->setBackgroundColor(Color::whiteColor());
    root->addSubview(scrollView_);

    pageControl_ = std::make_shared<HelpPageDots>();
    pageControl_->setFrame({0, H - 20, W, 20});
    pageControl_->setNumberOfPages(n);
    pageControl_->setCurrentPage(0);
    // A click on a dot goes to its page.
    pageControl_->addTarget(kControlEventValueChanged, [this](Control&, unsigned) {
        scrollToPage(pageControl_->currentPage(), View::areAnimationsEnabled());
    });
    pageControl_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin);
    pageControl_->setAlpha(n < 2 ? 0 : 1);
    root->addSubview(pageControl_);

    for (int i = 0; i < n; ++i) {
        auto page = std::make_shared<HelpTableView>(helpDictionaryArray_[size_t(i)]);
        // layoutPages places the pages itself; automatic resizing would alter their frames as well
        // when the strip changes size.
        page->setAutoresizingMask(kAutoresizingNone);
        page->setFrame({W * i, 0, W, H - 20});
        scrollView_->addSubview(page);
        helpViewArray_.push_back(page);
    }
    // Attached after the dots and pages exist, because scrollViewDidScroll uses them.
    scrollView_->setDelegate(this);
    // Recorded before the view is installed, so that a first layout at this same size does
    // nothing.
    laidOutSize_ = {W, H};
    setView(root);
    updateTitleAndButton();
}

// The root view's onLayout leads to the same method; whichever comes second finds the size
// unchanged and returns.
void HelpViewContainer::viewWillLayoutSubviews() { layoutPages(); }

void HelpViewContainer::layoutPages() {
    if (!scrollView_) return;
    Size size = view()->bounds().size;
    if (size == laidOutSize_) return;
    // Stored before the frames change, so that a layout pass set off by them does not start the
    // work again.
    laidOutSize_ = size;
    // After a turn or a resize: every page as wide as the view, the strip on the same page.
    double W = size.width, H = size.height;
    scrollView_->setFrame({0, 0, W, H});
    scrollView_->setContentSize({W * pageCount(), H});
    for (size_t i = 0; i < helpViewArray_.size(); ++i) helpViewArray_[i]->setFrame({W * double(i), 0, W, H - 20});
    pageControl_->setFrame({0, H - 20, W, 20});
    scrollView_->setContentOffset({W * currentDot(), 0}, false);
}

void HelpViewContainer::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    // Forces the view to load, since the strip, dots and pages used below are created in loadView.
    view();
    for (size_t i = 0; i < helpViewArray_.size(); ++i) {
        // The filter always starts from the stored text, not from what the page shows, so its
        // result is current at each appearance and no text is filtered twice.
        std::string text = helpDictionaryArray_[i]["message"].asString();
        helpViewArray_[i]->setMessage(messageFilter_ ? messageFilter_(text) : text);
    }
    // The same viewer is shown again on later visits, and also when a next screen is popped, so it
    // goes back to its first page.
    currentPage_ = 0;
    scrollView_->setContentOffset({0, 0}, false);
    pageControl_->setCurrentPage(0);
    if (!helpViewArray_.empty()) helpViewArray_[0]->resetZoomAndScroll();
    updateTitleAndButton();
}

void HelpViewContainer::updateTitleAndButton() {
    int page = std::clamp(currentDot(), 0, pageCount() - 1);
    navigationItem().setTitle(helpDictionaryArray_[size_t(page)]["title"].asString());
    // The button first appears on the last page and is not taken away when the user pages back. A
    // topic of one page has it from the start.
    if (page == pageCount() - 1 && !navigationItem().rightBarButtonItem()) {
        std::weak_ptr<Responder> weak = weak_from_this();
        navigationItem().setRightBarButtonItem(std::make_shared<BarButtonItem>(
            nextViewController_ ? L("NEXT") : L("DONE"), BarButtonItemStyle::Done, [weak](BarButtonItem&) {
                if (auto self = std::dynamic_pointer_cast<HelpViewContainer>(weak.lock())) self->finish();
            }));
    }
}

void HelpViewContainer::finish() {
    auto nav = navigationController();
    if (!nav) return;
    if (nextViewController_) {
        // The viewer stays below the next screen in the stack, so Back returns to it.
        nav->pushViewController(nextViewController_->sharedAs<ViewController>(), true);
        return;
    }
    // Pushed: back to the screen before. The root of a presented navigation controller:
    // the presentation closes.
    if (!nav->viewControllers().empty() && nav->viewControllers().front().get() != this)
        nav->popViewController(true);
    else
        nav->dismissViewController(true);
}

void HelpViewContainer::scrollToPage(int page, bool animated) {
    if (!scrollView_) return;
    // Keeps the arrow keys inside the strip: a step left from page 0 asks for -1 and stays at 0.
    page = std::clamp(page, 0, pageCount() - 1);
    scrollView_->setContentOffset({scrollView_->bounds().width() * page, 0}, animated);
    // A jump without animation brings no end-of-animation callback, so the page is recorded here.
    if (!animated) cameToRest();
}

std::vector<KeyCommandRef> HelpViewContainer::keyCommands() {
    std::weak_ptr<Responder> weak = weak_from_this();
    auto turn = [weak](int by) {
        return [weak, by](KeyCommand&) {
            // Steps from the page the dots show, which is already updated while the strip moves,
            // and not from currentPage_, which waits until it rests.
            if (auto self = std::dynamic_pointer_cast<HelpViewContainer>(weak.lock()))
                self->scrollToPage(self->currentDot() + by, View::areAnimationsEnabled());
        };
    };
    return {std::make_shared<KeyCommand>(KeyCommand::inputLeftArrow, 0, turn(-1)),
            std::make_shared<KeyCommand>(KeyCommand::inputRightArrow, 0, turn(1))};
}

void HelpViewContainer::scrollViewDidScroll(ScrollView& s) {
    if (&s != scrollView_.get()) return;
    float w = float(s.bounds().width());
    if (w <= 0) return;
    // Rounds to the nearest page, switching halfway. At width 320, offset 150 gives 0.97 and so
    // page 0, while 170 gives 1.03 and page 1. The clamp below covers the bounce past either end.
    int dot = int(std::floor((float(s.contentOffset().x) - w / 2) / w + 1));
    pageControl_->setCurrentPage(std::clamp(dot, 0, std::max(0, pageCount() - 1)));
    updateTitleAndButton();
}

void HelpViewContainer::scrollViewDidEndDecelerating(ScrollView& s) {
    // A swipe comes to rest here, whereas animated moves by dot or key end in
    // scrollViewDidEndScrollingAnimation.
    if (&s == scrollView_.get()) cameToRest();
}

void HelpViewContainer::scrollViewDidEndScrollingAnimation(ScrollView& s) {
    if (&s == scrollView_.get()) cameToRest();
}

void HelpViewContainer::cameToRest() { currentPage_ = currentDot(); }

}  // namespace ql
