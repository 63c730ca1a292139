// Outputs put in place whole, the directory lock, and directories taken away
// again.
#include "support/outputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "support/filepath.h"
#include "support/misc.h"
#include "support/platform.h"

namespace {

constexpr char MSG_DIRECTORY_IN_USE[] = "Directory %s is in use by another run of wjpack\n";
constexpr char MSG_LOCK_FAILED[] = "Locking directory %s failed, %s\n";

// What a file being written is called until it is complete.
constexpr char TEMPORARY_SUFFIX[] = ".part";
// Where an older file waits while a system that cannot swap two files in one
// step swaps them in three.
constexpr char ASIDE_SUFFIX[] = ".old";
// The longest name of one directory entry that the systems take: 255 bytes
// (255 UTF-16 units on Windows, which UTF-8 never undercounts).
constexpr size_t kLongestEntry = 255;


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

std::string output_temporary(const std::string& name) {
    const size_t start = filename_start(name);
    const size_t room = kLongestEntry - std::strlen(ASIDE_SUFFIX);
    if (name.size() - start + std::strlen(TEMPORARY_SUFFIX) <= room) {
        return name + TEMPORARY_SUFFIX;
    }
    // A long name keeps as much of itself as fits, cut where no UTF-8
    // sequence is cut, and a mark of the whole name, so that two long names
    // alike at their start do not share a temporary.
    char mark[16];
    std::snprintf(mark, sizeof mark, "~%08zx", std::hash<std::string>()(name) & 0xFFFFFFFFu);
    size_t keep = room - std::strlen(mark) - std::strlen(TEMPORARY_SUFFIX);
    while (keep > 0 && (static_cast<unsigned char>(name[start + keep]) & 0xC0) == 0x80) {
        --keep;
    }
    return name.substr(0, start + keep) + mark + TEMPORARY_SUFFIX;
}

OutputFile::OutputFile(FILE* handle, std::string name, Way way, std::string temporary)
    : FileStream(handle, std::move(name)), way_(way), temporary_(std::move(temporary)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : FileStream(std::move(other)), way_(other.way_), temporary_(std::move(other.temporary_)), done_(other.done_),
      cleanup_(std::move(other.cleanup_)) {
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
        OutputFile none(nullptr, filename, NEW, std::string());
        none.done_ = true;
        return none;
    };
    int way_error = 0;
    switch (platform_output_way(filename, &way_error)) {
    case PLATFORM_REFUSED:
        return refused(way_error);
    case PLATFORM_WRITE_INTO: {
        FILE* fd = platform_open_device(filename);
        return fd != nullptr ? OutputFile(fd, filename, DEVICE, std::string()) : refused(errno);
    }
    case PLATFORM_REPLACE:
        break;
    }
    // The file comes about and goes on the interruption's list in one step:
    // an interruption finds neither or both.
    const InterruptHold hold;
    if (rewrite) {
        FILE* fd = platform_open_rewrite(filename);
        if (fd == nullptr) {
            return refused(errno);
        }
        OutputFile output(fd, filename, REWRITE, std::string());
        output.cleanup_ = InterruptCleanup(InterruptCleanup::FILE_ENTRY, filename);
        return output;
    }
    const std::string temporary = output_temporary(filename);
    // Whatever holds the name (what a killed run left, a link) goes first.
    (void)platform_remove(temporary.c_str());
    FILE* fd = platform_create_exclusive(temporary.c_str());
    if (fd == nullptr) {
        return refused(errno);
    }
    OutputFile output(fd, filename, NEW, temporary);
    output.cleanup_ = InterruptCleanup(InterruptCleanup::FILE_ENTRY, temporary);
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
        err = file_failure_errno();
    }
    // Also after a failure: what reached the file stays, and nothing after it.
    if (way_ == REWRITE) {
        const int cut = platform_cut_file(fileno(fd));
        err = err != 0 ? err : cut;
    }
    errno = 0;
    if (std::fclose(fd) != 0 && err == 0) {
        err = file_failure_errno();
    }
    return err;
}

// An output that will not be complete goes: a temporary, and a file
// rewritten in place, whose older content is lost already and which holds
// only part of the new.
void OutputFile::undo() {
    const InterruptHold hold;
    if (handle_ != nullptr) {
        std::fclose(handle_);
        handle_ = nullptr;
    }
    if (way_ == NEW) {
        (void)platform_remove(temporary_.c_str());
    } else if (way_ == REWRITE) {
        (void)platform_remove(name_.c_str());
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
        file_write_failed(name_, err);
    }
}

void OutputFile::commit() {
    complete();
    const InterruptHold hold; // the placing and its leaving the list, as one step
    if (way_ == NEW) {
        const int err = platform_replace(temporary_.c_str(), name_.c_str());
        if (err != 0) {
            undo();
            file_write_failed(name_, err);
        }
    }
    keep();
}

void OutputFile::keep() {
    done_ = true;
    cleanup_.release();
}

const OpenMessages kFileMessages = {"Creating file %s\n", "ERROR %s, %s"};

void announce_open(const char* filename, const OpenMessages& messages, bool opened, int error) {
    print(0, messages.opening, filename);
    if (!opened) {
        print(0, messages.refused, filename, std::strerror(error));
        wjexit(-1);
    }
}

OutputFile open_announced(const char* filename, const OpenMessages& messages, bool rewrite) {
    int error = 0;
    OutputFile output = OutputFile::open(filename, rewrite, &error);
    announce_open(filename, messages, output.is_open(), error);
    return output;
}

OutputFile file_open_write(const char* filename) {
    return open_announced(filename, kFileMessages, false);
}

OutputFile file_open_rewrite(const char* filename) {
    return open_announced(filename, kFileMessages, true);
}

// ---- HeldOutput -------------------------------------------------------------------

HeldOutput::HeldOutput(const std::string& filename, SpareRoom* spare)
    : output_(OutputFile::open(filename.c_str(), false, &openError_)), spare_(spare) {
    if (output_.is_open()) {
        std::setvbuf(output_.handle(), nullptr, _IONBF, 0);
    }
}

int HeldOutput::write_at_once(const char* bytes, size_t len) {
    int err = file_try_write_bytes(&output_, bytes, len);
    if (err != 0 && spare_ != nullptr && spare_->give_back()) {
        std::clearerr(output_.handle());
        if (file_try_seek(&output_, static_cast<int64_t>(written_), SEEK_SET)) {
            err = file_try_write_bytes(&output_, bytes, len);
        }
    }
    written_ += err == 0 ? len : 0;
    return err;
}

bool HeldOutput::write_piece(const char* bytes, size_t len) {
    if (!takes()) {
        return false;
    }
    // A large piece goes as it is, not copied.
    spill();
    if (writeError_ == 0) {
        writeError_ = write_at_once(bytes, len);
    }
    return writeError_ == 0;
}

void HeldOutput::spill() {
    if (output_.is_open() && writeError_ == 0 && !pending_.empty()) {
        writeError_ = write_at_once(pending_.data(), pending_.size());
    }
    pending_.clear();
}

OutputFile HeldOutput::announce(const OpenMessages& messages) {
    spill();
    announce_open(output_.name().c_str(), messages, output_.is_open(), openError_);
    if (writeError_ != 0) {
        file_write_failed(&output_, writeError_);
    }
    return std::move(output_);
}

void HeldOutput::check_opened(const char* refused) const {
    if (openError_ != 0) {
        print_err(0, refused, output_.name().c_str(), std::strerror(openError_));
        wjexit(-1);
    }
}

OutputFile HeldOutput::complete(const char* refused) {
    spill();
    check_opened(refused);
    if (writeError_ != 0) {
        file_write_failed(&output_, writeError_);
    }
    output_.complete();
    return std::move(output_);
}

// ---- OutputSet -------------------------------------------------------------------

void OutputSet::add(OutputFile&& output) {
    output.complete();
    outputs_.push_back(std::move(output));
}

void OutputSet::place() {
    const InterruptHold hold;
    place_for_now().keep();
}

PlacedOutputs OutputSet::place_for_now() {
    // An interruption waits until the set is in place: then it finds each
    // older file waiting, and gives it back.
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
            file_write_failed(output.name_, err); // the temporaries go with the set
        }
    }
    PlacedOutputs result;
    for (size_t i = 0; i < outputs_.size(); ++i) {
        OutputFile& output = outputs_[i];
        if (output.way_ == OutputFile::NEW) {
            // The temporary holds the older file now, or nothing.
            PlacedOutputs::Placing placing;
            placing.name = output.name_;
            if (placed[i] == Placed::SWAPPED) {
                placing.older = output.temporary_;
                placing.undo = InterruptCleanup(placing.older, placing.name);
            } else {
                placing.undo = InterruptCleanup(InterruptCleanup::FILE_ENTRY, placing.name);
            }
            result.placings_.push_back(std::move(placing));
        }
        output.keep();
    }
    outputs_.clear();
    return result;
}

// ---- PlacedOutputs ---------------------------------------------------------------

PlacedOutputs::~PlacedOutputs() {
    take_back();
}

void PlacedOutputs::keep() {
    const InterruptHold hold;
    for (Placing& placing : placings_) {
        if (!placing.older.empty()) {
            (void)platform_remove(placing.older.c_str());
        }
        placing.undo.release();
    }
    placings_.clear();
}

void PlacedOutputs::take_back() {
    const InterruptHold hold;
    for (size_t i = placings_.size(); i-- > 0;) {
        Placing& placing = placings_[i];
        if (placing.older.empty()) {
            (void)platform_remove(placing.name.c_str());
        } else {
            (void)platform_replace(placing.older.c_str(), placing.name.c_str());
        }
        placing.undo.release();
    }
    placings_.clear();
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

MadeDirectory MadeDirectory::try_make(std::string path, int* error) {
    MadeDirectory directory(std::move(path));
    // Made and put on the list in one step, so that no interruption falls
    // between the two.
    const InterruptHold hold;
    errno = 0;
    if (platform_mkdir(directory.path_.c_str()) != 0) {
        *error = file_failure_errno();
        return directory;
    }
    directory.made_ = true;
    directory.cleanup_ = InterruptCleanup(InterruptCleanup::DIRECTORY_ENTRY, directory.path_);
    return directory;
}

MadeDirectory::MadeDirectory(MadeDirectory&& other) noexcept
    : path_(std::move(other.path_)), made_(other.made_), kept_(other.kept_), cleanup_(std::move(other.cleanup_)) {
    other.made_ = false;
}

MadeDirectory::~MadeDirectory() {
    if (made_ && !kept_) {
        const InterruptHold hold;
        (void)platform_rmdir(path_.c_str()); // only an empty one goes
        cleanup_.release();
    }
}

void MadeDirectory::keep() {
    const InterruptHold hold;
    kept_ = true;
    cleanup_.release();
}
