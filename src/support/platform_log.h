// The tests' log of the platform layer's calls that make, rename, swap,
// remove and sync files (see test_hooks.h), kept by both systems' platform
// files alike. Nothing is logged unless a test asks for it.
#pragma once

#include <string>

bool platform_logging();
// Adds "call NAME" or "call NAME OTHER", each name without the folders
// above it, while a test keeps the log.
void platform_log(const char* call, const char* path, const char* other = nullptr);
void platform_log_line(const std::string& line);
// The last part of path, as the log names it.
std::string platform_log_name(const std::string& path);
