/*
 * Builds the keypad from its list, lays it out in pages and turns touches into repeated key
 * aliases. RemoteHandler makes the keys and hands them to a RemoteView, which holds the same key
 * objects and computes their frames; the touch closures lead back to the handler, which sends
 * through the KeyboardHandler. initializeButtonsAndView has to run first, since toggling and
 * rebuilding do nothing without a panel. Closures that may outlive the handler check alive_ before
 * they touch it, and pressedRepeatID_ tells a current repeat from a stale one.
 */
#include "screen/RemoteHandler.h"

#include <algorithm>
#include <cmath>

#include "catalogue/Device.h"
#include "catalogue/ServerInfo.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/TextUtil.h"
#include "screen/KeyboardHandler.h"
#include "session/ConnectionController.h"

namespace ql {

namespace {

// Only 3 and 4 count as landscape; other values, 0 included, are treated as portrait.
bool isPortrait(int o) { return o != 3 && o != 4; }
bool isTablet() { return Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad && deviceIdiom() == 1; }
double roundHalfAway(double v) { return std::round(v); }
int statusBarOrientation() { return int(Application::shared().statusBarOrientation()); }

}  // namespace

// ---------------------------------------------------------------- a key

RemoteButton::RemoteButton(int page, int row, int col, int type, const std::string& title, const std::string& keyAlias)
    : page_(page), row_(row), col_(col), type_(type), title_(title), keyAlias_(keyAlias) {
    setTitle(getTitle());
    setTitleColor(Color::black());
}

// A missing or unknown type name gives a white key, so a list need not name the type of ordinary
// keys.
int RemoteButton::buttonTypeForString(const std::string& s) {
    if (s == "kSmallButton") return kSmallButton;
    if (s == "kCustomButton") return kCustomButton;
    return kWhiteButton;
}

std::string RemoteButton::getTitle() const {
    if (title_.empty() && type_ != kCustomButton) return simpleLowerCase(keyAlias_);
    return title_;
}

std::string RemoteButton::iconName() const {
    if (type_ != kCustomButton) return "";
    return simpleLowerCase(title_.empty() ? keyAlias_ : title_);
}

// The height gains 2 points here, but during layoutButtons this frame is passing: the rectangle
// returned by frameForButton replaces it, without the 2 points.
void RemoteButton::updateWidth(double w, double h) {
    setFrame({frame().x(), frame().y(), w, double(getRealHeightFromHeight(h))});
    setNeedsDisplay();
}

void RemoteButton::drawRect(GraphicsContext& ctx, const Rect&) {
    // The inset of 1 leaves room for the darker shape drawn one point lower, which shows as the
    // key's bottom edge.
    Rect b = bounds().insetBy(1, 1);
    ctx.fillRoundedRect(b.offsetBy(0, 1), 7, Color::white(0.45));
    ctx.fillRoundedRect(b, 7, isHighlighted() ? Color::white(0.72) : Color::whiteColor());
    // A custom key shows its icon, an image of the application's own ("play.png"...),
    // centred; a title shows too when the key has one.
    if (auto icon = iconImage()) {
        Size is = icon->size();
        // Shrinks the icon to fit with 2 points free on each side, keeping its proportions, and
        // never enlarges it. A 92 x 36 icon on a 50 x 40 face gets min(1, 46/92, 36/36) = 0.5 and
        // is drawn 46 x 18. The inner max avoids a division by zero for an empty image.
        double k = std::min({1.0, (b.width() - 4) / std::max(1.0, is.width), (b.height() - 4) / std::max(1.0, is.height)});
        Size d{is.width * k, is.height * k};
        ctx.drawImage(*icon, {b.midX() - d.width / 2, b.midY() - d.height / 2, d.width, d.height});
    }
    std::string text = getTitle();
    if (text.empty()) return;
    double size = isPortrait(statusBarOrientation()) ? 14 : 18;
    ctx.drawText(truncateText(text, Font::systemFont(size), b.width() - 4, LineBreakMode::TruncateTail), b,
                 Font::systemFont(size), Color::black(), TextAlignment::Center);
}

std::shared_ptr<Image> RemoteButton::iconImage() const {
    std::string name = iconName();
    return name.empty() ? nullptr : Image::named(name + ".png");
}

// ---------------------------------------------------------------- the panel

RemoteView::RemoteView(RemotePages buttons, int currentPage) : buttons_(std::move(buttons)) {
    int o = statusBarOrientation();
    setFrame(getRemoteViewBoundsForOrientation(o));
    setBackgroundColor(Color::white(0.72));
    scrollView_ = std::make_shared<ScrollView>(getRemoteScrollViewFrameForOrientation(o));
    scrollView_->setPagingEnabled(true);
    scrollView_->setShowsHorizontalScrollIndicator(false);
    scrollView_->setShowsVerticalScrollIndicator(false);
    scrollView_->setAutoresizesSubviews(true);
    scrollView_->setDelegate(this);
    addSubview(scrollView_);
    Rect sf = scrollView_->bounds();
    for (size_t i = 0; i < buttons_.size(); ++i) {
        auto page = std::make_shared<View>(Rect(double(i) * sf.width(), 0, sf.width(), sf.height()));
        page->setAutoresizingMask(kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleWidth |
                                  kAutoresizingFlexibleRightMargin | kAutoresizingFlexibleHeight);
        for (auto& row : buttons_[i])
            for (auto& b : row) page->addSubview(b);
        scrollView_->addSubview(page);
        pageViews_.push_back(page);
    }
    pageControl_ = std::make_shared<PageControl>();
    pageControl_->setFrame({0, bounds().height() - 20, bounds().width(), 20});
    pageControl_->setNumberOfPages(int(totalPages()));
    pageControl_->setEnabled(false);
    pageControl_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleRightMargin |
                                      kAutoresizingFlexibleTopMargin | kAutoresizingFlexibleBottomMargin);
    pageControl_->setCurrentPage(currentPage);
    currentPage_ = currentPage;
    // The page control exists even for a single page, so code that sets its current page needs no
    // check; it is just not shown, and no height is kept free for it.
    if (totalPages() >= 2) addSubview(pageControl_);
    rotateRemoteToOrientation(o);
}

int64_t RemoteView::totalRowsInPage(int64_t page) const {
    return page >= 0 && page < totalPages() ? int64_t(buttons_[size_t(page)].size()) : 0;
}

int64_t RemoteView::totalColsInPage(int64_t page, int64_t row) const {
    // totalRowsInPage gives 0 for a page out of range, so this one test covers a bad page as well
    // as a bad row.
    if (row < 0 || row >= totalRowsInPage(page)) return 0;
    return int64_t(buttons_[size_t(page)][size_t(row)].size());
}

// Tablet portrait, tablet landscape, phone portrait, phone landscape.
static double byKind(int o, double tp, double tl, double pp, double pl) {
    bool portrait = isPortrait(o);
    if (isTablet()) return portrait ? tp : tl;
    return portrait ? pp : pl;
}
double RemoteView::paddingXForOrientation(int o) { return byKind(o, 5, 4, 2, 5); }
double RemoteView::paddingYForOrientation(int o) { return byKind(o, 4, 4.5, 4, 2); }
double RemoteView::marginTopForOrientation(int o) { return byKind(o, 2, 3, 4, 3); }
double RemoteView::marginBottomForOrientation(int o) { return byKind(o, 2, 3, -4, 0); }
double RemoteView::marginLeftForOrientation(int o) { return byKind(o, 2, 5, 0, 5); }
double RemoteView::marginRightForOrientation(int o) { return byKind(o, 2, 5, 0, 5); }

Rect RemoteView::getRemoteViewBoundsForOrientation(int o) const {
    double width = Screen::mainScreen()->bounds().width();
    double height = byKind(o, 264, 352, 216, 162);
    return {0, 0, width, height};
}

Rect RemoteView::getRemoteScrollViewFrameForOrientation(int o) const {
    Rect b = getRemoteViewBoundsForOrientation(o);
    return {0, 0, b.width(), b.height() - getRemotePageControlHeight()};
}

Rect RemoteView::getRemoteViewFrameForOrientation(int o) const {
    Rect b = getRemoteViewBoundsForOrientation(o);
    double parent = superview() ? superview()->bounds().height() : Screen::mainScreen()->bounds().height();
    // An alpha of 0 stands for a hidden panel and puts it just below the parent's bottom edge. In
    // a parent 480 high, a panel of 216 sits at 264 when shown and at 480 when hidden, so callers
    // must set the alpha before asking for the frame.
    double y = alpha() == 0 ? parent : parent - b.height();
    return {0, y, b.width(), b.height()};
}

// Shares the scroll area evenly among the keys of the row, so a row with fewer keys has wider
// ones. Each key has padding on both sides, which makes the step from key to key 2 * px + w. An
// empty page or row gives an empty rectangle instead of a division by zero.
Rect RemoteView::frameForButton(RemoteButton& b, int o) {
    double W = scrollView_->bounds().width(), H = scrollView_->bounds().height();
    double c = double(totalColsInPage(b.page(), b.row())), r = double(totalRowsInPage(b.page()));
    if (c <= 0 || r <= 0) return {};
    double px = paddingXForOrientation(o), py = paddingYForOrientation(o);
    double mt = marginTopForOrientation(o), mb = marginBottomForOrientation(o);
    double ml = marginLeftForOrientation(o), mr = marginRightForOrientation(o);
    double w = (W - (mr + ml + 2 * px * c)) / c;
    double h = (H - (mb + mt + 2 * py * r)) / r;
    b.updateWidth(roundHalfAway(w), roundHalfAway(h));
    // Positions come from the unrounded width, so rounding errors don't add up along a row. Three
    // keys across 320 points on an upright phone are (320 - 12) / 3 = 102.67 wide; the third
    // starts at 215.33, rounded to 215, and with its width of 103 ends at 318, leaving the 2
    // points of padding.
    return {roundHalfAway(ml + px + (2 * px + w) * b.col()), roundHalfAway(mt + py + (2 * py + h) * b.row()),
            roundHalfAway(w), roundHalfAway(h)};
}

void RemoteView::rotateRemoteToOrientation(int o) {
    if (o == 0) o = 1;
    setFrame(getRemoteViewFrameForOrientation(o));
    // The scroll view must have its new size first: the page frames, the content size and the key
    // frames are all computed from its bounds.
    scrollView_->setFrame(getRemoteScrollViewFrameForOrientation(o));
    layoutScrollView();
    layoutButtons();
    setNeedsDisplay();
}

void RemoteView::layoutScrollView() {
    Rect sb = scrollView_->bounds();
    for (size_t i = 0; i < pageViews_.size(); ++i) pageViews_[i]->setFrame({double(i) * sb.width(), 0, sb.width(), sb.height()});
    scrollView_->setContentSize({sb.width() * double(totalPages()), sb.height()});
    // The offset is in points, so a new width would leave the view between two pages. Page 1 moves
    // from 320 to 480 when the width does.
    scrollView_->setContentOffset({sb.width() * double(currentPage_), 0});
}

void RemoteView::layoutButtons() {
    int o = statusBarOrientation();
    for (auto& page : buttons_)
        for (auto& row : page)
            for (auto& b : row) b->setFrame(frameForButton(*b, o));
}

void RemoteView::scrollViewDidEndDecelerating(ScrollView& sv) {
    float W = float(sv.frame().width());
    if (W <= 0) return;
    // Rounds the offset to the nearest page. With pages 320 wide, an offset of 300 gives (300 -
    // 160) / 320 + 1 = 1.44, so page 1, while 150 gives 0.97, so page 0. The clamp below covers
    // offsets past either end and a panel without pages.
    int64_t page = int64_t(std::floor((sv.contentOffset().x - W / 2) / W + 1));
    page = std::clamp<int64_t>(page, 0, std::max<int64_t>(0, totalPages() - 1));
    currentPage_ = page;
    pageControl_->setCurrentPage(int(page));
}

void RemoteView::drawRect(GraphicsContext& ctx, const Rect& r) {
    View::drawRect(ctx, r);
    ctx.fillRect({0, 0, bounds().width(), 1}, Color::white(0.5));
}

// ---------------------------------------------------------------- the handler

RemoteHandler::RemoteHandler(ConnectionController& cc, KeyboardHandler& keyboardHandler)
    : cc_(cc), keyboardHandler_(keyboardHandler) {}

RemoteHandler::~RemoteHandler() {
    // A repeat still due finds the handler gone (alive_) and sends nothing.
    if (remoteView_) remoteView_->removeFromSuperview();
}

namespace {
// A phone's keypad: the window is laid out as a phone's, or the device is not a tablet.
bool phoneKeypad() { return Application::shared().userInterfaceIdiom() == InterfaceIdiom::Phone || deviceIdiom() != 1; }
}  // namespace

std::string RemoteHandler::configPath() {
    return resourceDir() + "/remoteConfig" + friendlyNameForIdiom(phoneKeypad() ? 0 : 1) + ".plist";
}

RemotePages RemoteHandler::buttonsFromList(const Value& list, int computerType, bool dropLastPage) {
    RemotePages pages;
    if (!list.isArray()) return pages;
    size_t n = list.array().size();
    // The page is left out before any of its keys are made, so the page count and the page control
    // never include it.
    if (dropLastPage && n > 0) --n;
    for (size_t i = 0; i < n; ++i) {
        std::vector<std::vector<RemoteButtonRef>> rows;
        const Value& page = list.array()[i];
        for (size_t j = 0; j < page.array().size(); ++j) {
            std::vector<RemoteButtonRef> row;
            const Value& keys = page.array()[j];
            for (size_t k = 0; k < keys.array().size(); ++k) {
                const Value& key = keys.array()[k];
                std::string title = key["title"].asString(), alias = key["keyAlias"].asString();
                // Type 1 takes the "win" forms and type 0 the "mac" forms; other types, such as
                // the -1 used without a record, keep the plain ones. Title and alias are replaced
                // independently and only where the key has the special form: with just a
                // "winTitle", a key changes its text but still sends its plain alias.
                const char* prefix = computerType == 1 ? "win" : computerType == 0 ? "mac" : nullptr;
                if (prefix) {
                    if (key.has(std::string(prefix) + "Title")) title = key[std::string(prefix) + "Title"].asString();
                    if (key.has(std::string(prefix) + "KeyAlias")) alias = key[std::string(prefix) + "KeyAlias"].asString();
                }
                // The indices must match the key's place in the nested vectors, because
                // frameForButton uses them both to count its neighbours and to position it.
                row.push_back(std::make_shared<RemoteButton>(int(i), int(j), int(k),
                                                             RemoteButton::buttonTypeForString(key["buttonType"].asString()),
                                                             title, alias));
            }
            rows.push_back(std::move(row));
        }
        pages.push_back(std::move(rows));
    }
    return pages;
}

void RemoteHandler::initButtons() {
    Bytes bytes;
    std::optional<Value> list;
    // When the file can't be read or parsed, list stays empty and the result is a keypad without
    // pages.
    if (readFile(configPath(), bytes)) list = Value::fromPlist(bytes);
    auto record = cc_.serverInfo();
    // Without a record media keys count as unsupported, so a phone keypad loses its last page then
    // too; a tablet keypad keeps all its pages.
    bool drop = !(record && record->supportsMediaKeys()) && phoneKeypad();
    buttons_ = buttonsFromList(list ? *list : Value(), record ? record->computerType() : -1, drop);
    std::weak_ptr<int> alive = alive_;
    for (auto& page : buttons_)
        for (auto& row : page)
            for (auto& b : row) {
                // The closures are stored in the key itself, so a shared pointer here would make
                // the key keep itself alive.
                RemoteButton* raw = b.get();
                b->addTarget(kControlEventTouchDown, [this, alive, raw](Control&, unsigned) {
                    if (alive.lock()) remoteButtonPressed(*raw);
                });
                // A touch can end on the key, off it or by being cancelled. All three must stop
                // the repeat, or the key would go on sending.
                b->addTarget(kControlEventTouchUpInside | kControlEventTouchUpOutside | kControlEventTouchCancel,
                             [this, alive, raw](Control&, unsigned) {
                                 if (alive.lock()) remoteButtonReleased(*raw);
                             });
            }
}

void RemoteHandler::initializeButtonsAndView(View& sessionView) {
    // The first session view stays in use: later calls do nothing, even with another view.
    if (sessionView_) return;
    initButtons();
    initRemoteView(sessionView);
}

void RemoteHandler::initRemoteView(View& sessionView) {
    sessionView_ = &sessionView;
    auto record = cc_.serverInfo();
    remoteView_ = std::make_shared<RemoteView>(buttons_, record ? record->lastRemotePage() : 0);
    remoteView_->setAlpha(0);
    remoteView_->setAutoresizesSubviews(true);
    remoteView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin);
    sessionView.addSubview(remoteView_);
    // Placed again now that the superview is known, since the constructor could only use the
    // screen's height. The alpha is already 0, so the panel lands below the bottom edge.
    remoteView_->setFrame(remoteView_->getRemoteViewFrameForOrientation(statusBarOrientation()));
}

void RemoteHandler::rebuildForIdiom() {
    if (!remoteView_ || !sessionView_) return;
    View& sessionView = *sessionView_;
    // A key held down stops repeating with its panel.
    pressedButton_ = nullptr;
    ++pressedRepeatID_;
    remoteView_->removeFromSuperview();
    remoteView_.reset();
    initButtons();
    initRemoteView(sessionView);
    if (visible_) {
        View::performWithoutAnimation([&] {
            // A new panel starts hidden. The alpha comes first because the frame computed next
            // depends on it.
            remoteView_->setAlpha(1);
            remoteView_->rotateRemoteToOrientation(statusBarOrientation());
        });
    }
    if (hooks_.willShowOrHideKeyboardOrRemote) hooks_.willShowOrHideKeyboardOrRemote();
}

// The height is the same whether the panel is shown or hidden, so it doesn't tell if the keypad
// takes up room; visible() does.
double RemoteHandler::getRemoteViewHeight() const { return remoteView_ ? remoteView_->frame().height() : 0; }

void RemoteHandler::rotateRemoteToOrientation(int orientation) {
    if (remoteView_) remoteView_->rotateRemoteToOrientation(orientation);
}

void RemoteHandler::toggleRemote() {
    if (!remoteView_ || !sessionView_) return;
    // Flipped before the keyboard and the hooks are called, so that code asking visible()
    // meanwhile gets the new state.
    visible_ = !visible_;
    auto panel = remoteView_;
    Rect sb = sessionView_->bounds();
    if (visible_) {
        keyboardHandler_.setKeyboardHidden(true);
        // Puts the panel just below the edge at once, so that the animation has only the upward
        // slide to show.
        View::performWithoutAnimation([&] {
            panel->setFrame({0, sb.height(), panel->bounds().width(), panel->bounds().height()});
            panel->setAlpha(1);
        });
    }
    bool shown = visible_;
    if (hooks_.willShowOrHideKeyboardOrRemote) hooks_.willShowOrHideKeyboardOrRemote();
    std::weak_ptr<int> alive = alive_;
    View::animate(
        0.3,
        [panel, sb, shown] {
            double h = panel->bounds().height();
            panel->setFrame({0, shown ? sb.height() - h : sb.height(), sb.width(), h});
        },
        [this, alive, panel](bool) {
            // Reads visible_ as it is when the slide ends, not the captured value: a panel called
            // back within the 0.3 seconds stays opaque. Waiting until the end also keeps the panel
            // in sight while it slides out.
            if (alive.lock() && !visible_) panel->setAlpha(0);
        });
    if (hooks_.remoteButtonHighlight) hooks_.remoteButtonHighlight(visible_);
}

void RemoteHandler::hideRemote() {
    if (visible_) toggleRemote();
}

void RemoteHandler::remoteButtonPressed(RemoteButton& b) {
    pressedButton_ = &b;
    keyboardHandler_.sendKeyAlias(b.keyAlias());
    // A new id outdates the repeat of an earlier press. If A is pressed and B follows 0.3 s later,
    // A's timer at 0.8 s finds id 1 where 2 is current and stops, while B first repeats at 1.1 s.
    int id = ++pressedRepeatID_;
    std::weak_ptr<int> alive = alive_;
    RunLoop::main().perform(
        [this, alive, id] {
            if (alive.lock()) sendPressedButton(id);
        },
        kFirstRepeat);
}

// Sends once and books the next send under the same id, so a press has one timer pending at a time
// and the chain ends by itself when the id or the pressed key no longer fits.
void RemoteHandler::sendPressedButton(int id) {
    if (!pressedButton_ || id != pressedRepeatID_) return;
    keyboardHandler_.sendKeyAlias(pressedButton_->keyAlias());
    std::weak_ptr<int> alive = alive_;
    RunLoop::main().perform(
        [this, alive, id] {
            if (alive.lock()) sendPressedButton(id);
        },
        kRepeat);
}

void RemoteHandler::remoteButtonReleased(RemoteButton& b) {
    // Only the latest key repeats, so letting go of an earlier one while a second is held must not
    // stop the second.
    if (pressedButton_ != &b) return;
    pressedButton_ = nullptr;
    // A repeat already due finds a newer id and stops.
    ++pressedRepeatID_;
}

}  // namespace ql
