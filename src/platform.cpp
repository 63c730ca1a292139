// The operating-system calls on POSIX systems.
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Follows links: a link to a regular file counts as PLATFORM_FILE, and a link whose target is gone
// gives ENOENT and so PLATFORM_ABSENT. Other failures, such as a directory that may not be
// searched, leave the question open as PLATFORM_UNKNOWN.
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

bool platform_regular_file_size(int fd, uint64_t* size) {
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

namespace {

// Takes over fd: the stream owns it, or it is closed here when no stream can be made. A negative
// fd passes straight through, with errno still as the failed open left it.
FILE* stream_on(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        // close may change errno, and callers need fdopen's reason.
        const int err = errno;
        close(fd);
        errno = err;
    }
    return stream;
}

} // namespace

FILE* platform_open_rewrite(const char* path) {
    // Only a file of its own is written over in place: a link, or a file that
    // shares its content with another name, goes first.
    struct stat info;
    if (lstat(path, &info) == 0 && (!S_ISREG(info.st_mode) || info.st_nlink > 1) && !S_ISDIR(info.st_mode)) {
        (void)unlink(path);
    }
    // Without O_TRUNC the older content stays until platform_cut_file removes what lies beyond the
    // new end. O_NOFOLLOW makes the open fail if a link has appeared at the name since the check
    // above.
    return stream_on(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
}

// Cuts at the descriptor's own offset, so a stream over it must be flushed first. With 60 bytes
// written over a file of 100, end is 60 and the last 40 go; a file already ending there is left
// alone.
int platform_cut_file(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return errno;
    }
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (!S_ISREG(info.st_mode) || end < 0 || info.st_size <= end) {
        return 0;
    }
    return ftruncate(fd, end) == 0 ? 0 : errno;
}

FILE* platform_open_read(const char* path) {
    return std::fopen(path, "rb");
}

int platform_remove(const char* path) {
    return std::remove(path);
}

void platform_remove_open(const char* path) {
    (void)unlink(path);
}

int platform_mkdir(const char* path) {
    return mkdir(path, 0777);
}

int platform_rmdir(const char* path) {
    return rmdir(path);
}

std::string platform_directory_name(const char* path) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    // The resolved path is absolute, so it holds a slash: "/a/b" gives "b", while the root gives
    // an empty name.
    const std::string full = resolved;
    std::free(resolved);
    return full.substr(full.find_last_of('/') + 1);
}

FILE* platform_create_exclusive(const char* path) {
    return stream_on(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

int platform_lock_directory(const char* path, intptr_t* handle) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // LOCK_NB reports a held lock at once instead of waiting. The lock belongs to this open
    // descriptor, so the descriptor stays open as the handle, and closing it is the unlock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? EBUSY : err;
    }
    *handle = fd;
    return 0;
}

void platform_unlock_directory(intptr_t handle) {
    close(static_cast<int>(handle));
}

bool platform_seek(FILE* fd, int64_t offset, int whence) {
    return fseeko(fd, static_cast<off_t>(offset), whence) == 0;
}

int64_t platform_tell(FILE* fd) {
    return static_cast<int64_t>(ftello(fd));
}

bool platform_is_terminal(FILE* fd) {
    return isatty(fileno(fd)) != 0;
}

int platform_terminal_width(FILE* fd) {
    struct winsize size {};
    if (ioctl(fileno(fd), TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

// ---- interruptions ---------------------------------------------------------
//
// No signal handler: the signals are blocked everywhere and one thread waits
// for them, so that what an interruption does runs as ordinary code and
// never in the middle of whatever the interrupted thread was doing.

namespace {

const int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kInterruptSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

} // namespace

// Call this before starting other threads: they inherit the blocked mask, and one started earlier
// could still take the signal itself. The watcher handles one signal and then ends, so
// on_interrupt runs at most once per call.
void platform_watch_interrupts(void (*on_interrupt)(int signal)) {
    const sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_interrupt] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        on_interrupt(signal);
    }).detach();
}

void platform_interrupts_end_at_once() {
    // The default action goes in before the unblocking, because a signal already pending is
    // delivered as soon as the mask opens. The mask changes for the calling thread only.
    for (const int signal : kInterruptSignals) {
        std::signal(signal, SIG_DFL);
    }
    const sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void platform_end_by_interrupt(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal); // not reached: the signal ends the process
}

void platform_flush_if_free(FILE* fd) {
    // Another thread may hold the stream while stuck in a write; waiting for it could hang the
    // caller, so the flush is skipped then.
    if (ftrylockfile(fd) == 0) {
        std::fflush(fd);
        funlockfile(fd);
    }
}

void platform_console_utf8() {}

PlatformOutputWay platform_output_way(const char* path, int* error) {
    struct stat info;
    // A link counts as replaceable because a rename over it replaces the link itself and leaves
    // its target alone.
    if (lstat(path, &info) != 0 || S_ISLNK(info.st_mode)) {
        return PLATFORM_REPLACE;
    }
    if (S_ISDIR(info.st_mode)) {
        *error = EISDIR;
        return PLATFORM_REFUSED;
    }
    // A rename needs write permission on the directory only, so without this check a read-only
    // file would be replaced.
    if (access(path, W_OK) != 0) {
        *error = errno;
        return PLATFORM_REFUSED;
    }
    return S_ISREG(info.st_mode) ? PLATFORM_REPLACE : PLATFORM_WRITE_INTO;
}

int platform_replace(const char* from, const char* to) {
    return std::rename(from, to) == 0 ? 0 : errno;
}

int platform_exchange(const char* a, const char* b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) {
        return 0;
    }
    // A file system that cannot swap says so in one of these ways.
    return errno == EINVAL || errno == ENOTSUP || errno == ENOSYS ? ENOSYS : errno;
#else
    (void)a;
    (void)b;
    return ENOSYS;
#endif
}

size_t platform_copy_file_range(int in_fd, long long in_offset, int out_fd, long long out_offset, size_t len) {
    off_t in_pos = static_cast<off_t>(in_offset);
    off_t out_pos = static_cast<off_t>(out_offset);
    size_t copied = 0;
#if defined(__linux__)
    while (copied < len) {
        // Passing positions leaves both descriptors' own offsets unmoved. The copy may stop early:
        // if 60 of 100 bytes go through and the next step fails, 60 is returned and the rest is
        // left to the caller.
        const ssize_t step = copy_file_range(in_fd, &in_pos, out_fd, &out_pos, len - copied, 0);
        if (step <= 0) {
            break;
        }
        copied += static_cast<size_t>(step);
    }
#else
    (void)in_fd;
    (void)out_fd;
    (void)len;
#endif
    return copied;
}
