#include "platform/sdl/SdlDisplay.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#ifdef QUENLO_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/SysLog.h"
#include "platform/sdl/SdlGraphics.h"
#include "platform/sdl/SdlWindowState.h"
#include "platform/sdl/X11Errors.h"
#include "platform/sdl/X11Events.h"
#include "platform/sdl/X11Presenter.h"
#include "platform/sdl/X11Rest.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TextUtil.h"

namespace ql {

using sdl::FontCache;
using sdl::SdlContext;
using sdl::TextureCache;

namespace {
// The application's icon in the resources' images: the one installed for its launcher.
constexpr const char* kWindowIconFile = "quenlo-256.png";

// What a window (or an off-screen picture) shows, kept between frames so that a frame draws
// only what changed: the surface the software renderer draws on (the window's own pixels),
// or, for the other renderers, whose back buffer is gone after each present, a texture
// copied to the window at every present.
struct Canvas {
    SDL_Renderer* renderer = nullptr;
    std::unique_ptr<TextureCache> cache;
    SDL_Surface* surface = nullptr;  // software: drawn on directly
    sdl::X11Presenter* presenter = nullptr;  // software on X11: the surface is its scratch
    SDL_Texture* texture = nullptr;  // others: the picture kept between frames
    int w = 0, h = 0;                // output pixels the canvas was made for
    bool valid = false;              // holds a whole drawn frame
    uint64_t drawnGeneration = 0;
    bool drewMoving = false;         // the last frame caught an animation midway
    std::vector<Rect> damage;        // screen points to draw again
    void dropTexture() {
        if (texture) SDL_DestroyTexture(texture);
        texture = nullptr;
        valid = false;
    }
    void dropRenderer() {
        dropTexture();
        cache.reset();
        if (renderer) SDL_DestroyRenderer(renderer);
        renderer = nullptr;
        surface = nullptr;
        valid = false;
    }
    ~Canvas() { dropRenderer(); }
};

// One SDL window showing one Screen.
struct ScreenWindow {
    std::shared_ptr<Screen> screen;
    SDL_Window* window = nullptr;
    Canvas canvas;
    // Drawn by the software renderer on the window's surface, presented by rectangles.
    bool software = false;
    bool main = false;
    // Its X window (0 under other drivers), and whether another program has destroyed it:
    // nothing is drawn there any more.
    unsigned long xwindow = 0;
    bool gone = false;
    // Software on X11: no surface of the window's size, bands sent from a scratch image.
    std::unique_ptr<sdl::X11Presenter> presenter;
    ~ScreenWindow() {
        canvas.dropRenderer();
        presenter.reset();
        if (window) {
            sdl::prepareToDestroy(window);
            SDL_DestroyWindow(window);
        }
    }
};

// The model windows of a screen, bottom to top.
std::vector<WindowRef> windowsOn(const Screen* s) {
    std::vector<WindowRef> out;
    for (auto& w : Application::shared().windows())
        if (w->screen().get() == s && !w->isHidden()) out.push_back(w);
    return out;
}

// True when the machine has a direct-rendering device (a graphics processor's node).
bool hasGraphicsDevice() {
    for (int i = 128; i < 136; ++i)
        if (access(("/dev/dri/renderD" + std::to_string(i)).c_str(), F_OK) == 0) return true;
    return access("/dev/dri/card0", F_OK) == 0;
}

// True when the current OpenGL context draws on the processor.
bool rasterizesInSoftware() {
    if (!SDL_GL_GetCurrentContext()) return false;
    using GetString = const unsigned char* (*)(unsigned);
    auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    const unsigned char* name = getString ? getString(0x1F01 /* GL_RENDERER */) : nullptr;
    if (!name) return false;
    std::string r = reinterpret_cast<const char*>(name);
    for (const char* soft : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"})
        if (r.find(soft) != std::string::npos) return true;
    return false;
}

// True while a view that shows runs an animation: frames then draw everything. (An
// animation of a view that has left its window does not count.)
bool animating(const View& v, double now) {
    if (v.isHidden()) return false;
    if (v.hasAnimations(now)) return true;
    for (auto& s : v.subviews())
        if (animating(*s, now)) return true;
    return false;
}
bool animatingOn(const Screen* s, double now) {
    for (auto& w : windowsOn(s))
        if (animating(*w, now)) return true;
    return false;
}

// What the views of a screen's windows paint opaquely (laid out first).
std::vector<GraphicsContext::Occluder> occludersOn(const Screen* s, double now) {
    std::vector<GraphicsContext::Occluder> out;
    for (auto& win : windowsOn(s)) {
        win->layoutIfNeeded();
        collectOccluders(*win, now, out);
    }
    return out;
}

// Draws the part `area` (screen points) of a screen's windows over black; the output's
// origin lies at (ox, oy) of the canvas's surface (a band drawn into a scratch image).
void drawWindows(const Screen* s, Canvas& c, const Rect& area, bool partial, double now,
                 const std::vector<GraphicsContext::Occluder>& occluders, int ox = 0, int oy = 0) {
    SdlContext ctx(c.renderer, *c.cache, area, c.surface, partial);
    ctx.setTargetOrigin(ox, oy);
    ctx.setOccluders(occluders);
    ctx.fillRect(area, Color::black());
    for (auto& win : windowsOn(s)) {
        win->layoutIfNeeded();
        ctx.save();
        Rect f = win->frame();
        ctx.translate(f.x(), f.y());
        ctx.clipTo(win->bounds());
        renderViewTree(*win, ctx, now);
        ctx.restore();
    }
}

// What changed since the last frame, by screen: damaged rectangles (screen points) and the
// pixel changes taken with them, for every canvas of that screen.
struct FrameDamage {
    struct Upload {
        PixelView* view;
        std::vector<PixelRect> rects;
        bool all;
    };
    std::map<const Screen*, std::vector<Rect>> rects;
    std::map<const Screen*, std::vector<Upload>> uploads;
};

const Screen* shownOn(const View& v) {
    Window* w = v.window();
    return w && !w->isHidden() ? w->screen().get() : nullptr;
}

FrameDamage collectDamage(double now) {
    FrameDamage d;
    for (View* v : View::takeViewsNeedingDisplay()) {
        Rect r;
        if (const Screen* s = shownOn(*v); s && v->screenRect(v->bounds(), now, r)) d.rects[s].push_back(r);
    }
    for (PixelView* v : PixelView::takeChangedViews()) {
        const Screen* s = shownOn(*v);
        Rect shown;
        // A view that does not show keeps its changes until it does (which redraws it whole).
        if (!s || !v->screenRect(v->bounds(), now, shown)) continue;
        bool all = false;
        auto rects = v->takeDirtyRects(all);
        if (all) {
            d.rects[s].push_back(shown);
        } else {
            for (auto& p : rects) {
                Rect r;
                if (v->screenRect(v->boundsRectForSource(p), now, r)) d.rects[s].push_back(r);
            }
        }
        d.uploads[s].push_back({v, std::move(rects), all});
    }
    for (ActivityIndicatorView* a : ActivityIndicatorView::animatingViews()) {
        Rect r;
        if (a->stepAt(now) == a->drawnStep()) continue;
        if (const Screen* s = shownOn(*a); s && a->screenRect(a->bounds(), now, r)) d.rects[s].push_back(r);
    }
    return d;
}

// Whole output pixels covering the damage, merged: a few rectangles, or one for all.
std::vector<SDL_Rect> damageRects(std::vector<Rect> damage, int w, int h, bool& full) {
    std::vector<SDL_Rect> out;
    if (full) return out;
    // A pixel more around each: antialiased edges and rounding reach past a view's area.
    std::vector<PixelRect> px;
    for (auto& r : damage) {
        Rect i = r.insetBy(-1, -1).integral();
        PixelRect p = PixelRect{int(i.x()), int(i.y()), int(i.width()), int(i.height())}.clippedTo(w, h);
        if (!p.empty()) px.push_back(p);
    }
    mergePixelRects(px);
    int64_t area = 0;
    for (auto& p : px) area += int64_t(p.w) * p.h;
    if (px.size() > 16 || area * 2 > int64_t(w) * h) {
        full = true;
        return out;
    }
    for (auto& p : px) out.push_back({p.x, p.y, p.w, p.h});
    return out;
}
}  // namespace

struct SdlDisplay::Impl {
    bool started = false;
    bool quit = false;
    std::function<void()> onQuit;
    std::shared_ptr<FontCache> fonts;
    std::vector<std::unique_ptr<ScreenWindow>> windows;
    Uint32 wakeEvent = 0;
    // One wake event at a time in SDL's queue: posts from other threads come in floods, and
    // each SDL event costs a wake-up of the window system and room in a bounded queue.
    std::shared_ptr<std::atomic<bool>> wakePending = std::make_shared<std::atomic<bool>>(false);
    uint64_t textObserver = 0;
    SdlDisplayOptions::SoftKeyboard softKeyboard = SdlDisplayOptions::SoftKeyboard::Auto;
    RunLoop* loop = nullptr;
    // The model window that took the mouse press: it gets the pointer until the buttons are
    // up, even outside every window (SDL keeps reporting a pointer that left while pressed).
    std::weak_ptr<Responder> pressWindow;
    // The last key press was taken by a key command or a view: its text is not typed.
    bool swallowText = false;
    // The modifier keys down (HID usages), as their own presses and releases said: the
    // window system's reports of them (under X11) and SDL's key events, whichever comes
    // first. Every key event carries these as its modifiers, not SDL's state of them, which
    // a fast burst can leave stale (X11Events.h).
    std::set<uint16_t> modifierKeysDown;
    // The modifier flags of the keys down, with the locks of SDL's `mod`.
    uint32_t keyModifierFlags(unsigned mod) const;
    // A modifier key went down or up: the application hears of it once.
    void modifierKey(uint16_t usage, bool down);
    // Under X11: the filter below sees the window system's messages.
    bool filtering = false;
    struct Offscreen {
        Canvas canvas;
        SDL_Surface* own = nullptr;
        ~Offscreen() {
            canvas.dropRenderer();
            if (own) SDL_FreeSurface(own);
        }
    };
    std::map<const Screen*, std::unique_ptr<Offscreen>> offscreen;
    // Frame pacing: at most one frame per display refresh.
    double frameInterval = 1.0 / 60;
    double lastFrame = -1e9;
    // The main window's full screen (F11, the window manager's).
    std::unique_ptr<sdl::WindowFullScreen> fullScreen;
    // The display the main window opened on: the others are screens of their own.
    int homeDisplay = 0;
    // Under X11: the main loop's sleep (SDL's own is woken through a window, which another
    // program may destroy).
    std::unique_ptr<sdl::X11Sleep> x11Sleep;
    // A window was destroyed by another program since the events were last handled.
    bool windowWent = false;
    // Under X11, when the tests ask for it: the main window says when the application is
    // at rest (X11Rest.h).
    std::unique_ptr<sdl::X11RestSignal> rest;
    // The application's icon, which its windows show in the window manager's title bar and
    // the desktop's panel (the launcher's icon, from the resources); null when missing.
    SDL_Surface* icon = nullptr;
    void giveIcon(SDL_Window* window) const {
        if (icon && window) SDL_SetWindowIcon(window, icon);
    }
    // The connection to the X server is gone (setDisplayLostHandler).
    bool lost = false;
    std::function<void()> onLost;
    void displayLost();

    ScreenWindow* mainWindow() {
        for (auto& w : windows)
            if (w->main) return w.get();
        return nullptr;
    }
    ScreenWindow* windowFor(Uint32 sdlId) {
        for (auto& w : windows)
            if (w->window && SDL_GetWindowID(w->window) == sdlId) return w.get();
        return nullptr;
    }
    // The accelerated renderer where there is a graphics processor; otherwise (or when
    // SDL_RENDER_DRIVER asks for "software") the window's surface, drawn by the software
    // renderer and presented by changed rectangles. OpenGL on a software rasterizer
    // (llvmpipe, softpipe) would redraw and copy the whole window at every frame on the
    // processor; it is used only when SDL_RENDER_DRIVER names it.
    void makeRenderer(ScreenWindow& sw) {
        sw.canvas.dropRenderer();
        const char* hint = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
        sw.software = hint && SDL_strcasecmp(hint, "software") == 0;
        // No graphics device at all: OpenGL could only rasterize on the processor.
        if (!hint && !hasGraphicsDevice()) sw.software = true;
        if (!sw.software) {
            sw.canvas.renderer = SDL_CreateRenderer(sw.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
            SDL_RendererInfo info;
            bool soft = sw.canvas.renderer && SDL_GetRendererInfo(sw.canvas.renderer, &info) == 0 &&
                        ((info.flags & SDL_RENDERER_SOFTWARE) || (!hint && rasterizesInSoftware()));
            if (soft) {
                SDL_DestroyRenderer(sw.canvas.renderer);
                sw.canvas.renderer = nullptr;
            } else if (sw.canvas.renderer && rasterizesInSoftware()) {
                // OpenGL asked for by name on the processor (llvmpipe under Xvfb): there is
                // no display refresh to wait for, and a swap that waits for one can block
                // for good; the frame pacing keeps the rate.
                SDL_RenderSetVSync(sw.canvas.renderer, 0);
            }
            sw.software = !sw.canvas.renderer;
        }
        if (!sw.software) sw.canvas.cache = std::make_unique<TextureCache>(sw.canvas.renderer, fonts);
        sw.presenter = sw.software ? sdl::X11Presenter::create(sw.window) : nullptr;
        sw.canvas.presenter = sw.presenter.get();
        SDL_DisplayMode mode;
        if (sw.main && SDL_GetWindowDisplayMode(sw.window, &mode) == 0 && mode.refresh_rate > 0)
            frameInterval = 1.0 / mode.refresh_rate;
    }
    // A software renderer for the canvas drawing on `surf`, in place of the one it had.
    bool drawOn(Canvas& c, SDL_Surface* surf) {
        c.dropRenderer();
        c.renderer = SDL_CreateSoftwareRenderer(surf);
        if (!c.renderer) {
            sysLog(LogLevel::Error, std::string("display: no renderer: ") + SDL_GetError());
            return false;
        }
        c.surface = surf;
        c.cache = std::make_unique<TextureCache>(c.renderer, fonts);
        return true;
    }
    // Makes the canvas fit the window's current size; false when nothing can be drawn.
    bool prepareCanvas(ScreenWindow& sw) {
        Canvas& c = sw.canvas;
        if (sw.presenter) {
            // The scratch image follows the window's width; the renderer drawing on it too.
            int w = 0, h = 0;
            SDL_GetWindowSize(sw.window, &w, &h);
            if (!sw.presenter->fit(w, h)) return false;
            SDL_Surface* surf = sw.presenter->scratch();
            if (surf != c.surface || !c.renderer) {
                if (!drawOn(c, surf)) return false;
            }
            c.w = w;
            c.h = h;
            return true;
        }
        if (sw.software) {
            // The window's surface changes with its size; the renderer drawing on it goes too.
            SDL_Surface* surf = SDL_GetWindowSurface(sw.window);
            if (!surf) return false;
            // A resized window's new surface may take the freed one's place in memory: the
            // size tells them apart. (A renderer left on the old one draws only inside the
            // old size.)
            if (surf != c.surface || surf->w != c.w || surf->h != c.h || !c.renderer) {
                if (!drawOn(c, surf)) return false;
            }
            c.w = surf->w;
            c.h = surf->h;
            return true;
        }
        if (!c.renderer) return false;
        int w = 0, h = 0;
        SDL_GetRendererOutputSize(c.renderer, &w, &h);
        if (w <= 0 || h <= 0) return false;
        if (c.w != w || c.h != h || (!c.texture && SDL_RenderTargetSupported(c.renderer))) {
            c.dropTexture();
            c.w = w;
            c.h = h;
            if (SDL_RenderTargetSupported(c.renderer))
                c.texture = SDL_CreateTexture(c.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, w, h);
        }
        return true;
    }
    // Draws a canvas: everything, or only its damage; true when something was drawn.
    // `shown` receives the output rectangles drawn (empty for everything).
    bool drawCanvas(const Screen* screen, Canvas& c, int lw, int lh, bool force, double now, std::vector<SDL_Rect>& shown);
    void present(ScreenWindow& sw, const std::vector<SDL_Rect>& shown);
    // True when some change waits to be drawn (cheap: nothing is taken).
    bool somethingToDraw(double now) const;
    // Hands the frame's damage and pixel changes to every canvas of their screen.
    void distribute(FrameDamage& d);
    void syncDisplays();
    void syncExternalWindows();
    // Tells the application the main window's full-screen state when it changed.
    void syncFullScreen();
    void handle(const SDL_Event& e);
    void handleKey(const SDL_Event& e);
    Window* modelWindowAt(ScreenWindow& sw, Point& p);
    void updateTextInput();
    // Under X11, every message of the window system passes here as SDL reads it (on the main
    // thread): the destruction of a window of ours is noted, and the presses and releases of
    // the modifier keys go on into the queue, among the key events; nothing else does (a
    // question from the tests whether the application is at rest is seen here too).
    static int SDLCALL filter(void* impl, SDL_Event* e);
};

int SDLCALL SdlDisplay::Impl::filter(void* impl, SDL_Event* e) {
    if (e->type != SDL_SYSWMEVENT) return 1;
    Impl& self = *static_cast<Impl*>(impl);
    if (self.rest) self.rest->see(e->syswm.msg);
    if (unsigned long destroyed = sdl::destroyedWindow(e->syswm.msg))
        for (auto& w : self.windows)
            if (w->xwindow == destroyed && !w->gone) {
                w->gone = true;
                self.windowWent = true;
            }
    uint16_t usage = 0;
    bool down = false;
    return sdl::modifierKeyMessage(e->syswm.msg, usage, down) ? 1 : 0;
}

void SdlDisplay::Impl::displayLost() {
    lost = true;
    // Nothing of the window is asked for from now on.
    if (textObserver) NotificationCenter::defaultCenter().removeObserver(textObserver);
    textObserver = 0;
    auto& app = Application::shared();
    app.setWindowFullScreenHandler(nullptr);
    app.setIdleTimerHandler(nullptr);
    app.setURLOpener(nullptr);
    Pasteboard::general().setBackend(nullptr, nullptr);
    // The loop waits on its own (the loop copied the wait it is in).
    if (loop) {
        loop->setExternalWait(nullptr, nullptr);
        View::setRenderWakeUp(nullptr);
        loop = nullptr;
    }
    if (onLost) onLost();
    // (As Xlib's own handler ends it.)
    std::exit(1);
}

SdlDisplay::SdlDisplay() : impl_(std::make_unique<Impl>()) {}
SdlDisplay::~SdlDisplay() { stop(); }

void SdlDisplay::setDisplayLostHandler(std::function<void()> fn) { impl_->onLost = std::move(fn); }

bool SdlDisplay::isStarted() const { return impl_->started; }
bool SdlDisplay::quitRequested() const { return impl_->quit; }
void SdlDisplay::setQuitHandler(std::function<void()> fn) { impl_->onQuit = std::move(fn); }

void SdlDisplay::raiseWindow() {
    if (impl_->lost) return;
    ScreenWindow* mw = impl_->mainWindow();
    if (!mw || !mw->window || mw->gone) return;
    if (SDL_GetWindowFlags(mw->window) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(mw->window);
    SDL_RaiseWindow(mw->window);
}
const std::string& SdlDisplay::fontPath() const {
    static const std::string none;
    return impl_->fonts ? impl_->fonts->path() : none;
}

namespace {
// Only TrueType or OpenType files suit the text renderer.
bool isFontFile(const std::string& f) {
    return isRegularFile(f) && f.size() > 4 && (f.compare(f.size() - 4, 4, ".ttf") == 0 || f.compare(f.size() - 4, 4, ".otf") == 0);
}

// The regular and the bold sans-serif font files: fontconfig's choices where it has them
// (its configuration and caches are read once for both), else known locations.
std::pair<std::string, std::string> findFonts() {
    std::string found[2];
#ifdef QUENLO_HAVE_FONTCONFIG
    if (FcInit()) {
        for (int bold = 0; bold < 2; ++bold) {
            FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(bold ? "sans-serif:bold" : "sans-serif"));
            FcConfigSubstitute(nullptr, pat, FcMatchPattern);
            FcDefaultSubstitute(pat);
            FcResult res;
            FcPattern* match = FcFontMatch(nullptr, pat, &res);
            FcChar8* file = nullptr;
            if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
                found[bold] = reinterpret_cast<char*>(file);
            if (match) FcPatternDestroy(match);
            FcPatternDestroy(pat);
            if (!isFontFile(found[bold])) found[bold].clear();
        }
        FcFini();
    }
#endif
    static const char* regular[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                                    "/usr/share/fonts/TTF/DejaVuSans.ttf"};
    static const char* boldf[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                                  "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
                                  "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf"};
    for (int bold = 0; bold < 2; ++bold) {
        if (!found[bold].empty()) continue;
        for (const char* p : bold ? boldf : regular)
            if (isRegularFile(p)) {
                found[bold] = p;
                break;
            }
    }
    return {found[0], found[1]};
}
}  // namespace

std::string SdlDisplay::findFont(bool bold) {
    auto fonts = findFonts();
    return bold ? fonts.second : fonts.first;
}

ImageRef SdlDisplay::loadImageFile(const std::string& path) {
    SDL_Surface* s = IMG_Load(path.c_str());
    if (!s) return nullptr;
    SDL_Surface* c = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(s);
    if (!c) return nullptr;
    if (c->w <= 0 || c->h <= 0 || c->w > 8192 || c->h > 8192) {
        SDL_FreeSurface(c);
        return nullptr;
    }
    auto img = std::make_shared<Image>(c->w, c->h);
    SDL_LockSurface(c);
    for (int y = 0; y < c->h; ++y) {
        auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(c->pixels) + size_t(y) * c->pitch);
        std::copy_n(row, c->w, img->mutablePixels().data() + size_t(y) * c->w);
    }
    SDL_UnlockSurface(c);
    SDL_FreeSurface(c);
    return img;
}

std::string SdlDisplay::videoDriver() {
    const char* d = SDL_GetCurrentVideoDriver();
    return d ? d : "";
}

namespace {
// Moves a shown window so that its frame lies within the usable area of its display (the
// desktop without its panels), centred; first makes it smaller to fit there when it may.
void placeOnDesktop(SDL_Window* window, bool mayShrink) {
    SDL_Rect usable;
    int display = std::max(0, SDL_GetWindowDisplayIndex(window));
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0 || usable.w <= 0 || usable.h <= 0) return;
    // The window manager has framed the window by the time it was shown: its frame's sizes
    // are among the events that came meanwhile.
    SDL_PumpEvents();
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    int roomW = usable.w - left - right, roomH = usable.h - top - bottom;
    if (mayShrink && (w > roomW || h > roomH)) {
        // (Never below the smallest size the command line takes.)
        w = std::max(200, std::min(w, roomW));
        h = std::max(150, std::min(h, roomH));
        SDL_SetWindowSize(window, w, h);
    }
    int x = usable.x + left + std::max(0, (roomW - w) / 2);
    int y = usable.y + top + std::max(0, (roomH - h) / 2);
    int nowX = 0, nowY = 0;
    SDL_GetWindowPosition(window, &nowX, &nowY);
    if (nowX != x || nowY != y) SDL_SetWindowPosition(window, x, y);
}
}  // namespace

bool SdlDisplay::start(const SdlDisplayOptions& o, std::string* error) {
    if (impl_->started) return true;
    auto fail = [&](const std::string& what) {
        std::string msg = what + ": " + SDL_GetError();
        sysLog(LogLevel::Error, "display: " + msg);
        if (error) *error = msg;
        // (No filter is left pointing at a display that did not start.)
        if (SDL_WasInit(SDL_INIT_EVENTS)) SDL_SetEventFilter(nullptr, nullptr);
        return false;
    };
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
    SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // The click that brings the window to the front is a click like any other, as in other
    // desktop programs. SDL drops a click handled within 10 ms of the focus change, which
    // a busy window (one frame of a 4K screen) does whenever the two arrive together.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // What the desktop's screensaver inhibitor is told while a session holds it off.
    SDL_SetHint(SDL_HINT_APP_NAME, o.title.c_str());
    SDL_SetHint(SDL_HINT_SCREENSAVER_INHIBIT_ACTIVITY_NAME, "Remote desktop session");
    // A window's surface is the window system's own memory (shared with the X server), not
    // an OpenGL texture that would be uploaded whole at every present.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    sdl::logXErrors();
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return fail("SDL_Init");
    sdl::logXErrors();
    if (videoDriver() == "x11") {
        // (Before any window: setting the filter drops the events queued.)
        SDL_SetEventFilter(&Impl::filter, impl_.get());
        SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
        impl_->filtering = true;
        sdl::onConnectionLost([impl = impl_.get()] { impl->displayLost(); });
    }
    if (!TTF_WasInit() && TTF_Init() != 0) return fail("TTF_Init");
    IMG_Init(IMG_INIT_PNG | IMG_INIT_JPG);
    if (!impl_->icon) {
        const std::string iconPath = resourceDir() + "/images/" + kWindowIconFile;
        impl_->icon = IMG_Load(iconPath.c_str());
        if (!impl_->icon) sysLog(LogLevel::Error, "display: no window icon (" + iconPath + "): " + SDL_GetError());
    }
    std::string regular = o.fontPath, bold;
    if (regular.empty()) std::tie(regular, bold) = findFonts();
    if (regular.empty()) sysLog(LogLevel::Error, "display: no TrueType font found; text will not be drawn");
    impl_->fonts = std::make_shared<FontCache>(regular, bold == regular ? "" : bold);
    setTextMeasurer(std::make_shared<sdl::TtfMeasurer>(impl_->fonts));
    Image::setLoader([](const std::string& path) { return loadImageFile(path); });
    Pasteboard::general().setBackend(
        [] {
            char* t = SDL_GetClipboardText();
            std::string s = t ? t : "";
            SDL_free(t);
            return s;
        },
        [](const std::string& s) { SDL_SetClipboardText(s.c_str()); });
    Application::shared().setURLOpener([](const std::string& url) { return SDL_OpenURL(url.c_str()) == 0; });
    // The double-click time SDL counts clicks with: its hint (milliseconds) where set, else
    // the desktop's usual half second.
    if (const char* ms = SDL_GetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME); ms && *ms) {
        char* end = nullptr;
        long v = std::strtol(ms, &end, 10);
        if (end && *end == '\0' && v >= 0) Application::shared().setDoubleClickInterval(double(std::min(v, 86400000L)) / 1000.0);
    }
    impl_->wakeEvent = SDL_RegisterEvents(1);
    impl_->softKeyboard = o.softKeyboard;
    Application::shared().setSoftKeyboardEnabled(o.softKeyboard == SdlDisplayOptions::SoftKeyboard::On);

    auto sw = std::make_unique<ScreenWindow>();
    sw->main = true;
    // Shown once it has its icon: a window manager gives a window without one a generic
    // icon of its own when it first sees it.
    Uint32 flags = (o.resizable ? SDL_WINDOW_RESIZABLE : 0) | SDL_WINDOW_HIDDEN;
    sw->window = SDL_CreateWindow(o.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, int(o.windowSize.width),
                                  int(o.windowSize.height), flags);
    if (!sw->window) return fail("SDL_CreateWindow");
    impl_->giveIcon(sw->window);
    // The renderer first: an OpenGL one makes SDL replace the window by one of its own kind,
    // which, shown already, would flash up and go again before the one that stays.
    impl_->makeRenderer(*sw);
    if (!o.hidden) SDL_ShowWindow(sw->window);
    if (o.onDesktop && !o.hidden) placeOnDesktop(sw->window, !o.sizeAsked);
    int w = 0, h = 0;
    SDL_GetWindowSize(sw->window, &w, &h);
    Screen::mainScreen()->setBounds({0, 0, double(w), double(h)});
    impl_->homeDisplay = std::max(0, SDL_GetWindowDisplayIndex(sw->window));
    Screen::mainScreen()->setDisplayIndex(impl_->homeDisplay);
    sw->screen = Screen::mainScreen();
    impl_->fullScreen = std::make_unique<sdl::WindowFullScreen>(sw->window);
    Application::shared().setWindowFullScreenHandler([impl = impl_.get()](bool on) {
        if (impl->fullScreen && impl->fullScreen->request(on)) impl->syncFullScreen();
    });
    // A session keeps the display awake: the desktop's screensaver and display sleep wait
    // (through its D-Bus inhibitor where one runs, else the X server's).
    Application::shared().setIdleTimerHandler([](bool disabled) {
        if (disabled) SDL_DisableScreenSaver();
        else SDL_EnableScreenSaver();
    });
    if (Application::shared().isIdleTimerDisabled()) SDL_DisableScreenSaver();
    impl_->x11Sleep = sdl::X11Sleep::create(sw->window);
    impl_->rest = sdl::X11RestSignal::create(sw->window);
    sw->xwindow = sdl::x11WindowOf(sw->window);
    impl_->windows.push_back(std::move(sw));
    impl_->textObserver = NotificationCenter::defaultCenter().addObserver(
        kTextInputDidChangeNotification, [this](const Notification&) { impl_->updateTextInput(); });
    // Text input stays on while the display runs, so that every key goes through the same
    // composition (dead keys, Compose, an input method). SDL composes a key only while text
    // input is on as it reads the key, and keys that come together (typed fast, auto-typed,
    // or while the program was busy) are all read before the first of them is handled: a
    // page whose field the first key opens would turn it on too late for the keys after.
    // Text that no field takes goes nowhere (Application::sendText), and the text of a key
    // that was taken is dropped (swallowText).
    SDL_StartTextInput();
    impl_->started = true;
    impl_->syncDisplays();
    return true;
}

void SdlDisplay::stop() {
    if (!impl_->started) return;
    if (impl_->loop) detachFromRunLoop(*impl_->loop);
    SDL_SetEventFilter(nullptr, nullptr);
    const bool x11 = impl_->filtering;
    impl_->filtering = false;
    NotificationCenter::defaultCenter().removeObserver(impl_->textObserver);
    impl_->textObserver = 0;
    Application::shared().setWindowFullScreenHandler(nullptr);
    Application::shared().setIdleTimerHandler(nullptr);
    impl_->fullScreen.reset();
    impl_->windows.clear();
    impl_->offscreen.clear();
    impl_->x11Sleep.reset();
    impl_->rest.reset();
    setTextMeasurer(nullptr);
    Image::setLoader(nullptr);
    Pasteboard::general().setBackend(nullptr, nullptr);
    Application::shared().setURLOpener(nullptr);
    impl_->fonts.reset();
    impl_->started = false;
    if (impl_->icon) SDL_FreeSurface(impl_->icon);
    impl_->icon = nullptr;
    IMG_Quit();
    TTF_Quit();
    // (SDL's video ends by closing its X connection, which may find the X server gone.)
    SDL_Quit();
    if (x11) sdl::onConnectionLost(nullptr);
}

void SdlDisplay::Impl::updateTextInput() {
    // Text input itself stays on (start): an input method shows what it composes beside
    // where the text goes. Neither started nor stopped here, which would drop a dead key
    // read already and waiting for its letter.
    if (!Application::shared().wantsTextInput()) return;
    Rect r = Application::shared().textInputRect();
    SDL_Rect sr{int(r.x()), int(r.y()), int(r.width()), int(r.height())};
    SDL_SetTextInputRect(&sr);
}

void SdlDisplay::Impl::syncDisplays() {
    // Displays other than the one the main window opened on are screens of their own
    // (the application decides which of them, if any, is an external display).
    int n = SDL_GetNumVideoDisplays();
    int mainIndex = homeDisplay;
    std::vector<std::shared_ptr<Screen>> keep;
    for (int i = 0; i < n; ++i) {
        if (i == mainIndex) continue;
        SDL_Rect b;
        if (SDL_GetDisplayBounds(i, &b) != 0) continue;
        std::shared_ptr<Screen> s;
        for (auto& x : Screen::screens())
            if (x != Screen::mainScreen() && x->displayIndex() == i) s = x;
        if (!s) {
            s = std::make_shared<Screen>(Rect{0, 0, double(b.w), double(b.h)}, 1.0);
            s->setDisplayIndex(i);
            const char* name = SDL_GetDisplayName(i);
            s->setName(name ? name : "");
            std::vector<ScreenMode> modes;
            int m = SDL_GetNumDisplayModes(i);
            for (int k = 0; k < m && k < 64; ++k) {
                SDL_DisplayMode dm;
                if (SDL_GetDisplayMode(i, k, &dm) == 0) {
                    ScreenMode sm{{double(dm.w), double(dm.h)}, 1.0};
                    if (std::find(modes.begin(), modes.end(), sm) == modes.end()) modes.push_back(sm);
                }
            }
            if (modes.empty()) modes.push_back({{double(b.w), double(b.h)}, 1.0});
            s->setAvailableModes(modes);
            s->setCurrentMode({{double(b.w), double(b.h)}, 1.0});
            Screen::connectScreen(s);
        }
        keep.push_back(s);
    }
    for (auto& x : Screen::screens())
        if (x != Screen::mainScreen() && std::find(keep.begin(), keep.end(), x) == keep.end()) {
            windows.erase(std::remove_if(windows.begin(), windows.end(), [&](auto& w) { return w->screen == x; }), windows.end());
            Screen::disconnectScreen(x);
        }
}

void SdlDisplay::Impl::syncExternalWindows() {
    // An external screen gets its own full-screen window while a model window shows on it.
    for (auto& s : Screen::screens()) {
        if (s == Screen::mainScreen()) continue;
        bool wanted = !windowsOn(s.get()).empty();
        auto it = std::find_if(windows.begin(), windows.end(), [&](auto& w) { return w->screen == s; });
        if (wanted && it == windows.end()) {
            auto sw = std::make_unique<ScreenWindow>();
            sw->screen = s;
            int d = std::max(0, s->displayIndex());
            sw->window = SDL_CreateWindow("Quenlo", SDL_WINDOWPOS_CENTERED_DISPLAY(d), SDL_WINDOWPOS_CENTERED_DISPLAY(d),
                                          int(s->bounds().width()), int(s->bounds().height()),
                                          SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_SHOWN);
            if (!sw->window) {
                sysLog(LogLevel::Error, std::string("display: cannot open a window on an external display: ") + SDL_GetError());
                continue;
            }
            giveIcon(sw->window);
            makeRenderer(*sw);
            sw->xwindow = sdl::x11WindowOf(sw->window);
            windows.push_back(std::move(sw));
        } else if (!wanted && it != windows.end()) {
            windows.erase(it);
        }
    }
}

void SdlDisplay::Impl::syncFullScreen() {
    if (fullScreen) Application::shared().windowFullScreenDidChange(fullScreen->isFullScreen());
}

Window* SdlDisplay::Impl::modelWindowAt(ScreenWindow& sw, Point& p) {
    auto ws = windowsOn(sw.screen.get());
    for (auto it = ws.rbegin(); it != ws.rend(); ++it) {
        Rect f = (*it)->frame();
        if (f.contains(p) && (*it)->isUserInteractionEnabled()) {
            p = {p.x - f.x(), p.y - f.y()};
            return it->get();
        }
    }
    return nullptr;
}

void SdlDisplay::Impl::handle(const SDL_Event& e) {
    auto& app = Application::shared();
    double now = RunLoop::main().now();
    switch (e.type) {
        case SDL_APP_TERMINATING: app.willTerminate(); break;
        case SDL_QUIT:
            quit = true;
            if (onQuit) onQuit();
            break;
        case SDL_WINDOWEVENT: {
            ScreenWindow* sw = windowFor(e.window.windowID);
            if (!sw) break;
            if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED && sw->main) {
                sw->screen->setBounds({0, 0, double(e.window.data1), double(e.window.data2)});
                app.layoutWindows();
            }
            if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                sw->canvas.valid = false;
            // The window's surface goes with its old size, and the software renderer drawing
            // on it with it.
            if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED && sw->software) sw->canvas.dropRenderer();
            // (A window moved to another monitor leaves the screens as they are: the monitors
            // of the desktop did not change.)
            if (e.window.event == SDL_WINDOWEVENT_MOVED && sw->main)
                sw->screen->setDisplayIndex(SDL_GetWindowDisplayIndex(sw->window));
            if (sw->main) {
                switch (e.window.event) {
                    case SDL_WINDOWEVENT_FOCUS_GAINED:
                    case SDL_WINDOWEVENT_RESTORED:
                        if (app.applicationState() == ApplicationState::Background) app.setApplicationState(ApplicationState::Inactive);
                        if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) app.setApplicationState(ApplicationState::Active);
                        break;
                    case SDL_WINDOWEVENT_FOCUS_LOST:
                        // The releases of the modifier keys held now go to another window.
                        while (!modifierKeysDown.empty()) modifierKey(*modifierKeysDown.begin(), false);
                        if (app.applicationState() == ApplicationState::Active) app.setApplicationState(ApplicationState::Inactive);
                        break;
                    case SDL_WINDOWEVENT_MINIMIZED: app.setApplicationState(ApplicationState::Background); break;
                    default: break;
                }
                // The window manager's full screen comes with a new size or a new state.
                switch (e.window.event) {
                    case SDL_WINDOWEVENT_SIZE_CHANGED:
                    case SDL_WINDOWEVENT_MOVED:
                    case SDL_WINDOWEVENT_SHOWN:
                    case SDL_WINDOWEVENT_RESTORED:
                    case SDL_WINDOWEVENT_MAXIMIZED: syncFullScreen(); break;
                    default: break;
                }
            }
            if (e.window.event == SDL_WINDOWEVENT_CLOSE && sw->main) {
                quit = true;
                if (onQuit) onQuit();
            }
            break;
        }
        case SDL_DISPLAYEVENT: syncDisplays(); break;
        case SDL_RENDER_TARGETS_RESET:
            for (auto& w : windows) w->canvas.valid = false;
            break;
        case SDL_RENDER_DEVICE_RESET:
            for (auto& w : windows) makeRenderer(*w);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEMOTION:
        case SDL_MOUSEWHEEL: {
            Uint32 wid = e.type == SDL_MOUSEWHEEL ? e.wheel.windowID : e.type == SDL_MOUSEMOTION ? e.motion.windowID : e.button.windowID;
            Uint32 which = e.type == SDL_MOUSEWHEEL ? e.wheel.which : e.type == SDL_MOUSEMOTION ? e.motion.which : e.button.which;
            if (which == SDL_TOUCH_MOUSEID) break;  // made from a touch, which comes on its own
            ScreenWindow* sw = windowFor(wid);
            if (!sw) break;
            MouseEvent m;
            m.timestamp = now;
            m.modifierFlags = modifierFlagsForSdlMod(SDL_GetModState());
            int mx = 0, my = 0;
            if (e.type == SDL_MOUSEWHEEL) {
#if SDL_VERSION_ATLEAST(2, 26, 0)
                // Where the pointer was when the wheel turned: a busy window handles a
                // backlog of events at once, and the pointer may have moved on since.
                mx = e.wheel.mouseX;
                my = e.wheel.mouseY;
#else
                SDL_GetMouseState(&mx, &my);
#endif
                m.type = MouseEvent::Wheel;
                m.wheelX = e.wheel.preciseX;
                m.wheelY = e.wheel.preciseY;
                if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) m.wheelX = -m.wheelX, m.wheelY = -m.wheelY;
            } else if (e.type == SDL_MOUSEMOTION) {
                mx = e.motion.x;
                my = e.motion.y;
                m.type = MouseEvent::Moved;
            } else {
                mx = e.button.x;
                my = e.button.y;
                m.type = e.type == SDL_MOUSEBUTTONDOWN ? MouseEvent::ButtonDown : MouseEvent::ButtonUp;
                m.button = e.button.button;
            }
            Point p{double(mx), double(my)};
            Window* w = modelWindowAt(*sw, p);
            bool held = e.type == SDL_MOUSEBUTTONUP || (e.type == SDL_MOUSEMOTION && e.motion.state != 0);
            if (auto pw = std::dynamic_pointer_cast<Window>(pressWindow.lock()); pw && held && w != pw.get() &&
                                                                                  pw->screen() == sw->screen) {
                // The press's window keeps it, in its own coordinates.
                p = {double(mx) - pw->frame().x(), double(my) - pw->frame().y()};
                w = pw.get();
            }
            if (!w) break;
            if (e.type == SDL_MOUSEBUTTONDOWN) pressWindow = w->weak_from_this();
            if (e.type == SDL_MOUSEBUTTONUP && (SDL_GetMouseState(nullptr, nullptr) & ~SDL_BUTTON(e.button.button)) == 0)
                pressWindow.reset();
            m.location = p;
            app.sendMouse(*w, m);
            break;
        }
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            if (softKeyboard == SdlDisplayOptions::SoftKeyboard::Auto && e.type == SDL_FINGERDOWN)
                app.setSoftKeyboardEnabled(true);
            ScreenWindow* sw = windowFor(e.tfinger.windowID);
            if (!sw) sw = mainWindow();
            if (!sw || !sw->window) break;
            int ww = 0, wh = 0;
            SDL_GetWindowSize(sw->window, &ww, &wh);
            Point p{e.tfinger.x * ww, e.tfinger.y * wh};
            int64_t id = int64_t(e.tfinger.touchId) * 1000003 + int64_t(e.tfinger.fingerId);
            if (id == Application::kMouseTouchId) id = -2;
            TouchPhase ph = e.type == SDL_FINGERDOWN ? TouchPhase::Began : e.type == SDL_FINGERUP ? TouchPhase::Ended : TouchPhase::Moved;
            Window* w = modelWindowAt(*sw, p);
            if (!w) {
                // A finger that ends outside every window still ends its touch.
                auto ws = windowsOn(sw->screen.get());
                if (ws.empty() || ph == TouchPhase::Began) break;
                w = ws.back().get();
            }
            app.sendTouch(*w, id, ph, p, now);
            break;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: handleKey(e); break;
        case SDL_SYSWMEVENT: {
            // (Only the modifier keys' pass the filter.)
            uint16_t usage = 0;
            bool down = false;
            if (sdl::modifierKeyMessage(e.syswm.msg, usage, down)) modifierKey(usage, down);
            break;
        }
        case SDL_TEXTINPUT:
            // Text that no field takes goes nowhere (Application::sendText).
            if (!swallowText) app.sendText(e.text.text);
            swallowText = false;
            break;
        case SDL_TEXTEDITING: {
            std::string t = e.edit.text;
            int cursor = int(utf8ToUtf16(utf8Prefix(t, size_t(std::max(0, int(e.edit.start))))).size());
            app.sendComposition(t, cursor);
            break;
        }
        default: break;
    }
}

void SdlDisplay::Impl::handleKey(const SDL_Event& e) {
    auto& app = Application::shared();
    double now = RunLoop::main().now();
    // F11 is the window's own: full screen on and off, as in any desktop application.
    if (e.key.keysym.scancode == SDL_SCANCODE_F11 &&
        !(keyModifierFlags(e.key.keysym.mod) & (kKeyModifierDeviceMask | kKeyModifierAltGr))) {
        if (e.type == SDL_KEYDOWN && !e.key.repeat) app.setWindowFullScreen(!app.isWindowFullScreen());
        return;
    }
    uint16_t usage = hidUsageForScancode(e.key.keysym.scancode);
    if (!usage) return;
    // A physical keyboard is in use: the on-screen one gives way.
    if (softKeyboard == SdlDisplayOptions::SoftKeyboard::Auto && e.type == SDL_KEYDOWN) app.setSoftKeyboardEnabled(false);
    if (usage >= kHidLeftControl && usage <= kHidRightGui) {
        // A modifier key: its press or release, unless the window system's report of it came
        // first. (SDL reports a press that follows a release it lost as a repeat.)
        modifierKey(usage, e.type == SDL_KEYDOWN);
        return;
    }
    KeyEvent k;
    k.usage = usage;
    k.modifierFlags = keyModifierFlags(e.key.keysym.mod);
    k.isRepeat = e.key.repeat != 0;
    k.timestamp = now;
    // SDL's key code of a printable key is the character it types on the local
    // layout; the others carry the scancode mask.
    if (!(e.key.keysym.sym & SDLK_SCANCODE_MASK) && e.key.keysym.sym >= 0x20 && e.key.keysym.sym != 0x7F)
        k.character = char32_t(e.key.keysym.sym);
    k.type = e.type == SDL_KEYDOWN ? KeyEvent::KeyDown : KeyEvent::KeyUp;
    // A key that a key command or a view took types no text: the text event that
    // SDL sends right after its key press is dropped.
    swallowText = app.sendKey(k) && k.type == KeyEvent::KeyDown;
}

namespace {
// The modifier flag of a modifier key (AltGr is the right Alt key).
uint32_t modifierFlagOfKey(uint16_t usage) {
    switch (usage) {
        case kHidLeftShift:
        case kHidRightShift: return kKeyModifierShift;
        case kHidLeftControl:
        case kHidRightControl: return kKeyModifierControl;
        case kHidLeftAlt: return kKeyModifierAlternate;
        case kHidRightAlt: return kKeyModifierAltGr;
        default: return kKeyModifierCommand;
    }
}
}  // namespace

uint32_t SdlDisplay::Impl::keyModifierFlags(unsigned mod) const {
    uint32_t f = modifierFlagsForSdlMod(mod) & (kKeyModifierAlphaShift | kKeyModifierNumLock);
    for (uint16_t u : modifierKeysDown) f |= modifierFlagOfKey(u);
    return f;
}

void SdlDisplay::Impl::modifierKey(uint16_t usage, bool down) {
    if (down == (modifierKeysDown.count(usage) != 0)) return;
    if (down) modifierKeysDown.insert(usage);
    else modifierKeysDown.erase(usage);
    auto& app = Application::shared();
    // A physical keyboard is in use: the on-screen one gives way.
    if (softKeyboard == SdlDisplayOptions::SoftKeyboard::Auto && down) app.setSoftKeyboardEnabled(false);
    KeyEvent k;
    k.type = KeyEvent::FlagsChanged;
    k.usage = usage;
    k.modifierFlags = keyModifierFlags(SDL_GetModState());
    // The key's own flag says which way it went (the other Shift key may still be down).
    if (down) k.modifierFlags |= modifierFlagOfKey(usage);
    else k.modifierFlags &= ~modifierFlagOfKey(usage);
    k.timestamp = RunLoop::main().now();
    app.sendKey(k);
    swallowText = false;
}

void SdlDisplay::pumpEvents() {
    if (!impl_->started || impl_->lost) return;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == impl_->wakeEvent) {
            // Wakes from now on need an event of their own; what the consumed one announced
            // runs after this pump.
            impl_->wakePending->store(false);
            continue;
        }
        impl_->handle(e);
    }
    if (impl_->windowWent) {
        impl_->windowWent = false;
        // The main window destroyed under the program is the window closed.
        ScreenWindow* mw = impl_->mainWindow();
        if (mw && mw->gone && !impl_->quit) {
            sysLog(LogLevel::Info, "display: another program destroyed the window; closing");
            impl_->quit = true;
            if (impl_->onQuit) impl_->onQuit();
        }
    }
    Application::shared().layoutWindows();
}

namespace {
double wallNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
constexpr double kNothingDue = 1e9;
// A timer or a delayed call due within this many seconds is work under way: what a change
// still does after its animation (the call that ends a page's slide, the focus shown again,
// an alert's answer delivered) comes that soon. Longer ones are time-outs and notes shown for
// a while, which the application rests beside.
constexpr double kRestHorizon = 1.0;
}  // namespace

// Draws areas (output pixels) band by band into the presenter's scratch image, sending each
// band to the window as it is done.
void drawBands(const Screen* screen, Canvas& c, const std::vector<SDL_Rect>& areas, bool partial, double now,
               const std::vector<GraphicsContext::Occluder>& occluders) {
    sdl::X11Presenter& p = *c.presenter;
    for (const SDL_Rect& a : areas) {
        for (int y = a.y; y < a.y + a.h; y += p.rows()) {
            int h = std::min(p.rows(), a.y + a.h - y);
            int row = p.place(h);
            // The output's (a.x, y) lands on the scratch's (0, row); the viewport ends with
            // the band, so nothing is drawn below it.
            SDL_Rect viewport{-a.x, row - y, a.x + a.w, y + h};
            SDL_RenderSetViewport(c.renderer, &viewport);
            drawWindows(screen, c, {double(a.x), double(y), double(a.w), double(h)}, partial, now, occluders, -a.x,
                        row - y);
            SDL_RenderSetClipRect(c.renderer, nullptr);
            SDL_RenderFlush(c.renderer);
            p.put(row, a.x, y, a.w, h);
        }
    }
    SDL_RenderSetViewport(c.renderer, nullptr);
    p.finish();
}

bool SdlDisplay::Impl::drawCanvas(const Screen* screen, Canvas& c, int lw, int lh, bool force, double now,
                                  std::vector<SDL_Rect>& shown) {
    uint64_t gen = View::renderGeneration();
    bool moving = animatingOn(screen, now);
    // Without a kept picture every frame draws everything.
    bool full = force || !c.valid || c.drawnGeneration != gen || moving || c.drewMoving || (!c.texture && !c.surface);
    if (!full && c.damage.empty()) return false;
    shown = damageRects(std::move(c.damage), lw, lh, full);
    c.damage.clear();
    if (c.texture) SDL_SetRenderTarget(c.renderer, c.texture);
    if (lw > 0 && lh > 0) SDL_RenderSetScale(c.renderer, float(c.w) / lw, float(c.h) / lh);
    auto occluders = occludersOn(screen, now);
    if (c.presenter) {
        if (full) shown.assign(1, SDL_Rect{0, 0, lw, lh});
        drawBands(screen, c, shown, !full, now, occluders);
    } else if (full) {
        shown.clear();
        drawWindows(screen, c, {0, 0, double(lw), double(lh)}, false, now, occluders);
    } else {
        for (auto& r : shown)
            drawWindows(screen, c, {double(r.x), double(r.y), double(r.w), double(r.h)}, true, now, occluders);
    }
    SDL_RenderSetClipRect(c.renderer, nullptr);
    c.cache->endFrame(full);
    c.drawnGeneration = gen;
    c.drewMoving = moving;
    c.valid = true;
    return true;
}

void SdlDisplay::Impl::present(ScreenWindow& sw, const std::vector<SDL_Rect>& shown) {
    Canvas& c = sw.canvas;
    if (c.presenter) return;  // the bands went to the window as they were drawn
    if (sw.software) {
        // Only the drawn rectangles go to the window system.
        SDL_RenderFlush(c.renderer);
        if (shown.empty()) SDL_UpdateWindowSurface(sw.window);
        else SDL_UpdateWindowSurfaceRects(sw.window, shown.data(), int(shown.size()));
        return;
    }
    if (c.texture) {
        SDL_SetRenderTarget(c.renderer, nullptr);
        SDL_RenderSetScale(c.renderer, 1, 1);
        SDL_RenderSetClipRect(c.renderer, nullptr);
        SDL_SetTextureBlendMode(c.texture, SDL_BLENDMODE_NONE);
        SDL_RenderCopy(c.renderer, c.texture, nullptr, nullptr);
    }
    SDL_RenderPresent(c.renderer);
}

bool SdlDisplay::Impl::somethingToDraw(double now) const {
    if (View::hasViewsNeedingDisplay() || PixelView::hasChangedViews()) return true;
    for (auto& w : windows)
        if (!w->gone && (w->canvas.drawnGeneration != View::renderGeneration() || !w->canvas.valid ||
                         !w->canvas.damage.empty() || w->canvas.drewMoving || animatingOn(w->screen.get(), now)))
            return true;
    for (ActivityIndicatorView* a : ActivityIndicatorView::animatingViews())
        if (a->stepAt(now) != a->drawnStep() && a->window()) return true;
    return false;
}

void SdlDisplay::Impl::distribute(FrameDamage& d) {
    auto give = [&](const Screen* s, Canvas& c) {
        auto r = d.rects.find(s);
        if (r != d.rects.end()) c.damage.insert(c.damage.end(), r->second.begin(), r->second.end());
        auto u = d.uploads.find(s);
        if (u != d.uploads.end() && c.cache)
            for (auto& up : u->second) c.cache->queuePixels(*up.view, up.rects, up.all);
    };
    for (auto& w : windows) give(w->screen.get(), w->canvas);
    for (auto& [s, off] : offscreen) give(s, off->canvas);
}

double SdlDisplay::render(bool force) {
    if (!impl_->started || impl_->lost) return kNothingDue;
    impl_->syncExternalWindows();
    double now = RunLoop::main().now();
    double wall = wallNow();
    // At most one frame per display refresh; what changes meanwhile waits for the next.
    if (!force && wall - impl_->lastFrame < impl_->frameInterval) {
        if (impl_->somethingToDraw(now)) return impl_->lastFrame + impl_->frameInterval - wall;
    } else {
        for (auto& sw : impl_->windows)
            if (!sw->gone) impl_->prepareCanvas(*sw);
        FrameDamage d = collectDamage(now);
        impl_->distribute(d);
        bool drew = false;
        for (auto& sw : impl_->windows) {
            Canvas& c = sw->canvas;
            if (!c.renderer || !c.cache || sw->gone) continue;
            int lw = 0, lh = 0;
            SDL_GetWindowSize(sw->window, &lw, &lh);
            std::vector<SDL_Rect> shown;
            if (impl_->drawCanvas(sw->screen.get(), c, lw, lh, force, now, shown)) {
                impl_->present(*sw, shown);
                drew = true;
            }
        }
        if (drew) impl_->lastFrame = wall;
    }
    // The next frame that time alone brings: an animation's, or a spinner's next step.
    for (auto& sw : impl_->windows)
        if (!sw->gone && (sw->canvas.drewMoving || animatingOn(sw->screen.get(), now))) return impl_->frameInterval;
    if (ActivityIndicatorView::anyAnimating()) {
        double step = 1.0 / ActivityIndicatorView::kStepsPerSecond;
        return std::max(0.001, (std::floor(now / step) + 1) * step - now);
    }
    return kNothingDue;
}

void SdlDisplay::attachToRunLoop(RunLoop& loop) {
    impl_->loop = &loop;
    Uint32 wakeType = impl_->wakeEvent;
    impl_->wakePending->store(false);
    std::function<void()> wake;
    if (impl_->x11Sleep) {
        wake = impl_->x11Sleep->waker();
    } else {
        wake = [wakeType, pending = impl_->wakePending] {
            if (pending->exchange(true)) return;  // one is queued: this post runs after it
            SDL_Event e;
            SDL_zero(e);
            e.type = wakeType;
            if (SDL_PushEvent(&e) != 1) pending->store(false);
        };
    }
    loop.setExternalWait(
        [this, &loop](double maxWait) {
            const double due = render();
            double wait = std::min(maxWait, due);
            int ms = int(std::clamp(std::ceil(wait * 1000.0), 0.0, 3600.0 * 1000));
            if (impl_->x11Sleep) {
                // SDL first takes what Xlib has read already (while drawing, say): the sleep
                // sees only the connection.
                SDL_PumpEvents();
                if (ms > 0 && !impl_->windowWent && !SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) {
                    // About to sleep with every event handled and nothing ready on the loop:
                    // at rest, unless something animates or a timer is about to fire. A
                    // question of the tests is answered then (never a wake of its own).
                    if (impl_->rest && impl_->rest->asked() && due >= kNothingDue &&
                        loop.timeUntilNextEvent() > kRestHorizon)
                        impl_->rest->answer();
                    impl_->x11Sleep->sleep(ms);
                }
            } else {
                SDL_WaitEventTimeout(nullptr, ms);
            }
            pumpEvents();
        },
        std::move(wake));
    // Pixels changed on other threads (the remote screen) wake the wait to be drawn.
    View::setRenderWakeUp([&loop] { loop.wakeUp(); });
}

void SdlDisplay::detachFromRunLoop(RunLoop& loop) {
    loop.setExternalWait(nullptr, nullptr);
    if (impl_->loop == &loop) {
        View::setRenderWakeUp(nullptr);
        impl_->loop = nullptr;
    }
}

bool SdlDisplay::renderScreen(Screen* screen, std::vector<uint32_t>& pixels, int& width, int& height) {
    if (!impl_->fonts) return false;
    if (!screen) screen = Screen::mainScreen().get();
    width = int(screen->bounds().width());
    height = int(screen->bounds().height());
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return false;
    // One software surface per screen, kept between calls as a window's is: each call draws
    // only what changed since the last, exactly as a window's frame does.
    auto& off = impl_->offscreen[screen];
    if (!off || off->canvas.w != width || off->canvas.h != height) {
        off = std::make_unique<Impl::Offscreen>();
        off->own = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
        if (off->own) off->canvas.renderer = SDL_CreateSoftwareRenderer(off->own);
        if (!off->canvas.renderer) {
            off.reset();
            return false;
        }
        off->canvas.surface = off->own;
        off->canvas.cache = std::make_unique<TextureCache>(off->canvas.renderer, impl_->fonts);
        off->canvas.w = width;
        off->canvas.h = height;
    }
    double now = RunLoop::main().now();
    for (auto& w : windowsOn(screen)) w->layoutIfNeeded();
    FrameDamage d = collectDamage(now);
    impl_->distribute(d);
    std::vector<SDL_Rect> shown;
    impl_->drawCanvas(screen, off->canvas, width, height, false, now, shown);
    SDL_RenderFlush(off->canvas.renderer);
    pixels.resize(size_t(width) * height);
    SDL_Surface* surf = off->own;
    SDL_LockSurface(surf);
    for (int y = 0; y < height; ++y)
        std::copy_n(reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(surf->pixels) + size_t(y) * surf->pitch), width,
                    pixels.data() + size_t(y) * width);
    SDL_UnlockSurface(surf);
    return true;
}

bool SdlDisplay::savePng(const std::vector<uint32_t>& pixels, int width, int height, const std::string& path) {
    if (width <= 0 || height <= 0 || pixels.size() < size_t(width) * height) return false;
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(pixels.data()), width, height, 32, width * 4,
                                                        SDL_PIXELFORMAT_ARGB8888);
    if (!s) return false;
    bool ok = IMG_SavePNG(s, path.c_str()) == 0;
    SDL_FreeSurface(s);
    return ok;
}

bool SdlDisplay::saveScreenshot(const std::string& path, Screen* screen) {
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    return renderScreen(screen, px, w, h) && savePng(px, w, h, path);
}

uint16_t hidUsageForScancode(int sc) {
    // SDL's scancodes follow the USB HID keyboard page.
    if (sc >= 4 && sc <= 231) return uint16_t(sc);
    return 0;
}

uint32_t modifierFlagsForSdlMod(unsigned mod) {
    uint32_t f = 0;
    if (mod & KMOD_SHIFT) f |= kKeyModifierShift;
    if (mod & KMOD_CTRL) f |= kKeyModifierControl;
    if (mod & KMOD_LALT) f |= kKeyModifierAlternate;
    if (mod & (KMOD_RALT | KMOD_MODE)) f |= kKeyModifierAltGr;
    if (mod & KMOD_NUM) f |= kKeyModifierNumLock;
    if (mod & KMOD_GUI) f |= kKeyModifierCommand;
    if (mod & KMOD_CAPS) f |= kKeyModifierAlphaShift;
    return f;
}

}  // namespace ql
