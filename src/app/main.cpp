#include <csignal>
#include <cstdio>

#include "platform/RunLoop.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::signal(SIGPIPE, SIG_IGN);
    ql::RunLoop::current().makeMain();
    std::puts("Quenlo: the user interface is not built yet.");
    return 0;
}
