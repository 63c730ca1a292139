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
// Said once when placing a file starts to wait for another program that
// holds it open (see platform.h), by name where the system gives it.
constexpr char MSG_WAITING[] = "Waiting for another program to close %s\n";
constexpr char MSG_WAITING_FOR[] = "Waiting for %s to close %s\n";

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

// Says that putting an output in place waits, naming the output as the
// user knows it, whichever of its files (the name, its temporary) is held.
// Only on the way to a finished run: what takes a failed one back waits as
// long, in silence, after the failure's message.
class SayWaiting final : public PlatformWaiting {
public:
    explicit SayWaiting(const std::string& output) : output_(output) {}

    void waiting(const std::string& holder) const override {
        if (holder.empty()) {
            print(0, MSG_WAITING, output_.c_str());
        } else {
            print(0, MSG_WAITING_FOR, holder.c_str(), output_.c_str());
        }
    }

private:
    const std::string& output_;
};

int replace(const std::string& from, const std::string& to, const PlatformWaiting* waiting = nullptr) {
    return platform_replace(from.c_str(), to.c_str(), waiting);
}

// ---- swapping an output into place ---------------------------------------------
//
// An output of a set goes in by swapping it with whatever held its name, so
// that the older file waits under the temporary name until the whole set is
// in place, and can be swapped back if a later one fails.

enum class Placed { NOTHING, SWAPPED, NEW_NAME };

// Three renames where the system cannot swap in one step; each failure on
// the way is undone.
int swap_by_renames(const std::string& temporary, const std::string& name, Placed& placed,
                    const PlatformWaiting* waiting) {
    if (!present(name)) {
        const int err = replace(temporary, name, waiting);
        placed = err == 0 ? Placed::NEW_NAME : Placed::NOTHING;
        return err;
    }
    const std::string aside = temporary + ASIDE_SUFFIX;
    const InterruptCleanup cleanup(InterruptCleanup::FILE_ENTRY, aside);
    int err = replace(name, aside, waiting);
    if (err != 0) {
        return err;
    }
    err = replace(temporary, name, waiting);
    if (err != 0) {
        (void)replace(aside, name);
        return err;
    }
    err = replace(aside, temporary, waiting);
    if (err != 0) {
        (void)replace(name, temporary);
        (void)replace(aside, name);
        return err;
    }
    placed = Placed::SWAPPED;
    return 0;
}

int swap_into_place(const std::string& temporary, const std::string& name, Placed& placed,
                    const PlatformWaiting* waiting) {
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
        return swap_by_renames(temporary, name, placed, waiting);
    }
    return err;
}

// Gives the name its older content back (or none), and the temporary the new one.
void take_back(const std::string& temporary, const std::string& name, Placed placed) {
    Placed again = Placed::NOTHING;
    switch (placed) {
    case Placed::SWAPPED:
        (void)swap_into_place(temporary, name, again, nullptr);
        break;
    case Placed::NEW_NAME:
        (void)replace(name, temporary);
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
    const std::string name = filename;
    if (rewrite) {
        const SayWaiting notice(name);
        FILE* fd = platform_open_rewrite(filename, &notice);
        if (fd == nullptr) {
            return refused(errno);
        }
        OutputFile output(fd, filename, REWRITE, std::string());
        output.cleanup_ = InterruptCleanup(InterruptCleanup::FILE_ENTRY, filename);
        return output;
    }
    const std::string temporary = output_temporary(filename);
    // Whatever holds the name (what a killed run left, a link) goes first.
    const SayWaiting notice(name);
    (void)platform_remove(temporary.c_str(), &notice);
    FILE* fd = platform_create_exclusive(temporary.c_str(), &notice);
    if (fd == nullptr) {
        return refused(errno);
    }
    OutputFile output(fd, filename, NEW, temporary);
    output.cleanup_ = InterruptCleanup(InterruptCleanup::FILE_ENTRY, temporary);
    output.write_back_as_written();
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
    // A new file is on the disk whole before it takes its name: renamed
    // first, a crash could leave the name holding it empty or cut. A file
    // rewritten in place has lost its older content already, and a device
    // keeps nothing.
    if (err == 0 && way_ == NEW) {
        err = platform_sync_file(fd);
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
    if (way_ != NEW) {
        complete();
        keep();
        return;
    }
    // Placed as a set of one, so that a folder that cannot be synced gives
    // the name its older content back.
    OutputSet set;
    set.add(std::move(*this));
    set.place();
}

void OutputFile::keep() {
    done_ = true;
    cleanup_.release();
}

const OpenMessages kFileMessages = {"Creating file %s\n", "ERROR %s, %s"};

void announce_open(const char* filename, const OpenMessages& messages, bool opened, int error) {
    print(0, messages.opening, filename);
    if (!opened) {
        print(0, messages.refused, filename, file_error_text(error).c_str());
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
        print_err(0, refused, output_.name().c_str(), file_error_text(openError_).c_str());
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
    PlacedOutputs placed = place_for_now();
    FolderSync folders;
    placed.add_folders_to(folders);
    folders.sync();
    placed.keep();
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
        const SayWaiting notice(output.name_);
        const int err = swap_into_place(output.temporary_, output.name_, placed[i], &notice);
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

void PlacedOutputs::add_folders_to(FolderSync& folders) const {
    for (const Placing& placing : placings_) {
        folders.add_holder_of(placing.name);
    }
}

void PlacedOutputs::keep() {
    const InterruptHold hold;
    for (Placing& placing : placings_) {
        if (!placing.older.empty()) {
            const SayWaiting notice(placing.name);
            (void)platform_remove(placing.older.c_str(), &notice);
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
            (void)replace(placing.older, placing.name);
        }
        placing.undo.release();
    }
    placings_.clear();
}

// ---- FolderSync -------------------------------------------------------------------

namespace {

// The folder whose entry path is: what lies before its last part, or the
// current folder (on Windows, a drive's current folder for C:name).
std::string folder_of(std::string path) {
    while (path.size() > 1 && is_path_separator(path.back())) {
        path.pop_back();
    }
    const size_t start = filename_start(path);
    if (start > 0) {
        return path.substr(0, start);
    }
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':') {
        return path.substr(0, 2);
    }
#endif
    return ".";
}

} // namespace

void FolderSync::add_holder_of(const std::string& path) {
    const std::string folder = folder_of(path);
    for (const Folder& known : folders_) {
        if (known.path == folder) {
            return;
        }
    }
    folders_.push_back({folder, path});
}

void FolderSync::sync() const {
    for (const Folder& folder : folders_) {
        const int err = platform_sync_directory(folder.path.c_str());
        if (err != 0) {
            file_write_failed(folder.entry, err);
        }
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
