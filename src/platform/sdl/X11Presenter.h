// Presents a window that the software renderer draws, on X11, without a picture of the whole
// window in this process. SDL's own way keeps one (the window's surface, a shared-memory image
// of the window's size), on top of the remote screen's frame buffer: two full-screen copies
// of every pixel. Here each changed area is drawn band by band into a small scratch image and
// sent to the window from there; the X server keeps the window's pixels, as it does anyway.
//
// Bands are placed in the scratch from its bottom rows upwards, so that drawing that strays
// above its band (drawing is clipped to the band's own rows only downwards) lands in rows that
// later bands overwrite before they are sent. Once the scratch is full, or at the end of a
// frame, what was placed is sent and the X server is waited for until it has read it all.
#pragma once

#include <SDL.h>

#include <memory>

namespace ql::sdl {

class X11Presenter {
public:
    // A presenter for an SDL window on an X11 display whose visual takes 32-bit pixels in
    // SDL's RGB888 layout; null otherwise (another video driver, another visual).
    static std::unique_ptr<X11Presenter> create(SDL_Window* window);
    ~X11Presenter();
    X11Presenter(const X11Presenter&) = delete;
    X11Presenter& operator=(const X11Presenter&) = delete;

    // Makes the scratch as wide as the window (output pixels); false when it cannot be made.
    bool fit(int width, int height);
    // The scratch image the renderer draws on, and its height in rows.
    SDL_Surface* scratch() const { return surface_; }
    int rows() const { return rows_; }
    // The scratch row where a band of `h` rows (at most rows()) goes: sends what was placed
    // before and waits for the X server when there is no room left.
    int place(int h);
    // Sends the band of w x h pixels at scratch row `row` to (x, y) of the window.
    void put(int row, int x, int y, int w, int h);
    // Sends every band placed and waits until the X server has read them: the scratch is
    // free again.
    void finish();

private:
    struct X;
    X11Presenter();
    bool makeScratch(int width, int rows);
    void dropScratch();

    std::unique_ptr<X> x_;
    SDL_Surface* surface_ = nullptr;
    int width_ = 0;
    int rows_ = 0;
    int free_ = 0;  // rows still free at the top of the scratch
    bool pending_ = false;
};

}  // namespace ql::sdl
