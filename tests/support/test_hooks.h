// What the tool offers its tests only: ways to make it meet what a test
// cannot arrange on the system it runs on. Nothing in the tool calls these.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// From now on, until it is given null, each call of the platform layer that
// makes, renames, swaps or removes a file, or syncs a file or a directory,
// adds a line to log when it succeeds: "create NAME", "mkdir NAME", "sync
// NAME SIZE" (the file's size as it was synced), "rename FROM TO",
// "exchange A B", "remove NAME", "sync directory NAME"; each name without
// the folders above it.
void platform_trace_for_test(std::vector<std::string>* log);

#ifdef _WIN32
// The number of processes on the tool's console as the tests set it (wine
// does not count them as Windows does); 0 gives the system's own count.
void platform_set_console_processes_for_test(unsigned long count);
#endif
