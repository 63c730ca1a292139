// The progress line: one ticker thread per long part of a run, drawing it
// as the console's status line.
#include "support/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "support/misc.h"
#include "support/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// A line redrawn more often than this only flickers.
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
constexpr double kMiB = 1024.0 * 1024.0;

class ProgressLine {
public:
    void start_run(std::chrono::milliseconds quiet) {
        runStart_ = Clock::now();
        quiet_ = quiet;
    }

    void begin_phase(uint64_t total) {
        if (!platform_is_terminal(stderr) || ticker_.joinable()) {
            return;
        }
        total_ = total;
        done_ = 0;
        phaseStart_ = Clock::now();
        stopping_ = false;
        active_ = true;
        // The line is a courtesy: a system that will not give its thread
        // gets a run without it.
        try {
            ticker_ = std::thread([this] { tick(); });
        } catch (const std::system_error&) {
            active_ = false;
        }
    }

    void end_phase() {
        if (!ticker_.joinable()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
            active_ = false;
        }
        wake_.notify_all();
        ticker_.join();
        console_erase_status();
    }

    void advance(uint64_t bytes) {
        if (active_.load(std::memory_order_relaxed)) {
            done_.fetch_add(bytes, std::memory_order_relaxed);
        }
    }

private:
    // A part that begins once the run is old enough shows at once.
    void tick() {
        std::unique_lock<std::mutex> guard(lock_);
        do {
            if (Clock::now() - runStart_ >= quiet_) {
                console_show_status(text());
            }
        } while (!wake_.wait_for(guard, kRedrawEvery, [this] { return stopping_; }));
    }

    // "123.4 MiB of 512.0 MiB (24%), 310.5 MiB/s", no wider than the terminal.
    std::string text() const {
        const uint64_t done = std::min<uint64_t>(done_.load(), total_);
        const double seconds = std::chrono::duration<double>(Clock::now() - phaseStart_).count();
        const unsigned percent = total_ > 0 ? static_cast<unsigned>(done * 100 / total_) : 100;
        char line[128];
        std::snprintf(line, sizeof line, "%.1f MiB of %.1f MiB (%u%%), %.1f MiB/s", done / kMiB, total_ / kMiB,
                      percent, seconds > 0 ? done / kMiB / seconds : 0.0);
        std::string shown = line;
        const int columns = platform_terminal_width(stderr);
        if (columns > 1 && shown.size() >= static_cast<size_t>(columns)) {
            shown.resize(static_cast<size_t>(columns) - 1); // a wrapped line could not be taken back
        }
        return shown;
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::thread ticker_;
    bool stopping_ = false;
    std::atomic<bool> active_{false};
    std::atomic<uint64_t> done_{0};
    uint64_t total_ = 0;
    Clock::time_point runStart_ = Clock::now();
    std::chrono::milliseconds quiet_{0};
    Clock::time_point phaseStart_;
};

ProgressLine& progress_line() {
    static ProgressLine line;
    return line;
}

} // namespace

ProgressPhase::ProgressPhase(uint64_t total) {
    progress_line().begin_phase(total);
}

ProgressPhase::~ProgressPhase() {
    progress_line().end_phase();
}

void progress_advance(uint64_t bytes) {
    progress_line().advance(bytes);
}

void progress_start_of_run(std::chrono::milliseconds quiet) {
    progress_line().start_run(quiet);
}
