// Every file the tool writes appears whole or not at all, also after a power
// cut, and never through a link or over a file that another run is writing.
//
// An OutputFile owns one output from its opening until it is put in place:
// a new file is written under a temporary name beside its name and renamed
// over the name once it is complete and on the disk, and its folder is
// synced after that (FolderSync); a file rewritten in place keeps what
// reached it and nothing of its older content after that; a device at the
// name takes the output itself. Whatever is not committed is undone when its
// owner goes, also when the run ends half-way (wjexit throws) or is
// interrupted (interrupt.h). An OutputSet puts several outputs in place
// together, for good or for now (PlacedOutputs). A DirectoryLock keeps other
// runs out of a directory, and a MadeDirectory takes away an output
// directory that a failed run made. How a command's run uses them all, from
// its start to its end, is run.h's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/filefunc.h"
#include "support/interrupt.h"

class OutputFile : public FileStream {
public:
    enum Way {
        NEW,     // under a temporary name, renamed over the name when complete
        REWRITE, // written over the file in place, cut where the writing ends
        DEVICE,  // a device: written into
    };

    // Opens filename for writing without a word on the console: NEW, or
    // REWRITE when rewrite is set and a file of its own is there to be
    // written over; DEVICE whatever is asked where a device is. What would
    // keep the file from being opened in place (a directory, a read-only
    // file, a device that would make the open wait) refuses it. One that
    // cannot be opened is not open, and *error holds the system's reason.
    static OutputFile open(const char* filename, bool rewrite, int* error);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();

    bool is_open() const { return handle_ != nullptr; }
    Way way() const { return way_; }
    // Completes the output and puts it in place for good (as OutputSet::place
    // does), in one step that an interruption waits out. A failure on the
    // way ends the process with a message naming the file, the output undone.
    void commit();
    // Flushes and closes the output, leaving a new one under its temporary
    // name, synced to the disk; a failure ends the process as commit's does.
    void complete();
    // A file rewritten in place and complete stays as it is: nothing is left
    // to undo.
    void keep();

private:
    friend class OutputSet;
    friend class PlacedOutputs;
    OutputFile(FILE* handle, std::string name, Way way, std::string temporary);
    void undo();
    int close_stream();

    Way way_;
    std::string temporary_; // NEW: where the output is written until it is placed
    bool done_ = false;     // committed, or handed on: nothing to undo
    // NEW: the temporary; REWRITE: the file itself, which a run that does
    // not finish takes away (see CommandRun).
    InterruptCleanup cleanup_;
};

// What an output's opening prints: before it, and when it cannot be opened
// (with the name and the system's reason).
struct OpenMessages {
    const char* opening;
    const char* refused;
};
// The binary files': "Creating file %s\n", and "ERROR %s, %s".
extern const OpenMessages kFileMessages;

// Prints messages.opening, then opens the file as OutputFile::open does; a
// file that cannot be opened ends the process after messages.refused.
OutputFile open_announced(const char* filename, const OpenMessages& messages, bool rewrite);
// What open_announced says, for an output opened earlier without a word and
// written meanwhile, at the point where the run says it opens it: one that
// was not opened (error: the system's reason) ends the process there.
void announce_open(const char* filename, const OpenMessages& messages, bool opened, int error);
// open_announced with the binary files' messages.
OutputFile file_open_write(const char* filename);
// The same for a file written once from start to end: a file already there
// is written over in place and cut to its new length, instead of being
// emptied at the open. Emptying a large file first costs its cached pages
// and its blocks, and a file system may then push the whole new content to
// disk at the close.
OutputFile file_open_rewrite(const char* filename);

// Room on the disk that the run took for something it can do without: given
// back when an output runs out of room, so that the output fares as it would
// have alone.
class SpareRoom {
public:
    // Gives the room back and takes no more: true when there was any.
    virtual bool give_back() = 0;

protected:
    ~SpareRoom() = default;
};

// An output written before the run says it opens it: opened without a word,
// and whatever keeps it from being opened or written held back until the run
// comes to the point where it says so, where a run that opened and wrote it
// at once would have met it. Bytes go to the file at once, in large pieces,
// without the stream's buffer, so that a write that failed leaves nothing to
// come out later elsewhere: one that fails while spare holds room is written
// again, from where the file stood, once spare has given its room back.
class HeldOutput {
public:
    explicit HeldOutput(const std::string& filename, SpareRoom* spare = nullptr);
    HeldOutput(HeldOutput&&) = default;

    // False once the output failed, or could not be opened: it takes nothing more.
    bool write(const char* bytes, size_t len) {
        if (pending_.size() + len < kGathered && takes()) {
            pending_.append(bytes, len);
            return true;
        }
        return write_piece(bytes, len);
    }
    bool takes() const { return output_.is_open() && writeError_ == 0; }
    // Says that the output is opened (see announce_open) and ends the run for
    // a failure held; otherwise hands the output on, to be completed and placed.
    OutputFile announce(const OpenMessages& messages);
    // Ends the run now for an output that could not be opened: refused, with
    // the name and the system's reason, after "ERROR: ".
    void check_opened(const char* refused) const;
    // Ends the run for an output that could not be opened (as check_opened
    // does) or written; otherwise hands it on complete, not yet in place.
    OutputFile complete(const char* refused);

private:
    // Pieces smaller than this are gathered before they go to the file.
    static constexpr size_t kGathered = size_t{64} << 10;

    bool write_piece(const char* bytes, size_t len);
    int write_at_once(const char* bytes, size_t len);
    void spill();

    int openError_ = 0; // before output_, which its opening sets
    OutputFile output_;
    SpareRoom* spare_;
    int writeError_ = 0;
    uint64_t written_ = 0;
    // Many small pieces go to the file as one.
    std::string pending_;
};

class PlacedOutputs;

// The folders whose entries a run changed (outputs renamed into them, a
// directory made in them), each synced once when the changes are done, so
// that a crash after that finds them as the run left them.
class FolderSync {
public:
    // The folder that holds path, a file's or a directory's.
    void add_holder_of(const std::string& path);
    // A folder that cannot be synced ends the process as a failed write
    // does, naming the first entry added for it.
    void sync() const;

private:
    struct Folder {
        std::string path;
        std::string entry;
    };
    std::vector<Folder> folders_;
};

// Complete outputs that go in place together: after place() every name holds
// its new content, on the disk; if putting one in place fails, the ones
// already placed get their older content back, so that a failed run never
// leaves new files beside older ones. Outputs never placed are removed when
// the set goes.
class OutputSet {
public:
    OutputSet() = default;
    OutputSet(OutputSet&&) = default;
    OutputSet& operator=(OutputSet&&) = default;
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Completes the output (see OutputFile::complete) and keeps it.
    void add(OutputFile&& output);
    // In place for good, their folders synced, in one step that an
    // interruption waits out.
    void place();
    // In place for now: the older files wait until the placing is kept or
    // taken back, and an interruption meanwhile gives them back.
    PlacedOutputs place_for_now();

private:
    std::vector<OutputFile> outputs_;
};

// Outputs in place whose older files still wait (see OutputSet), until they
// are kept (the older files go) or taken back (the older files return, the
// names that had none go). Taken back when they go unless kept. Both are
// steps that an interruption waits out.
class PlacedOutputs {
public:
    PlacedOutputs() = default;
    PlacedOutputs(PlacedOutputs&&) = default;
    PlacedOutputs& operator=(PlacedOutputs&&) = default;
    ~PlacedOutputs();

    // The folders the outputs went into, to be synced before they are kept.
    void add_folders_to(FolderSync& folders) const;
    void keep();
    void take_back();

private:
    friend class OutputSet;
    // One name's placing; older is empty where nothing was there before.
    struct Placing {
        std::string name;
        std::string older;
        InterruptCleanup undo;
    };
    std::vector<Placing> placings_;
};

// The temporary name under which an output for name is written until it is
// complete: name followed by ".part", or, where the system would not take
// so long a name, a shorter one in the same directory.
std::string output_temporary(const std::string& name);

// This run's hold on a directory: no other run works in it meanwhile.
// Another run holding it ends the process with status -1 and a message
// naming the directory. A directory that this user may not list cannot be
// held: the run goes on without the hold. The system lets go of it however
// the process ends.
class DirectoryLock {
public:
    explicit DirectoryLock(const char* directory);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    intptr_t handle_ = -1;
};

// An output directory this run made: taken away again, when nothing is in
// it, unless the run keeps it; so that a run that failed or was interrupted
// before writing anything leaves the name free for the next one.
class MadeDirectory {
public:
    // Makes the directory at path, in one step with its place on the
    // interruption's list. None (not made()) when it cannot, with *error the
    // system's reason: EEXIST when something already has the name, a link
    // even if it leads nowhere, or another run that made it a moment ago.
    static MadeDirectory try_make(std::string path, int* error);
    ~MadeDirectory();
    MadeDirectory(MadeDirectory&& other) noexcept;
    MadeDirectory& operator=(MadeDirectory&&) = delete;
    MadeDirectory(const MadeDirectory&) = delete;
    MadeDirectory& operator=(const MadeDirectory&) = delete;

    bool made() const { return made_; }
    const std::string& path() const { return path_; }
    void keep();

private:
    explicit MadeDirectory(std::string path) : path_(std::move(path)) {}

    std::string path_;
    bool made_ = false;
    bool kept_ = false;
    InterruptCleanup cleanup_;
};
