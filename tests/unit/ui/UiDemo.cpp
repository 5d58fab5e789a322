// Shows the UI tests' tree in a real window, for trying the toolkit by hand:
//   <build>/tests/unit/ui/ui_demo
#include <csignal>
#include <cstdio>

#include "DemoTree.h"
#include "platform/RunLoop.h"
#include "platform/sdl/SdlDisplay.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    ql::RunLoop& loop = ql::RunLoop::current();
    loop.makeMain();
    ql::SdlDisplay display;
    ql::SdlDisplayOptions o;
    o.title = "Quenlo toolkit demo";
    o.windowSize = {375, 667};
    std::string err;
    if (!display.start(o, &err)) {
        std::fprintf(stderr, "cannot open a window: %s\n", err.c_str());
        return 1;
    }
    display.setQuitHandler([&] { loop.stop(); });
    auto tree = ql::test::buildDemoTree(ql::Screen::mainScreen()->bounds().size);
    display.attachToRunLoop(loop);
    loop.run();
    display.detachFromRunLoop(loop);
    tree = {};
    display.stop();
    return 0;
}
