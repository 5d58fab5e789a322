// One help topic on screen: its pages side by side on a horizontal strip that snaps page by
// page, dots for the position, the page's title in the navigation bar, and on the last
// page a button that finishes the topic ("Next" to a following screen, else "Done").
//
// Each page is a HelpTableView: its text, and below it its picture (when the page has one)
// in a view that zooms, centres a picture smaller than itself and springs back to the
// starting zoom a few seconds after the user lets go.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "platform/ui/UI.h"
#include "settings/QLTableView.h"

namespace ql {

class HelpTableView;

// A picture view that reports double taps.
class HelpPictureScrollView : public ScrollView {
public:
    using ScrollView::ScrollView;
    std::function<void()> onDoubleTap;
    void touchesEnded(const TouchSet& t, Event* e) override;
};

class HelpTableView : public QLTableView, public TableViewDataSource, public TableViewDelegate {
public:
    static constexpr double kSpringBackSeconds = 3.0;

    // One page dictionary ("message", "imageNamed", "imageZoomType").
    explicit HelpTableView(const Value& page);
    ~HelpTableView() override;

    const std::string& message() const { return message_; }
    void setMessage(const std::string& m);
    const ImageRef& bottomImage() const { return bottomImage_; }
    int imageZoomType() const { return imageZoomType_; }
    // The picture's zooming view; null when the page has no picture.
    HelpPictureScrollView* imageScrollView() const { return scrollView_.get(); }
    ImageView* imageView() const { return imageView_.get(); }

    // Back to the starting zoom (animated) and, for "width" pictures, the top-left corner.
    void resetZoomAndScroll();
    // Fits the picture to its view: zoom range and, unless the user has zoomed since the
    // last reset, the starting zoom. Runs again whenever the view's size changes.
    void readjustScrollView();
    // The zoom the picture starts at and springs back to.
    double startingZoom() const;
    // A double tap on the picture.
    void doubleTap();
    bool isSpringBackPending() const { return zoomResetTimer_ && zoomResetTimer_->isValid(); }
    bool hasAdjustedScrollView() const { return hasAdjustedScrollView_; }

    void setFrame(const Rect& f) override;

    // ---- table ----
    int numberOfSections(TableView&) override { return bottomImage_ ? 2 : 1; }
    int numberOfRows(TableView&, int) override { return 1; }
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    double heightForRow(TableView&, const IndexPath&) override;
    double heightForHeader(TableView&, int) override { return 11; }
    double heightForFooter(TableView&, int) override { return 11; }
    bool shouldHighlightRow(TableView&, const IndexPath&) override { return false; }
    bool canEditRow(TableView&, const IndexPath&) override { return false; }
    void willDisplayCell(TableView&, TableViewCell&, const IndexPath&) override;

    // ---- picture view (the table's own scrolling reaches these too) ----
    View* viewForZooming(ScrollView& s) override;
    void scrollViewDidZoom(ScrollView& s) override;
    void scrollViewDidScroll(ScrollView& s) override;
    void scrollViewWillBeginDragging(ScrollView& s) override;
    void scrollViewDidEndZooming(ScrollView& s, View*, double) override;

    // The width the text is laid out in, and the text row's height, for a table width.
    static double textWidthForTableWidth(double tableWidth);
    static double textRowHeight(const std::string& text, double tableWidth);

private:
    void afterZoom();
    void scheduleReadjust();
    double fitRatio(bool larger) const;

    std::string message_;
    ImageRef bottomImage_;
    int imageZoomType_ = 0;
    std::shared_ptr<HelpPictureScrollView> scrollView_;
    std::shared_ptr<ImageView> imageView_;
    TimerRef zoomResetTimer_;
    bool hasAdjustedScrollView_ = false;
    // The user pinched or double-tapped since the last reset: a resize keeps the zoom.
    bool userZoomed_ = false;
    bool adjusting_ = false;
    Size lastFittedSize_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class HelpViewContainer : public ViewController, public ScrollViewDelegate {
public:
    // `pages`: page dictionaries ("title", "message", "imageNamed", "imageZoomType"). An
    // empty list shows one page saying that the help is not available.
    HelpViewContainer(Value::Array pages, ViewController* nextViewController);
    ~HelpViewContainer() override;

    ViewController* nextViewController() const { return nextViewController_; }
    void setNextViewController(ViewController* vc) { nextViewController_ = vc; }
    // Applied to every page's text each time the topic is shown (fills in what may have
    // changed since the topic was loaded).
    void setMessageFilter(std::function<std::string(const std::string&)> filter) { messageFilter_ = std::move(filter); }

    const Value::Array& pages() const { return helpDictionaryArray_; }
    int pageCount() const { return int(helpDictionaryArray_.size()); }
    int currentPage() const { return currentPage_; }
    // The page the dots show now.
    int currentDot() const { return pageControl_ ? pageControl_->currentPage() : 0; }
    PageControl* pageControl() const { return pageControl_.get(); }
    ScrollView* strip() const { return scrollView_.get(); }
    const std::vector<std::shared_ptr<HelpTableView>>& helpViews() const { return helpViewArray_; }
    // Moves the strip to a page as a swipe does (the strip then comes to rest there).
    void scrollToPage(int page, bool animated);
    // The right button's action: the next screen, or closing the topic.
    void finish();

    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewWillLayoutSubviews() override;
    // The Left and Right arrows turn the pages back and on.
    std::vector<KeyCommandRef> keyCommands() override;

    // ---- strip ----
    void scrollViewDidScroll(ScrollView& s) override;
    void scrollViewDidEndDecelerating(ScrollView& s) override;
    void scrollViewDidEndScrollingAnimation(ScrollView& s) override;

    // One page that says the topic is not there.
    static Value::Array notAvailablePages();

private:
    void layoutPages();
    void updateTitleAndButton();
    void cameToRest();

    Value::Array helpDictionaryArray_;
    ViewController* nextViewController_ = nullptr;
    std::function<std::string(const std::string&)> messageFilter_;
    std::vector<std::shared_ptr<HelpTableView>> helpViewArray_;
    std::shared_ptr<ScrollView> scrollView_;
    std::shared_ptr<PageControl> pageControl_;
    int currentPage_ = 0;
    Size laidOutSize_;
};

}  // namespace ql
