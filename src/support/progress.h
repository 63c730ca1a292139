// A progress line for the long parts of a run (decoding or encoding the
// frames, copying the remainder), on standard error and only when standard
// error is a terminal: bytes done of the total, the percentage and the
// speed. It shows once the run has lasted about a second, is redrawn a few
// times a second as the console's status line (misc.h), and goes when the
// part ends.
#pragma once

#include <chrono>
#include <cstdint>

// The long part of the run under way, of total bytes; at most one at a time.
// Its line goes when it does.
class ProgressPhase {
public:
    explicit ProgressPhase(uint64_t total);
    ~ProgressPhase();
    ProgressPhase(const ProgressPhase&) = delete;
    ProgressPhase& operator=(const ProgressPhase&) = delete;
};

// Counts bytes done toward the part under way, from any thread; nothing
// when no part is under way.
void progress_advance(uint64_t bytes);
// From now on the run's age counts from here (called once, when it starts):
// a part that begins within quiet of it shows its line only once the run is
// that old, so that a short run shows none.
void progress_start_of_run(std::chrono::milliseconds quiet = std::chrono::seconds(1));
