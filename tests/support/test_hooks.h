// What the tool offers its tests only: ways to make it meet what a test
// cannot arrange on the system it runs on. Nothing in the tool calls these.
#pragma once

#include <cstddef>

#ifdef _WIN32
// The number of processes on the tool's console as the tests set it (wine
// does not count them as Windows does); 0 gives the system's own count.
void platform_set_console_processes_for_test(unsigned long count);
#endif
