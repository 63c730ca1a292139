// Outputs put in place whole, the directory lock, and directories taken away
// again.
#include "outputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "misc.h"
#include "platform.h"

namespace {

constexpr char MSG_CREATING[] = "Creating file %s\n";
constexpr char MSG_CREATE_FAILED[] = "ERROR %s, %s";
constexpr char MSG_WRITE_FAILED[] = "Writing file %s failed, %s\n";
constexpr char MSG_HELD_OPEN[] =
    "Writing file %s failed, another program has it open: close that program and run wjpack again\n";
constexpr char MSG_DIRECTORY_IN_USE[] = "Directory %s is in use by another run of wjpack\n";
constexpr char MSG_LOCK_FAILED[] = "Locking directory %s failed, %s\n";

// What a file being written is called until it is complete.
constexpr char TEMPORARY_SUFFIX[] = ".part";
// Where an older file waits while a system that cannot swap two files in one
// step swaps them in three.
constexpr char ASIDE_SUFFIX[] = ".old";

// errno at the moment of a failure; some failures leave it at 0.
int failure_errno() {
    return errno != 0 ? errno : EIO;
}

[[noreturn]] void report_write_failure(const std::string& name, int err) {
    if (err == EBUSY) {
        print_err(0, MSG_HELD_OPEN, name.c_str());
    } else {
        print_err(0, MSG_WRITE_FAILED, name.c_str(), std::strerror(err));
    }
    wjexit(-1);
}

bool present(const std::string& path) {
    return platform_file_kind(path.c_str()) != PLATFORM_ABSENT;
}

// ---- swapping an output into place ---------------------------------------------
//
// An output of a set goes in by swapping it with whatever held its name, so
// that the older file waits under the temporary name until the whole set is
// in place, and can be swapped back if a later one fails.

enum class Placed { NOTHING, SWAPPED, NEW_NAME };

// Three renames where the system cannot swap in one step; each failure on
// the way is undone.
int swap_by_renames(const std::string& temporary, const std::string& name, Placed& placed) {
    if (!present(name)) {
        const int err = platform_replace(temporary.c_str(), name.c_str());
        placed = err == 0 ? Placed::NEW_NAME : Placed::NOTHING;
        return err;
    }
    const std::string aside = temporary + ASIDE_SUFFIX;
    const InterruptCleanup cleanup(InterruptCleanup::FILE_ENTRY, aside);
    int err = platform_replace(name.c_str(), aside.c_str());
    if (err != 0) {
        return err;
    }
    err = platform_replace(temporary.c_str(), name.c_str());
    if (err != 0) {
        (void)platform_replace(aside.c_str(), name.c_str());
        return err;
    }
    err = platform_replace(aside.c_str(), temporary.c_str());
    if (err != 0) {
        (void)platform_replace(name.c_str(), temporary.c_str());
        (void)platform_replace(aside.c_str(), name.c_str());
        return err;
    }
    placed = Placed::SWAPPED;
    return 0;
}

int swap_into_place(const std::string& temporary, const std::string& name, Placed& placed) {
    // A swap would put a directory that came to the name meanwhile where
    // the temporary was, to be removed with it.
    if (platform_file_kind(name.c_str()) == PLATFORM_DIR) {
        return EISDIR;
    }
    const int err = platform_exchange(temporary.c_str(), name.c_str());
    if (err == 0) {
        placed = Placed::SWAPPED;
        return 0;
    }
    if (err == ENOSYS || err == ENOENT) {
        return swap_by_renames(temporary, name, placed);
    }
    return err;
}

// Gives the name its older content back (or none), and the temporary the new one.
void take_back(const std::string& temporary, const std::string& name, Placed placed) {
    Placed again = Placed::NOTHING;
    switch (placed) {
    case Placed::SWAPPED:
        (void)swap_into_place(temporary, name, again);
        break;
    case Placed::NEW_NAME:
        (void)platform_replace(name.c_str(), temporary.c_str());
        break;
    case Placed::NOTHING:
        break;
    }
}

} // namespace

// ---- OutputFile ------------------------------------------------------------------

OutputFile::OutputFile(FILE* handle, std::string name, Way way, std::string temporary, bool made)
    : FileStream(handle, std::move(name)), way_(way), temporary_(std::move(temporary)), made_(made) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : FileStream(std::move(other)), way_(other.way_), temporary_(std::move(other.temporary_)), made_(other.made_),
      done_(other.done_), cleanup_(std::move(other.cleanup_)) {
    other.done_ = true;
}

OutputFile::~OutputFile() {
    if (!done_) {
        undo();
    }
}

OutputFile OutputFile::open(const char* filename, bool rewrite, int* error) {
    const auto refused = [&](int err) {
        *error = err;
        OutputFile none(nullptr, filename, NEW, std::string(), false);
        none.done_ = true;
        return none;
    };
    int way_error = 0;
    switch (platform_output_way(filename, &way_error)) {
    case PLATFORM_REFUSED:
        return refused(way_error);
    case PLATFORM_WRITE_INTO: {
        FILE* fd = std::fopen(filename, "wb");
        return fd != nullptr ? OutputFile(fd, filename, DEVICE, std::string(), false) : refused(errno);
    }
    case PLATFORM_REPLACE:
        break;
    }
    if (rewrite) {
        const bool made = !present(filename);
        InterruptCleanup cleanup = made ? InterruptCleanup(InterruptCleanup::FILE_ENTRY, filename) : InterruptCleanup();
        FILE* fd = platform_open_rewrite(filename);
        if (fd == nullptr) {
            return refused(errno);
        }
        OutputFile output(fd, filename, REWRITE, std::string(), made);
        output.cleanup_ = std::move(cleanup);
        return output;
    }
    const std::string temporary = std::string(filename) + TEMPORARY_SUFFIX;
    // On the list before it exists: an interruption in between finds nothing to remove.
    InterruptCleanup cleanup(InterruptCleanup::FILE_ENTRY, temporary);
    // Whatever holds the name (what a killed run left, a link) goes first.
    (void)platform_remove(temporary.c_str());
    FILE* fd = platform_create_exclusive(temporary.c_str());
    if (fd == nullptr) {
        return refused(errno);
    }
    OutputFile output(fd, filename, NEW, temporary, false);
    output.cleanup_ = std::move(cleanup);
    return output;
}

// Flushes and closes the stream; the first failure on the way, or 0.
int OutputFile::close_stream() {
    FILE* fd = handle_;
    handle_ = nullptr;
    // An earlier write may have failed unseen (ferror), the buffered rest may
    // fail on the flush, and some file systems only report at the close.
    int err = 0;
    errno = 0;
    if (std::ferror(fd)) {
        err = EIO;
    } else if (std::fflush(fd) != 0) {
        err = failure_errno();
    }
    // Also after a failure: what reached the file stays, and nothing after it.
    if (way_ == REWRITE) {
        const int cut = platform_cut_file(fileno(fd));
        err = err != 0 ? err : cut;
    }
    errno = 0;
    if (std::fclose(fd) != 0 && err == 0) {
        err = failure_errno();
    }
    return err;
}

// An output that will not be complete: a temporary goes, and a rewritten
// file keeps what reached it and nothing after it.
void OutputFile::undo() {
    if (handle_ != nullptr) {
        if (way_ == REWRITE) {
            (void)std::fflush(handle_);
            (void)platform_cut_file(fileno(handle_));
        }
        std::fclose(handle_);
        handle_ = nullptr;
    }
    if (way_ == NEW) {
        (void)platform_remove(temporary_.c_str());
    }
    done_ = true;
    cleanup_.release();
}

void OutputFile::complete() {
    if (handle_ == nullptr) {
        return;
    }
    const int err = close_stream();
    if (err != 0) {
        undo();
        report_write_failure(name_, err);
    }
}

void OutputFile::commit(const std::function<void()>& alongside) {
    complete();
    const InterruptHold hold; // the placing and what goes with it, as one step
    if (way_ == NEW) {
        const int err = platform_replace(temporary_.c_str(), name_.c_str());
        if (err != 0) {
            undo();
            report_write_failure(name_, err);
        }
    }
    done_ = true;
    cleanup_.release();
    if (alongside) {
        alongside();
    }
}

namespace {

OutputFile open_announced(const char* filename, bool rewrite) {
    std::printf(MSG_CREATING, filename);
    int error = 0;
    OutputFile output = OutputFile::open(filename, rewrite, &error);
    if (!output.is_open()) {
        std::printf(MSG_CREATE_FAILED, filename, std::strerror(error));
        wjexit(-1);
    }
    return output;
}

} // namespace

OutputFile file_open_write(const char* filename) {
    return open_announced(filename, false);
}

OutputFile file_open_rewrite(const char* filename) {
    return open_announced(filename, true);
}

// ---- OutputSet -------------------------------------------------------------------

void OutputSet::add(OutputFile&& output) {
    output.complete();
    outputs_.push_back(std::move(output));
}

void OutputSet::place(const std::function<void()>& alongside) {
    // An interruption waits until the set is in place: then it is whole.
    const InterruptHold hold;
    std::vector<Placed> placed(outputs_.size(), Placed::NOTHING);
    for (size_t i = 0; i < outputs_.size(); ++i) {
        OutputFile& output = outputs_[i];
        if (output.way_ != OutputFile::NEW) {
            continue;
        }
        const int err = swap_into_place(output.temporary_, output.name_, placed[i]);
        if (err != 0) {
            for (size_t j = i; j-- > 0;) {
                take_back(outputs_[j].temporary_, outputs_[j].name_, placed[j]);
            }
            report_write_failure(output.name_, err); // the temporaries go with the set
        }
    }
    // The temporaries hold the older files now.
    for (OutputFile& output : outputs_) {
        if (output.way_ == OutputFile::NEW) {
            (void)platform_remove(output.temporary_.c_str());
        }
        output.done_ = true;
        output.cleanup_.release();
    }
    if (alongside) {
        alongside();
    }
}

// ---- DirectoryLock ---------------------------------------------------------------

DirectoryLock::DirectoryLock(const char* directory) {
    const int err = platform_lock_directory(directory, &handle_);
    if (err == EBUSY) {
        print_err(0, MSG_DIRECTORY_IN_USE, directory);
        wjexit(-1);
    }
    // The lock needs the directory open for reading. One that its user may
    // enter and write but not list was packed and extracted into before runs
    // took the lock, and still is, unguarded.
    if (err == EACCES) {
        handle_ = -1;
        return;
    }
    if (err != 0) {
        print_err(0, MSG_LOCK_FAILED, directory, std::strerror(err));
        wjexit(-1);
    }
}

DirectoryLock::~DirectoryLock() {
    if (handle_ >= 0) {
        platform_unlock_directory(handle_);
    }
}

// ---- MadeDirectory ---------------------------------------------------------------

MadeDirectory::MadeDirectory(std::string path)
    : path_(std::move(path)), cleanup_(InterruptCleanup::DIRECTORY_ENTRY, path_) {}

MadeDirectory::~MadeDirectory() {
    if (!kept_) {
        (void)platform_rmdir(path_.c_str()); // only an empty one goes
    }
}

void MadeDirectory::keep() {
    kept_ = true;
    cleanup_.release();
}
