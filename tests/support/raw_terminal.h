// A pseudo-terminal that passes bytes on as written (no line feed turned
// into CR LF): for tests of what a program shows on a terminal. Linux only.
#pragma once

#ifndef _WIN32

#include <pty.h>
#include <termios.h>

// Opens one; false (and the test told) when the system gives none.
inline bool open_raw_terminal(int& master, int& slave) {
    termios raw{};
    cfmakeraw(&raw);
    master = -1;
    slave = -1;
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return false;
    }
    return true;
}

#endif
