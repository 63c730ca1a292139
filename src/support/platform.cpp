// The operating-system calls on POSIX systems.
#include "support/platform.h"
#include "support/platform_log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <csignal>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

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

// A stream over fd, which it owns from now on; null with errno set.
FILE* stream_on(int fd, const char* mode = "wb") {
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return stream;
}

} // namespace

FILE* platform_open_rewrite(const char* path, const PlatformWaiting*) {
    // Only a file of its own is written over in place: a link, or a file that
    // shares its content with another name, goes first.
    struct stat info;
    if (lstat(path, &info) == 0 && (!S_ISREG(info.st_mode) || info.st_nlink > 1) && !S_ISDIR(info.st_mode)) {
        (void)unlink(path);
    }
    return stream_on(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
}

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

namespace {

PlatformSpecialKind special_kind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return PLATFORM_IS_DIRECTORY;
    }
    if (S_ISFIFO(mode)) {
        return PLATFORM_IS_PIPE;
    }
    if (S_ISSOCK(mode)) {
        return PLATFORM_IS_SOCKET;
    }
    return PLATFORM_IS_DEVICE;
}

} // namespace

FILE* platform_open_read(const char* path, PlatformSpecialKind* special) {
    *special = PLATFORM_NOT_SPECIAL;
    // Without O_NONBLOCK, opening a named pipe waits for a writer that may
    // never come; the mode is looked at before anything is read.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        // A socket cannot be opened at all; say what it is.
        int err = errno;
        if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
            *special = special_kind(info.st_mode);
            err = 0;
        }
        errno = err;
        return nullptr;
    }
    if (fstat(fd, &info) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        *special = special_kind(info.st_mode);
        close(fd);
        errno = 0;
        return nullptr;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return stream_on(fd, "rb");
}

FILE* platform_open_bytes(const std::string& bytes) {
    return fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
}

std::vector<std::string> platform_expand(const std::string& pattern) {
    return {pattern};
}

std::string platform_last_holder() {
    return std::string();
}

int platform_remove(const char* path, const PlatformWaiting*) {
    const int done = std::remove(path);
    if (done == 0) {
        platform_log("remove", path);
    }
    return done;
}

void platform_remove_open(const char* path) {
    (void)unlink(path);
}

int platform_mkdir(const char* path) {
    const int done = mkdir(path, 0777);
    if (done == 0) {
        platform_log("mkdir", path);
    }
    return done;
}

int platform_rmdir(const char* path) {
    return rmdir(path);
}

std::string platform_directory_name(const char* path) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    const std::string full = resolved;
    std::free(resolved);
    return full.substr(full.find_last_of('/') + 1);
}

FILE* platform_create_exclusive(const char* path, const PlatformWaiting*) {
    FILE* stream = stream_on(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (stream != nullptr) {
        platform_log("create", path);
    }
    return stream;
}

int platform_lock_directory(const char* path, intptr_t* handle) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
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

namespace {

// What a file system that cannot sync at all says when asked to: there is
// nothing to wait for.
bool sync_unsupported(int err) {
    return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP;
}

// The name and size of the file open as fd, for the tests' log.
std::string traced_file(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    struct stat info {};
    const bool sized = fstat(fd, &info) == 0;
    return platform_log_name(std::string(target, length > 0 ? static_cast<size_t>(length) : 0)) + " " +
           std::to_string(sized ? static_cast<long long>(info.st_size) : -1);
}

} // namespace

int platform_sync_file(FILE* fd) {
    const int descriptor = fileno(fd);
    if (platform_logging()) {
        platform_log_line("sync " + traced_file(descriptor));
    }
    int done;
    do {
#if defined(__linux__)
        // A new file's size is among what fdatasync writes: all it needs.
        done = fdatasync(descriptor);
#else
        done = fsync(descriptor);
#endif
    } while (done != 0 && errno == EINTR);
    return done == 0 || sync_unsupported(errno) ? 0 : errno;
}

void platform_start_writeback(FILE* fd, uint64_t offset, uint64_t length) {
#if defined(__linux__)
    // Starts the pages on their way and returns; the sync at the end waits
    // for them.
    (void)sync_file_range(fileno(fd), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

int platform_sync_directory(const char* path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A directory that its user may write but not list cannot be opened
        // to be synced; its entries reach the disk in the system's own time.
        return errno == EACCES ? 0 : errno;
    }
    platform_log("sync directory", path);
    int done;
    do {
        done = fsync(fd);
    } while (done != 0 && errno == EINTR);
    const int err = done == 0 || sync_unsupported(errno) ? 0 : errno;
    close(fd);
    return err;
}

bool platform_seek(FILE* fd, int64_t offset, int whence) {
    return fseeko(fd, static_cast<off_t>(offset), whence) == 0;
}

int64_t platform_tell(FILE* fd) {
    return static_cast<int64_t>(ftello(fd));
}

bool platform_free_space(const char* path, uint64_t* free_bytes) {
    struct statvfs info {};
    if (statvfs(path, &info) != 0) {
        return false;
    }
    *free_bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return true;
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

// What the parent left ignored stays so (nohup, a shell's background jobs):
// such a signal is not watched, and is never raised to end the run.
bool ignored_at_start(int signal) {
    struct sigaction action {};
    return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kInterruptSignals) {
        if (!ignored_at_start(signal)) {
            sigaddset(&set, signal);
        }
    }
    return set;
}

} // namespace

void platform_watch_interrupts(void (*on_interrupt)(int signal)) {
    const sigset_t set = interrupt_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    try {
        std::thread([set, on_interrupt] {
            int signal = 0;
            while (sigwait(&set, &signal) != 0) {
            }
            on_interrupt(signal);
        }).detach();
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw std::bad_alloc();
    }
}

void platform_interrupts_end_at_once() {
    for (const int signal : kInterruptSignals) {
        if (!ignored_at_start(signal)) {
            std::signal(signal, SIG_DFL);
        }
    }
    const sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

namespace {

// Ends the process by the signal itself, so that the parent sees how it ended.
[[noreturn]] void end_by_signal(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal); // not reached: the signal ends the process
}

} // namespace

void platform_end_by_interrupt(int signal) {
    end_by_signal(signal);
}

void platform_flush_if_free(FILE* fd) {
    if (ftrylockfile(fd) == 0) {
        std::fflush(fd);
        funlockfile(fd);
    }
}

void platform_console_utf8() {}

namespace {

// Whether SIGPIPE was at its default when the process started: only then
// may a broken console pipe end the run by it. Written once, first thing.
bool g_sigpipe_default = false;

// Opens the null device on a standard descriptor that the parent closed.
void fill_if_closed(int fd, int flags) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
        return;
    }
    // The lowest free descriptor: fd itself, since the ones below it are open.
    const int opened = open("/dev/null", flags | O_NOCTTY);
    if (opened >= 0 && opened != fd) {
        (void)dup2(opened, fd);
        close(opened);
    }
}

} // namespace

void platform_start_process() {
    fill_if_closed(STDIN_FILENO, O_RDONLY);
    fill_if_closed(STDOUT_FILENO, O_WRONLY);
    fill_if_closed(STDERR_FILENO, O_WRONLY);
    std::signal(SIGXFSZ, SIG_IGN);
    g_sigpipe_default = !ignored_at_start(SIGPIPE);
    std::signal(SIGPIPE, SIG_IGN);
}

void platform_end_by_broken_pipe() {
    if (!g_sigpipe_default) {
        return;
    }
    end_by_signal(SIGPIPE);
}

int platform_console_error(int err) {
    return err;
}

bool platform_started_alone() {
    return false;
}

PlatformOutputWay platform_output_way(const char* path, int* error) {
    struct stat info;
    if (lstat(path, &info) != 0 || S_ISLNK(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        return PLATFORM_REPLACE;
    }
    if (S_ISDIR(info.st_mode)) {
        *error = EISDIR;
        return PLATFORM_REFUSED;
    }
    if (access(path, W_OK) != 0) {
        *error = errno;
        return PLATFORM_REFUSED;
    }
    return S_ISREG(info.st_mode) ? PLATFORM_REPLACE : PLATFORM_WRITE_INTO;
}

FILE* platform_open_device(const char* path) {
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return stream_on(fd);
}

int platform_replace(const char* from, const char* to, const PlatformWaiting*) {
    if (std::rename(from, to) != 0) {
        return errno;
    }
    platform_log("rename", from, to);
    return 0;
}

int platform_exchange(const char* a, const char* b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) {
        platform_log("exchange", a, b);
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
