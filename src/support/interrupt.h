// A run that the user interrupts (Ctrl-C, Ctrl-Break, a closed terminal or
// console, SIGTERM) leaves nothing of its own behind: its temporary files go,
// and so does an output directory it made, if nothing else is in it. What was
// printed so far reaches standard output, and the process ends as the
// interruption would have ended it. Outputs already in place stay whole.
//
// The things to remove are kept in one list of fixed size, which needs no
// memory of its own when the interruption comes; the objects that make the
// things (outputs.h) put them on it and take them off again.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

// Starts watching for interruptions; called by main before any other thread
// starts (later calls change nothing). Without it an interruption ends the
// process at once, as it always would. at_end is what is left to do once
// the run is undone, before the process ends (the console's last word),
// called from the thread that deals with the interruption.
void interrupt_watch(void (*at_end)());

// What to undo if the run is interrupted while this lives: a file or an
// empty directory to remove, or an older file to give its name back. A list
// that is full takes no more: those are not undone.
//
// An entry and the change it undoes must come about in one step: the change
// made while an InterruptHold lives, with the entry made before the hold
// ends. Then an interruption finds either neither or both.
class InterruptCleanup {
public:
    enum Kind { FILE_ENTRY, DIRECTORY_ENTRY };

    InterruptCleanup() = default;
    InterruptCleanup(Kind kind, const std::string& path);
    // The older file waiting at from goes back to the name to, over what
    // came there since.
    InterruptCleanup(const std::string& from, const std::string& to);
    InterruptCleanup(InterruptCleanup&& other) noexcept;
    InterruptCleanup& operator=(InterruptCleanup&& other) noexcept;
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;
    ~InterruptCleanup();

    // No longer to be removed.
    void release();

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    size_t slot_ = kNone;
};

// While one lives, an interruption waits before it cleans up: for steps that
// must not be cut in two, such as putting a set of outputs in place. Once
// the cleanup has begun it never lets go: a hold made after that waits until
// the process ends.
class InterruptHold {
public:
    InterruptHold();

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// Undoes what is on the list as an interruption would, from this thread,
// and holds the list for good: for a run that must end now because its
// console has gone (the caller then ends the process).
void interrupt_undo_run();
