// The renderer and event source of the UI model on SDL2: a window per screen, drawing of
// the view tree, touches, the mouse, keys, text input and the clipboard, and the main run
// loop's wait. This header names no SDL type; only the sources here include SDL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Application.h"

namespace ql {

class RunLoop;

struct SdlDisplayOptions {
    std::string title = "Quenlo";
    Size windowSize{1024, 768};
    bool resizable = true;
    bool hidden = false;
    // The application's own window: it opens with its frame (the window manager's title
    // bar and borders, where SDL can tell them) within the desktop's usable area, made
    // smaller to fit there unless its size was asked for. Otherwise it opens centred on
    // its display at exactly `windowSize`.
    bool onDesktop = false;
    bool sizeAsked = false;
    // A TrueType font to use instead of the one fontconfig finds.
    std::string fontPath;
    // The on-screen keyboard: Auto turns it on when a finger touches the screen and off
    // when a physical key is pressed.
    enum class SoftKeyboard { Auto, On, Off };
    SoftKeyboard softKeyboard = SoftKeyboard::Auto;
};

class SdlDisplay {
public:
    SdlDisplay();
    ~SdlDisplay();
    SdlDisplay(const SdlDisplay&) = delete;
    SdlDisplay& operator=(const SdlDisplay&) = delete;

    // Starts SDL video, fonts and images on the calling (main) thread, opens the main
    // screen's window, sizes the main Screen to it and installs the text measurer, the image
    // loader and the clipboard. Returns false (with a reason) when SDL cannot start.
    bool start(const SdlDisplayOptions& options, std::string* error = nullptr);
    void stop();
    bool isStarted() const;

    // Makes the loop sleep until the window system has events (until its next timer, or a
    // frame while something animates) and lets posts from other threads wake it, whatever
    // becomes of the windows.
    void attachToRunLoop(RunLoop& loop);
    void detachFromRunLoop(RunLoop& loop);
    // Handles every pending SDL event now.
    void pumpEvents();
    // Draws what changed on each screen since its last frame (everything, with force) and
    // presents it, at most once per display refresh. Returns the seconds until time alone
    // brings the next frame (an animation, a spinner's step, a frame held back by the
    // pacing); a large number when nothing is due.
    double render(bool force = false);
    // True once the user closed the main window, or another program destroyed it (which
    // closes it too).
    bool quitRequested() const;
    void setQuitHandler(std::function<void()> fn);
    // Brings the main window to the front (restored when it is minimised), as when the
    // user opens another link or file with the running application.
    void raiseWindow();
    // Under X11: the connection to the X server lost (the server ended: a logout, a restart
    // of the display server). No window work is possible from then on: the display draws
    // and reads nothing more, leaves the loop's wait, and lets go of what the application
    // asked of the window (text input, full screen, the screensaver, the clipboard, links
    // to open) without a word to the X server or to SDL. Then `fn` runs, on the thread that
    // found the connection gone (the main one, the only one that uses it), in the middle of
    // whatever that thread was doing; it must end the process (std::exit) and never return.
    // Without it, the process ends with status 1.
    void setDisplayLostHandler(std::function<void()> fn);

    // Draws the visible windows of a screen (the main one when null) with a software
    // renderer into 0xAARRGGBB pixels; works under any video driver, even without one. The
    // picture is kept between calls and, as a window's, only what changed is drawn again.
    bool renderScreen(Screen* screen, std::vector<uint32_t>& pixels, int& width, int& height);
    bool saveScreenshot(const std::string& pngPath, Screen* screen = nullptr);
    static bool savePng(const std::vector<uint32_t>& pixels, int width, int height, const std::string& path);
    // Decodes an image file (PNG, JPEG...) into an Image.
    static ImageRef loadImageFile(const std::string& path);

    // The font file in use.
    const std::string& fontPath() const;
    // SDL's video driver in use ("x11", "wayland", "dummy"...); "" before start.
    static std::string videoDriver();
    // Finds a sans-serif font through fontconfig, else among known locations.
    static std::string findFont(bool bold);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Maps an SDL scancode to a USB HID usage (keyboard page); 0 when it has none.
uint16_t hidUsageForScancode(int scancode);
// Modifier flags (kKeyModifier*) for SDL's key modifier state.
uint32_t modifierFlagsForSdlMod(unsigned mod);

}  // namespace ql
