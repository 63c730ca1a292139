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
// process at once, as it always would.
void interrupt_watch();

// A file or an empty directory to remove if the run is interrupted while
// this lives. A list that is full takes no more: those are not removed.
class InterruptCleanup {
public:
    enum Kind { FILE_ENTRY, DIRECTORY_ENTRY };

    InterruptCleanup() = default;
    InterruptCleanup(Kind kind, const std::string& path);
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
// must not be cut in two, such as putting a set of outputs in place.
class InterruptHold {
public:
    InterruptHold();

private:
    std::unique_lock<std::recursive_mutex> lock_;
};
