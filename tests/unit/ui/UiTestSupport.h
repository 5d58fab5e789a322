// A fixture that gives the UI model a manual clock, one main screen and a clean application.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "platform/RunLoop.h"
#include "platform/ui/UI.h"

namespace ql::test {

class UiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        RunLoop::current().makeMain();
        clock = std::make_shared<ManualClock>(1000.0);
        RunLoop::main().setClock(clock);
        Screen::resetScreens({320, 568});
        Application::shared().reset();
        AlertView::dismissAll();
        View::setAnimationsEnabled(true);
    }
    void TearDown() override {
        AlertView::dismissAll();
        Application::shared().reset();
        // Drain what is still due so nothing runs into the next test.
        clock->advance(10);
        RunLoop::main().runFor(0);
    }
    // Moves the clock and runs what became due.
    void advance(double s) {
        clock->advance(s);
        RunLoop::main().runFor(0);
    }
    double now() const { return clock->now(); }
    // Typing `text` as the event source sends it: each key down, the text it types unless
    // the key was taken, its key up; `gap` seconds between keys. Letters, digits, '.' and
    // spaces.
    void typeIn(const std::string& text, double gap = 0) {
        auto& app = Application::shared();
        for (char c : text) {
            char lower = char(std::tolower(static_cast<unsigned char>(c)));
            uint16_t usage = lower >= 'a' && lower <= 'z' ? uint16_t(kHidA + (lower - 'a'))
                             : c >= '1' && c <= '9'       ? uint16_t(30 + (c - '1'))
                             : c == '0'                   ? uint16_t(39)
                             : c == '.'                   ? uint16_t(55)
                                                          : uint16_t(kHidSpace);
            uint32_t mods = std::isupper(static_cast<unsigned char>(c)) ? uint32_t(kKeyModifierShift) : 0u;
            if (!app.sendKey({KeyEvent::KeyDown, usage, mods, char32_t(lower)})) app.sendText(std::string(1, c));
            app.sendKey({KeyEvent::KeyUp, usage, mods, char32_t(lower)});
            if (gap > 0) advance(gap);
        }
    }
    std::shared_ptr<ManualClock> clock;
};

}  // namespace ql::test
