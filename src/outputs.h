// Every file the tool writes appears whole or not at all, and never through
// a link or over a file that another run is writing.
//
// An OutputFile owns one output from its opening until it is put in place:
// a new file is written under its name followed by ".part" and renamed over
// the name once it is complete; a file rewritten in place keeps what reached
// it and nothing of its older content after that; a device or a pipe at the
// name takes the output itself. Whatever is not committed is undone when its
// owner goes, also when the run ends half-way (wjexit throws) or is
// interrupted (interrupt.h). An OutputSet puts several outputs in place
// together. A DirectoryLock keeps other runs out of a directory, and a
// MadeDirectory takes away an output directory that a failed run made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filefunc.h"
#include "interrupt.h"

class OutputFile : public FileStream {
public:
    enum Way {
        NEW,     // under a temporary name, renamed over the name when complete
        REWRITE, // written over the file in place, cut where the writing ends
        DEVICE,  // a device or a pipe: written into
    };

    // Opens filename for writing without a word on the console: NEW, or
    // REWRITE when rewrite is set and a file of its own is there to be
    // written over; DEVICE whatever is asked where a device or a pipe is.
    // What would keep the file from being opened in place (a directory, a
    // read-only file) refuses it. One that cannot be opened is not open, and
    // *error holds the system's reason.
    static OutputFile open(const char* filename, bool rewrite, int* error);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();

    bool is_open() const { return handle_ != nullptr; }
    // Completes the output and puts it in place. A failure on the way ends
    // the process with a message naming the file, the output undone.
    // alongside, when given, runs in the same step as the placing: an
    // interruption comes before both or after both, so that what the caller
    // lets go of there (a temporary to remove, a directory to take away)
    // goes with the output's placing.
    void commit(const std::function<void()>& alongside = nullptr);
    // Flushes and closes the output, leaving it under its temporary name;
    // a failure ends the process as commit's does.
    void complete();

private:
    friend class OutputSet;
    OutputFile(FILE* handle, std::string name, Way way, std::string temporary, bool made);
    void undo();
    int close_stream();

    Way way_;
    std::string temporary_; // NEW: where the output is written until it is placed
    bool made_;             // REWRITE: no file was there before this run
    bool done_ = false;     // committed, or handed on: nothing to undo
    InterruptCleanup cleanup_;
};

// Prints "Creating file %s\n", then opens the file as OutputFile::open
// does; a file that cannot be opened ends the process ("ERROR %s, %s").
OutputFile file_open_write(const char* filename);
// The same for a file written once from start to end: a file already there
// is written over in place and cut to its new length, instead of being
// emptied at the open. Emptying a large file first costs its cached pages
// and its blocks, and a file system may then push the whole new content to
// disk at the close.
OutputFile file_open_rewrite(const char* filename);

// Complete outputs that go in place together: after place() every name holds
// its new content; if putting one in place fails, the ones already placed
// get their older content back, so that a failed run never leaves new files
// beside older ones. Outputs never placed are removed when the set goes.
class OutputSet {
public:
    OutputSet() = default;
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Completes the output (see OutputFile::complete) and keeps it.
    void add(OutputFile&& output);
    // alongside runs as OutputFile::commit runs it, once all are in place.
    void place(const std::function<void()>& alongside = nullptr);

private:
    std::vector<OutputFile> outputs_;
};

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
    explicit MadeDirectory(std::string path);
    ~MadeDirectory();
    MadeDirectory(const MadeDirectory&) = delete;
    MadeDirectory& operator=(const MadeDirectory&) = delete;

    void keep();

private:
    std::string path_;
    bool kept_ = false;
    InterruptCleanup cleanup_;
};
