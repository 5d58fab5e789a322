// The remote-screen surface of a session: its content is the frame buffer at the zoom
// factor, cut into 512-point tiles that follow the visible area; decoded rectangles reach
// the tiles through the update queue. The mouse and touches over it become pointer events.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ui/ScrollView.h"
#include "screen/ScreenView.h"
#include "screen/UpdateQueue.h"

namespace ql {

class VNCView;
class ConnectionController;

namespace screen {

class ScrollView : public ql::ScrollView {
public:
    ScrollView(const Rect& frame, VNCView* vncView, ConnectionController* cc, std::shared_ptr<FrameBuffer> fb);
    ~ScrollView() override;

    // Initial zoom, pointer at the centre, tiles laid out.
    void viewWillAppear();
    void handleUpdatedServerInfo();

    const std::shared_ptr<UpdateQueue>& updateQueue() const { return queue_; }
    void scheduleUpdate();
    void actualConsumeUpdateArray();
    // Moves tiles so that every cell of the visible area is covered; adds tiles when the
    // visible area has grown past what the grid covers.
    void updateScreenViews();
    // Parks every tile and lays them out afresh (after a zoom or a desktop-size change).
    void doZoomFinal();
    void resetView() { doZoomFinal(); }

    double zoomFactor() const { return zoom_; }
    Point screenCenterOffset() const;
    // Tiles a grid needs so that a window of it always covers the visible area.
    static int gridSizeFor(const Size& visible, double zoomFactor, int minimum);
    int matrixSize() const { return n_; }
    const std::vector<std::shared_ptr<ScreenView>>& screenViews() const { return tiles_; }
    bool quitting() const { return queue_->quitting(); }
    void setQuitting(bool q) { queue_->setQuitting(q); }
    bool isZooming() const { return isZooming_; }
    void setIsZooming(bool z) { isZooming_ = z; }
    bool isPinching() const { return isPinching_; }
    void setIsPinching(bool p) { isPinching_ = p; }

    void setCursorLocation(int x, int y);
    Point lastSentMouseLocation() const { return lastSent_; }

    // Pointer input: the mouse directly, touches as the left button.
    bool wantsMouseEvents() const override { return true; }
    bool mouseEvent(const MouseEvent& e) override;
    void touchesBegan(const TouchSet& t, Event* e) override;
    void touchesMoved(const TouchSet& t, Event* e) override;
    void touchesEnded(const TouchSet& t, Event* e) override;
    void touchesCancelled(const TouchSet& t, Event* e) override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    void layoutSubviews() override;

    // Frame-buffer pixel under a point of this view (bounds coordinates).
    Point framebufferPoint(const Point& p) const;

private:
    void sendPointer(const Point& fbPoint, uint8_t mask);
    void addTiles(int count);

    VNCView* vncView_;
    ConnectionController* cc_;
    std::shared_ptr<FrameBuffer> fb_;
    std::shared_ptr<FrameBufferSource> source_;
    std::shared_ptr<View> holderView_;
    std::vector<std::shared_ptr<ScreenView>> tiles_;
    std::shared_ptr<UpdateQueue> queue_;
    std::shared_ptr<View> cursor_;
    int n_ = 0;
    int previousHitRow_ = -100, previousHitCol_ = -100;
    double zoom_ = 1.0;
    bool isZooming_ = false;
    bool isPinching_ = false;
    uint8_t buttons_ = 0;
    Point lastSent_;
    Size laidOutFor_;
};

}  // namespace screen
}  // namespace ql
