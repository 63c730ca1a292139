// A command's run from its start to its end, as one object: the lock on the
// directory it works in, the output directory it made, the outputs it has
// put in place so far, and what becomes of all of them.
//
// A run that finishes keeps everything: its last outputs go in place, and
// whatever it made or placed before stays, on the disk (every folder it
// changed synced), in one step that an interruption waits out. A run that does not finish (it fails, or is interrupted at any
// instant) leaves nothing of its own: what it placed so far gets its older
// content back, what it wrote in place goes, and so does the directory it
// made; the next run then finds everything as it was and takes the same
// names. The one exception is a failure that is the savegame's own (see
// ContentTrial): the outputs in place stay, for the user to look at.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/outputs.h"

class CommandRun {
public:
    CommandRun() = default;
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;
    ~CommandRun();

    // Makes the output directory at path as this run's own (see
    // MadeDirectory::try_make): false, with *error, when it cannot.
    bool try_make_directory(const std::string& path, int* error);
    // Holds the directory against other runs until this run ends (see
    // DirectoryLock).
    void lock_directory(const char* directory);

    // A complete output that must be in place before the run's end, for its
    // next step to read it: a new file goes in place for now, a file
    // rewritten in place is closed. Until the run finishes, a failure takes
    // it back.
    void place_for_now(OutputFile&& output);
    // The run's last outputs go in place, and everything the run made or
    // placed is kept: one step, which an interruption waits out.
    void finish(OutputSet&& outputs);
    void finish(OutputFile&& output);

    // While one lives, a failure is the savegame's: the content was read
    // and rejected. The outputs placed so far then stay, and with them the
    // directory that holds them (one that holds none goes); a failure of
    // anything else (a write, the disk, an interruption) still takes them
    // back.
    class ContentTrial {
    public:
        explicit ContentTrial(CommandRun& run);
        ~ContentTrial();
        ContentTrial(const ContentTrial&) = delete;
        ContentTrial& operator=(const ContentTrial&) = delete;

    private:
        CommandRun& run_;
        const int failuresBefore_;
    };

private:
    std::optional<DirectoryLock> lock_;
    std::optional<MadeDirectory> directory_;
    std::vector<PlacedOutputs> placed_;
    // Files written in place, taken away if the run does not finish.
    std::vector<OutputFile> rewritten_;
    bool finished_ = false;
    bool contentRejected_ = false;
};
