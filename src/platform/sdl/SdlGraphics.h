// Drawing on an SDL renderer: fonts, the text measurer and the drawing context with its
// texture caches. Internal to the SDL layer.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>
#include <unordered_map>

#include "platform/ui/Graphics.h"
#include "platform/ui/PixelView.h"

namespace ql::sdl {

// Open fonts by pixel size and weight. A font is good until the next get(): beyond
// kMaxOpen sizes the least recently used one is closed (a text that grows in an animation
// asks for a new size at each frame).
//
// A character the main font lacks is drawn with another installed font that has it,
// found through fontconfig the first time such a character comes (so start-up reads no
// more than the main font); a text is then drawn in runs, each with its own font.
class FontCache {
public:
    static constexpr size_t kMaxOpen = 16;
    FontCache(std::string regular, std::string bold) : regular_(std::move(regular)), bold_(std::move(bold)) {}
    ~FontCache();
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;
    TTF_Font* get(const Font& f);
    const std::string& path() const { return regular_; }
    size_t openCount() const { return fonts_.size() + fallbacks_.size(); }

    // A part of a text and the font that draws it.
    struct Run {
        TTF_Font* font = nullptr;
        std::string utf8;
    };
    // The text cut where its characters change font: one run with the main font when it
    // has every character (the usual case, which asks nothing more).
    std::vector<Run> runs(const std::string& utf8, const Font& f);
    // The file of an installed font that draws `c` (fontconfig's choice among outline
    // fonts), "" when none does; asked once per character.
    std::string fallbackFile(char32_t c);

private:
    struct Open {
        TTF_Font* font = nullptr;
        uint64_t lastUse = 0;
    };
    TTF_Font* fallbackFont(const std::string& file, const Font& f);
    // A font file mapped once: each size opens from memory instead of reading the file
    // again, piece by piece.
    struct File {
        const void* data = nullptr;
        size_t size = 0;
    };
    const File& file(const std::string& path);
    std::string regular_, bold_;
    std::map<std::string, File> files_;
    std::map<std::pair<int, bool>, Open> fonts_;
    std::map<std::tuple<std::string, int, bool>, Open> fallbacks_;
    std::map<char32_t, std::string> fallbackFiles_;
    uint64_t uses_ = 0;
};

class TtfMeasurer : public TextMeasurer {
public:
    explicit TtfMeasurer(std::shared_ptr<FontCache> fonts) : fonts_(std::move(fonts)) {}
    double width(const std::string& utf8, const Font& font) override;
    double lineHeight(const Font& font) override;

private:
    std::shared_ptr<FontCache> fonts_;
};

// Textures of one renderer: rendered text lines, images and pixel views.
class TextureCache {
public:
    TextureCache(SDL_Renderer* r, std::shared_ptr<FontCache> fonts) : ren_(r), fonts_(std::move(fonts)) {}
    ~TextureCache();
    SDL_Texture* text(const std::string& utf8, const Font& f, int& w, int& h);
    SDL_Texture* image(const Image& img);
    // The texture of the part of v's source that src covers (source pixels): only that part
    // is kept and uploaded, so tiles of one large source do not each hold all of it. texSrc
    // receives src in the texture's coordinates. Uploads what queuePixels handed over and,
    // with takeChanges (a frame that draws everything), what the view has changed since;
    // each merged region goes up in one call, straight from the source's memory where it
    // lends it.
    // held (when given) receives the source pixels that texSrc stands for.
    SDL_Texture* pixels(PixelView& v, const Rect& src, SDL_Rect& texSrc, bool takeChanges = true, PixelRect* held = nullptr);
    // Changed rectangles of a view, taken with the frame's damage, for its next upload.
    void queuePixels(const PixelView& v, const std::vector<PixelRect>& rects, bool all);
    // Pixel-view textures held (for tests).
    size_t pixelTextureCount() const { return pixels_.size(); }
    // Pixel bytes of the text textures held (for tests).
    size_t textBytes() const { return textBytes_; }
    // Frees what was not used lately: texts and images by frames, pixel views once gone or
    // not drawn in the last frames that drew everything (fullFrame).
    void endFrame(bool fullFrame = true);

private:
    struct Entry {
        SDL_Texture* tex = nullptr;
        int w = 0, h = 0;
        uint64_t version = 0;
        uint64_t lastUse = 0;
        uint64_t lastFullUse = 0;
        int x = 0, y = 0;  // where a pixel view's texture sits in its source
        // A pixel view's texture goes with its view (at the next frame's end).
        std::weak_ptr<Responder> view;
        bool tracked = false;
        // Changes handed over ahead of the upload.
        std::vector<PixelRect> queued;
        bool queuedAll = false;
    };
    Entry& pixelEntry(const PixelView& v);
    SDL_Renderer* ren_;
    std::shared_ptr<FontCache> fonts_;
    std::unordered_map<std::string, Entry> text_;
    std::unordered_map<uint64_t, Entry> images_, pixels_;
    std::vector<uint32_t> staging_;
    // Pixels held by the text textures: a text that grows in an animation leaves a large
    // texture at each size, so beyond a budget what the last frames did not draw goes.
    static constexpr size_t kTextBudgetBytes = size_t(2) << 20;
    size_t textBytes_ = 0;
    uint64_t frame_ = 1;
    uint64_t fullFrame_ = 1;
};

class SdlContext : public GraphicsContext {
public:
    // deviceBounds is the part being drawn (a frame's damaged rectangle, or everything).
    // With a software target surface (the renderer draws on it at a scale of 1), pixel views
    // whose source lends its memory are copied from it straight onto the surface. A
    // partial frame uploads only the pixel changes queued with its damage.
    SdlContext(SDL_Renderer* r, TextureCache& cache, const Rect& deviceBounds, SDL_Surface* target = nullptr,
               bool partial = false)
        : GraphicsContext(deviceBounds), ren_(r), cache_(cache), target_(target), partial_(partial) {}
    ~SdlContext() override;
    // Where the point (0, 0) of the output lies on the target surface (a band of the window
    // drawn into a scratch image); the renderer's viewport is moved the same way.
    void setTargetOrigin(int x, int y) { originX_ = x, originY_ = y; }

protected:
    void devFillRect(const Rect& r, const Color& c) override;
    void devDrawLine(const Point& a, const Point& b, double w, const Color& c) override;
    void devDrawTextLine(const std::string& utf8, const Point& topLeft, const Font& deviceFont, const Color& c) override;
    void devDrawStretchedTextLine(const std::string& utf8, const Point& topLeft, const Font& renderFont, double stretch,
                                  const Color& c) override;
    void devDrawImage(const Image& img, const Rect& r, double alpha) override;
    void devDrawPixels(PixelView& v, const Rect& src, const Rect& dst) override;
    bool devBeginLayer(const Rect& deviceRect) override;
    void devEndLayer(const Rect& deviceRect, double radians) override;

private:
    void applyClip();
    bool blitDirect(PixelView& v, const Rect& src, const Rect& dst);
    // Scratch of blitDirect: the source column and row of each device pixel, a gathered row,
    // the staging image, the source's pixels read.
    std::vector<int> columns_, rows_;
    std::vector<uint32_t> gathered_, staging_, read_;
    struct Layer {
        SDL_Texture* texture;
        SDL_Texture* previousTarget;
    };
    std::vector<Layer> layers_;
    SDL_Renderer* ren_;
    TextureCache& cache_;
    SDL_Surface* target_;
    bool partial_;
    int originX_ = 0, originY_ = 0;
};

}  // namespace ql::sdl
