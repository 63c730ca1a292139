// The few operating-system calls the tool makes, kept in one place.
#pragma once

#include <cstddef>

enum PlatformFileKind { PLATFORM_ABSENT, PLATFORM_UNKNOWN, PLATFORM_FILE, PLATFORM_DIR, PLATFORM_OTHER };

// What lies at path: PLATFORM_ABSENT only when the query says no such entry exists,
// PLATFORM_UNKNOWN when the query failed for another reason.
PlatformFileKind platform_file_kind(const char* path);
// Creates a directory with default permissions (umask applies); returns 0 on success.
int platform_mkdir(const char* path);
