// The remote-control keypad: a panel of large keys that slides up from the bottom of the
// session view. Its keys come from a property list of the resources, one per device family
// ("remoteConfig<family>.plist": an array of pages, a page an array of rows, a row an array
// of keys with "title", "keyAlias", their "win…"/"mac…" forms and "buttonType"). A touched
// key sends its key alias at once, again after 0.8 s and then every 0.1 s until released.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"

namespace ql {

class ConnectionController;
class KeyboardHandler;
class RemoteHandler;

class RemoteButton : public Button {
public:
    enum Type { kWhiteButton = 0, kSmallButton = 1, kCustomButton = 2 };
    RemoteButton(int page, int row, int col, int type, const std::string& title, const std::string& keyAlias);
    static int buttonTypeForString(const std::string& s);
    int page() const { return page_; }
    int row() const { return row_; }
    int col() const { return col_; }
    int remoteButtonType() const { return type_; }
    const std::string& title() const { return title_; }
    const std::string& keyAlias() const { return keyAlias_; }
    // The text on the key: the title, or the alias in lower case when the title is empty
    // (a custom key then shows its icon only).
    std::string getTitle() const;
    // The icon's name of a custom key (the lower-cased title, else alias), or "".
    std::string iconName() const;
    // The icon image of a custom key ("<iconName>.png" of the resources), or none.
    std::shared_ptr<Image> iconImage() const;
    void updateWidth(double w, double h);
    static int getRealHeightFromHeight(double h) { return int(h + 2); }
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    int page_, row_, col_, type_;
    std::string title_, keyAlias_;
};
using RemoteButtonRef = std::shared_ptr<RemoteButton>;
using RemotePages = std::vector<std::vector<std::vector<RemoteButtonRef>>>;

class RemoteView : public View, public ScrollViewDelegate {
public:
    RemoteView(RemotePages buttons, int currentPage);
    void rotateRemoteToOrientation(int orientation);
    void layoutButtons();
    void layoutScrollView();
    int64_t totalPages() const { return int64_t(buttons_.size()); }
    int64_t totalRowsInPage(int64_t page) const;
    int64_t totalColsInPage(int64_t page, int64_t row) const;
    static double paddingXForOrientation(int o);
    static double paddingYForOrientation(int o);
    static double marginTopForOrientation(int o);
    static double marginBottomForOrientation(int o);
    static double marginLeftForOrientation(int o);
    static double marginRightForOrientation(int o);
    Rect frameForButton(RemoteButton& b, int orientation);
    Rect getRemoteViewBoundsForOrientation(int orientation) const;
    Rect getRemoteScrollViewFrameForOrientation(int orientation) const;
    Rect getRemoteViewFrameForOrientation(int orientation) const;
    int getRemotePageControlHeight() const { return buttons_.size() >= 2 ? 20 : 0; }
    void scrollViewDidEndDecelerating(ScrollView& sv) override;
    int64_t currentRemotePage() const { return currentPage_; }
    const std::shared_ptr<ScrollView>& remoteScrollView() const { return scrollView_; }
    const std::shared_ptr<PageControl>& pageControl() const { return pageControl_; }
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    RemotePages buttons_;
    std::shared_ptr<ScrollView> scrollView_;
    std::vector<std::shared_ptr<View>> pageViews_;
    std::shared_ptr<PageControl> pageControl_;
    int64_t currentPage_ = 0;
};

class RemoteHandler {
public:
    RemoteHandler(ConnectionController& cc, KeyboardHandler& keyboardHandler);
    ~RemoteHandler();
    RemoteHandler(const RemoteHandler&) = delete;
    RemoteHandler& operator=(const RemoteHandler&) = delete;

    // What the panel needs of the session view around it (all optional).
    struct Hooks {
        std::function<void()> willShowOrHideKeyboardOrRemote;
        std::function<void(bool)> remoteButtonHighlight;
    };
    void setHooks(Hooks h) { hooks_ = std::move(h); }

    // Reads the keys and builds the (hidden) panel into the session view.
    void initializeButtonsAndView(View& sessionView);
    void initButtons();
    // The keys of a property list's pages (an array), the last page dropped on a phone
    // whose server has no media keys; nothing for a missing or malformed list.
    static RemotePages buttonsFromList(const Value& list, int computerType, bool dropLastPage);
    static std::string configPath();
    void toggleRemote();
    void hideRemote();
    bool visible() const { return visible_; }
    double getRemoteViewHeight() const;
    void rotateRemoteToOrientation(int orientation);
    // The window crossed the line between a phone's width and a tablet's: the keys of the
    // other kind's list, in a panel of its size (still shown when it was).
    void rebuildForIdiom();

    void remoteButtonPressed(RemoteButton& b);
    void sendPressedButton(int id);
    void remoteButtonReleased(RemoteButton& b);
    static constexpr double kFirstRepeat = 0.8;
    static constexpr double kRepeat = 0.1;

    const RemotePages& buttons() const { return buttons_; }
    const std::shared_ptr<RemoteView>& remoteView() const { return remoteView_; }

private:
    void initRemoteView(View& sessionView);

    ConnectionController& cc_;
    KeyboardHandler& keyboardHandler_;
    Hooks hooks_;
    View* sessionView_ = nullptr;
    RemotePages buttons_;
    std::shared_ptr<RemoteView> remoteView_;
    bool visible_ = false;
    RemoteButton* pressedButton_ = nullptr;
    int pressedRepeatID_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql
