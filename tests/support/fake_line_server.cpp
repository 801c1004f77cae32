// SPDX-License-Identifier: MIT
// The test line (FakeLine) as a program of its own, for the Windows
// programs' tests under Wine, which reach it on 127.0.0.1: writes its token
// into TOKEN-FILE, prints its address as the first line on standard output
// and serves until SIGTERM or SIGINT.
//
// Usage: fake_line_server TOKEN-FILE
#include <signal.h>

#include <cstdio>
#include <fstream>

#include "support/fake_line.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: fake_line_server TOKEN-FILE\n", stderr);
        return 2;
    }
    // Taken by sigwait below, not by a handler: blocked before any thread
    // starts, so that the server's threads inherit the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    velmorin::testing::FakeLine line;
    std::ofstream(argv[1]) << line.Token() << "\n";
    std::printf("%s\n", line.Url().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&ending, &signal);
    return 0;
}
