#include "platform.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/types.h>

PlatformFileKind platform_file_kind(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) {
        return errno == ENOENT ? PLATFORM_ABSENT : PLATFORM_UNKNOWN;
    }
    if (S_ISREG(info.st_mode)) {
        return PLATFORM_FILE;
    }
    if (S_ISDIR(info.st_mode)) {
        return PLATFORM_DIR;
    }
    return PLATFORM_OTHER;
}

int platform_mkdir(const char* path) {
    return mkdir(path, 0777);
}
