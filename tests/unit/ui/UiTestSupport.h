// A fixture that gives the UI model a manual clock, one main screen and a clean application.
#pragma once

#include <gtest/gtest.h>

#include <memory>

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
    std::shared_ptr<ManualClock> clock;
};

}  // namespace ql::test
