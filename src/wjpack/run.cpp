// A command's run: what it holds and makes, kept whole or undone at its end.
#include "wjpack/run.h"

#include <exception>
#include <utility>

#include "support/interrupt.h"

CommandRun::~CommandRun() {
    if (finished_) {
        return;
    }
    // In the order opposite to their making: files, then their directory.
    const InterruptHold hold;
    rewritten_.clear(); // each one goes with its OutputFile
    if (contentRejected_) {
        for (PlacedOutputs& placed : placed_) {
            placed.keep();
        }
        // Kept for what it holds: a savegame rejected before anything was
        // placed leaves the name free, as any other failure does.
        if (directory_ && !placed_.empty()) {
            directory_->keep();
        }
    }
    placed_.clear();
    directory_.reset();
}

bool CommandRun::try_make_directory(const std::string& path, int* error) {
    MadeDirectory made = MadeDirectory::try_make(path, error);
    if (!made.made()) {
        return false;
    }
    directory_.emplace(std::move(made));
    return true;
}

void CommandRun::lock_directory(const char* directory) {
    lock_.emplace(directory);
}

void CommandRun::place_for_now(OutputFile&& output) {
    if (output.way() == OutputFile::REWRITE) {
        output.complete();
        rewritten_.push_back(std::move(output));
        return;
    }
    OutputSet set;
    set.add(std::move(output));
    placed_.push_back(set.place_for_now());
}

void CommandRun::finish(OutputSet&& outputs) {
    const InterruptHold hold;
    PlacedOutputs last = outputs.place_for_now();
    // Every folder the run changed is on the disk before the older files go
    // and the run says it is done; a folder that cannot be synced takes the
    // run back as any failure does.
    FolderSync folders;
    last.add_folders_to(folders);
    for (const PlacedOutputs& placed : placed_) {
        placed.add_folders_to(folders);
    }
    if (directory_) {
        folders.add_holder_of(directory_->path());
    }
    folders.sync();
    last.keep();
    for (PlacedOutputs& placed : placed_) {
        placed.keep();
    }
    for (OutputFile& file : rewritten_) {
        file.keep();
    }
    if (directory_) {
        directory_->keep();
    }
    finished_ = true;
}

void CommandRun::finish(OutputFile&& output) {
    OutputSet set;
    set.add(std::move(output));
    finish(std::move(set));
}

CommandRun::ContentTrial::ContentTrial(CommandRun& run)
    : run_(run), failuresBefore_(std::uncaught_exceptions()) {}

CommandRun::ContentTrial::~ContentTrial() {
    // Left by a failure: what ended the run was the savegame's verdict.
    if (std::uncaught_exceptions() > failuresBefore_) {
        run_.contentRejected_ = true;
    }
}
