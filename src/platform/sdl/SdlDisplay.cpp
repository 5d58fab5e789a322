#include "platform/sdl/SdlDisplay.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

#ifdef QUENLO_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/SysLog.h"
#include "platform/sdl/SdlGraphics.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TextUtil.h"

namespace ql {

using sdl::FontCache;
using sdl::SdlContext;
using sdl::TextureCache;

namespace {
// One SDL window showing one Screen.
struct ScreenWindow {
    std::shared_ptr<Screen> screen;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    std::unique_ptr<TextureCache> cache;
    uint64_t drawnGeneration = 0;
    bool main = false;
    ~ScreenWindow() {
        cache.reset();
        if (renderer) SDL_DestroyRenderer(renderer);
        if (window) SDL_DestroyWindow(window);
    }
};

// The model windows of a screen, bottom to top.
std::vector<WindowRef> windowsOn(const Screen* s) {
    std::vector<WindowRef> out;
    for (auto& w : Application::shared().windows())
        if (w->screen().get() == s && !w->isHidden()) out.push_back(w);
    return out;
}

void drawWindows(const Screen* s, SDL_Renderer* ren, TextureCache& cache, double now, int w, int h) {
    SDL_RenderSetClipRect(ren, nullptr);
    SDL_SetRenderDrawColor(ren, 0, 0, 0, 255);
    SDL_RenderClear(ren);
    for (auto& win : windowsOn(s)) {
        win->layoutIfNeeded();
        SdlContext ctx(ren, cache, {0, 0, double(w), double(h)});
        Rect f = win->frame();
        ctx.translate(f.x(), f.y());
        ctx.clipTo(win->bounds());
        renderViewTree(*win, ctx, now);
    }
    SDL_RenderSetClipRect(ren, nullptr);
    cache.endFrame();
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
    bool textActive = false;
    SdlDisplayOptions::SoftKeyboard softKeyboard = SdlDisplayOptions::SoftKeyboard::Auto;
    RunLoop* loop = nullptr;
    // The model window that took the mouse press: it gets the pointer until the buttons are
    // up, even outside every window (SDL keeps reporting a pointer that left while pressed).
    std::weak_ptr<Responder> pressWindow;
    // The last key press was taken by a key command or a view: its text is not typed.
    bool swallowText = false;
    struct Offscreen {
        SDL_Surface* surface = nullptr;
        SDL_Renderer* renderer = nullptr;
        std::unique_ptr<TextureCache> cache;
        int w = 0, h = 0;
        ~Offscreen() {
            cache.reset();
            if (renderer) SDL_DestroyRenderer(renderer);
            if (surface) SDL_FreeSurface(surface);
        }
    };
    std::map<const Screen*, std::unique_ptr<Offscreen>> offscreen;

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
    void makeRenderer(ScreenWindow& sw) {
        sw.renderer = SDL_CreateRenderer(sw.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
        if (!sw.renderer) sw.renderer = SDL_CreateRenderer(sw.window, -1, SDL_RENDERER_SOFTWARE);
        if (!sw.renderer) {
            sysLog(LogLevel::Error, std::string("display: no renderer: ") + SDL_GetError());
            return;
        }
        sw.cache = std::make_unique<TextureCache>(sw.renderer, fonts);
    }
    void syncDisplays();
    void syncExternalWindows();
    void handle(const SDL_Event& e);
    Window* modelWindowAt(ScreenWindow& sw, Point& p);
    void updateTextInput();
};

SdlDisplay::SdlDisplay() : impl_(std::make_unique<Impl>()) {}
SdlDisplay::~SdlDisplay() { stop(); }

bool SdlDisplay::isStarted() const { return impl_->started; }
bool SdlDisplay::quitRequested() const { return impl_->quit; }
void SdlDisplay::setQuitHandler(std::function<void()> fn) { impl_->onQuit = std::move(fn); }
const std::string& SdlDisplay::fontPath() const {
    static const std::string none;
    return impl_->fonts ? impl_->fonts->path() : none;
}

std::string SdlDisplay::findFont(bool bold) {
#ifdef QUENLO_HAVE_FONTCONFIG
    if (FcInit()) {
        FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(bold ? "sans-serif:bold" : "sans-serif"));
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult res;
        FcPattern* match = FcFontMatch(nullptr, pat, &res);
        std::string out;
        FcChar8* file = nullptr;
        if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) out = reinterpret_cast<char*>(file);
        if (match) FcPatternDestroy(match);
        FcPatternDestroy(pat);
        FcFini();
        // Only TrueType or OpenType files suit the text renderer.
        if (isRegularFile(out) && (out.size() > 4 && (out.compare(out.size() - 4, 4, ".ttf") == 0 || out.compare(out.size() - 4, 4, ".otf") == 0)))
            return out;
    }
#endif
    static const char* regular[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                                    "/usr/share/fonts/TTF/DejaVuSans.ttf"};
    static const char* boldf[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                                  "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
                                  "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf"};
    for (const char* p : bold ? boldf : regular)
        if (isRegularFile(p)) return p;
    return "";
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

bool SdlDisplay::start(const SdlDisplayOptions& o, std::string* error) {
    if (impl_->started) return true;
    auto fail = [&](const std::string& what) {
        std::string msg = what + ": " + SDL_GetError();
        sysLog(LogLevel::Error, "display: " + msg);
        if (error) *error = msg;
        return false;
    };
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
    SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return fail("SDL_Init");
    if (!TTF_WasInit() && TTF_Init() != 0) return fail("TTF_Init");
    IMG_Init(IMG_INIT_PNG | IMG_INIT_JPG);
    std::string regular = !o.fontPath.empty() ? o.fontPath : findFont(false);
    std::string bold = !o.fontPath.empty() ? "" : findFont(true);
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
    impl_->wakeEvent = SDL_RegisterEvents(1);
    impl_->softKeyboard = o.softKeyboard;
    Application::shared().setSoftKeyboardEnabled(o.softKeyboard == SdlDisplayOptions::SoftKeyboard::On);

    auto sw = std::make_unique<ScreenWindow>();
    sw->main = true;
    Uint32 flags = (o.resizable ? SDL_WINDOW_RESIZABLE : 0) | (o.hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
    sw->window = SDL_CreateWindow(o.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, int(o.windowSize.width),
                                  int(o.windowSize.height), flags);
    if (!sw->window) return fail("SDL_CreateWindow");
    impl_->makeRenderer(*sw);
    int w = 0, h = 0;
    SDL_GetWindowSize(sw->window, &w, &h);
    Screen::mainScreen()->setBounds({0, 0, double(w), double(h)});
    Screen::mainScreen()->setDisplayIndex(SDL_GetWindowDisplayIndex(sw->window));
    sw->screen = Screen::mainScreen();
    impl_->windows.push_back(std::move(sw));
    impl_->textObserver = NotificationCenter::defaultCenter().addObserver(
        kTextInputDidChangeNotification, [this](const Notification&) { impl_->updateTextInput(); });
    SDL_StopTextInput();
    impl_->started = true;
    impl_->syncDisplays();
    return true;
}

void SdlDisplay::stop() {
    if (!impl_->started) return;
    if (impl_->loop) detachFromRunLoop(*impl_->loop);
    NotificationCenter::defaultCenter().removeObserver(impl_->textObserver);
    impl_->windows.clear();
    impl_->offscreen.clear();
    setTextMeasurer(nullptr);
    Image::setLoader(nullptr);
    Pasteboard::general().setBackend(nullptr, nullptr);
    Application::shared().setURLOpener(nullptr);
    impl_->fonts.reset();
    impl_->started = false;
    IMG_Quit();
    TTF_Quit();
    SDL_Quit();
}

void SdlDisplay::Impl::updateTextInput() {
    bool want = Application::shared().wantsTextInput();
    if (want) {
        Rect r = Application::shared().textInputRect();
        SDL_Rect sr{int(r.x()), int(r.y()), int(r.width()), int(r.height())};
        SDL_SetTextInputRect(&sr);
        if (!textActive) SDL_StartTextInput();
    } else if (textActive) {
        SDL_StopTextInput();
    }
    textActive = want;
}

void SdlDisplay::Impl::syncDisplays() {
    // Displays other than the main window's become external screens.
    int n = SDL_GetNumVideoDisplays();
    ScreenWindow* mw = mainWindow();
    int mainIndex = mw && mw->window ? SDL_GetWindowDisplayIndex(mw->window) : 0;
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
            makeRenderer(*sw);
            windows.push_back(std::move(sw));
        } else if (!wanted && it != windows.end()) {
            windows.erase(it);
        }
    }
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
                sw->drawnGeneration = 0;
            if (e.window.event == SDL_WINDOWEVENT_MOVED && sw->main) {
                sw->screen->setDisplayIndex(SDL_GetWindowDisplayIndex(sw->window));
                syncDisplays();
            }
            if (sw->main) {
                switch (e.window.event) {
                    case SDL_WINDOWEVENT_FOCUS_GAINED:
                    case SDL_WINDOWEVENT_RESTORED:
                        if (app.applicationState() == ApplicationState::Background) app.setApplicationState(ApplicationState::Inactive);
                        if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) app.setApplicationState(ApplicationState::Active);
                        break;
                    case SDL_WINDOWEVENT_FOCUS_LOST:
                        if (app.applicationState() == ApplicationState::Active) app.setApplicationState(ApplicationState::Inactive);
                        break;
                    case SDL_WINDOWEVENT_MINIMIZED: app.setApplicationState(ApplicationState::Background); break;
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
                SDL_GetMouseState(&mx, &my);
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
        case SDL_KEYUP: {
            uint16_t usage = hidUsageForScancode(e.key.keysym.scancode);
            if (!usage) break;
            // A physical keyboard is in use: the on-screen one gives way.
            if (softKeyboard == SdlDisplayOptions::SoftKeyboard::Auto && e.type == SDL_KEYDOWN) app.setSoftKeyboardEnabled(false);
            KeyEvent k;
            k.usage = usage;
            k.modifierFlags = modifierFlagsForSdlMod(e.key.keysym.mod);
            k.isRepeat = e.key.repeat != 0;
            k.timestamp = now;
            // SDL's key code of a printable key is the character it types on the local
            // layout; the others carry the scancode mask.
            if (!(e.key.keysym.sym & SDLK_SCANCODE_MASK) && e.key.keysym.sym >= 0x20 && e.key.keysym.sym != 0x7F)
                k.character = char32_t(e.key.keysym.sym);
            if (usage >= kHidLeftControl && usage <= kHidRightGui) {
                // SDL's state may lag for the key itself: set or clear its bit.
                uint32_t bit = (usage == kHidLeftShift || usage == kHidRightShift)       ? kKeyModifierShift
                               : (usage == kHidLeftControl || usage == kHidRightControl) ? kKeyModifierControl
                               : usage == kHidLeftAlt                                    ? kKeyModifierAlternate
                               : usage == kHidRightAlt                                   ? kKeyModifierAltGr
                                                                                         : kKeyModifierCommand;
                if (e.type == SDL_KEYDOWN) k.modifierFlags |= bit;
                else k.modifierFlags &= ~bit;
                k.type = KeyEvent::FlagsChanged;
                if (k.isRepeat) break;
            } else {
                k.type = e.type == SDL_KEYDOWN ? KeyEvent::KeyDown : KeyEvent::KeyUp;
            }
            // A key that a key command or a view took types no text: the text event that
            // SDL sends right after its key press is dropped.
            swallowText = app.sendKey(k) && k.type == KeyEvent::KeyDown;
            break;
        }
        case SDL_TEXTINPUT:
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

void SdlDisplay::pumpEvents() {
    if (!impl_->started) return;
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
    Application::shared().layoutWindows();
}

void SdlDisplay::render(bool force) {
    if (!impl_->started) return;
    impl_->syncExternalWindows();
    double now = RunLoop::main().now();
    uint64_t gen = View::renderGeneration();
    bool moving = now < View::animationsRunningUntil() || ActivityIndicatorView::anyAnimating();
    for (auto& sw : impl_->windows) {
        if (!sw->renderer || !sw->cache) continue;
        if (!force && !moving && sw->drawnGeneration == gen) continue;
        int w = 0, h = 0;
        SDL_GetRendererOutputSize(sw->renderer, &w, &h);
        int lw = 0, lh = 0;
        SDL_GetWindowSize(sw->window, &lw, &lh);
        if (lw > 0 && lh > 0) SDL_RenderSetScale(sw->renderer, float(w) / lw, float(h) / lh);
        drawWindows(sw->screen.get(), sw->renderer, *sw->cache, now, lw, lh);
        SDL_RenderPresent(sw->renderer);
        sw->drawnGeneration = gen;
    }
}

void SdlDisplay::attachToRunLoop(RunLoop& loop) {
    impl_->loop = &loop;
    Uint32 wakeType = impl_->wakeEvent;
    impl_->wakePending->store(false);
    loop.setExternalWait(
        [this](double maxWait) {
            render();
            double now = RunLoop::main().now();
            bool moving = now < View::animationsRunningUntil() || ActivityIndicatorView::anyAnimating();
            double wait = moving ? std::min(maxWait, 1.0 / 60) : maxWait;
            int ms = int(std::clamp(wait * 1000.0, 0.0, 3600.0 * 1000));
            SDL_WaitEventTimeout(nullptr, ms);
            pumpEvents();
        },
        [wakeType, pending = impl_->wakePending] {
            if (pending->exchange(true)) return;  // one is queued: this post runs after it
            SDL_Event e;
            SDL_zero(e);
            e.type = wakeType;
            if (SDL_PushEvent(&e) != 1) pending->store(false);
        });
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
    // One software surface per screen, kept between calls so that its textures (and the
    // pixel views' changed rectangles) carry over as they do on a window.
    auto& off = impl_->offscreen[screen];
    if (!off || off->w != width || off->h != height) {
        off = std::make_unique<Impl::Offscreen>();
        off->surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
        if (off->surface) off->renderer = SDL_CreateSoftwareRenderer(off->surface);
        if (!off->renderer) {
            off.reset();
            return false;
        }
        off->cache = std::make_unique<TextureCache>(off->renderer, impl_->fonts);
        off->w = width;
        off->h = height;
    }
    for (auto& w : windowsOn(screen)) w->layoutIfNeeded();
    drawWindows(screen, off->renderer, *off->cache, RunLoop::main().now(), width, height);
    SDL_RenderPresent(off->renderer);
    pixels.resize(size_t(width) * height);
    SDL_Surface* surf = off->surface;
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
