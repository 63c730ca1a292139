// The remainder written early: a thread beside the decoding.
#include "wjpack/remainder.h"

#include <cassert>

#include "lz4helper/pipeline.h"
#include "support/filefunc.h"
#include "support/filepath.h"

// The thread and what it shares with the command: pieces go to the thread one
// at a time, and the thread says when it is done with each, so that a piece
// stays where the decoder left it and is written by both at once. To the
// thread the pieces are a stage's input.
struct RemainderTee::State final : StageInput {
    explicit State(const std::string& name) {
        int error = 0;
        OutputFile opened = OutputFile::open(name.c_str(), false, &error);
        if (opened.is_open()) {
            output.emplace(std::move(opened));
            thread.emplace([this] { run(); });
        }
    }
    ~State() override { stop(); }

    bool active() const { return thread.has_value(); }

    // Once the thread is done: what it did is the command's to look at.
    void join() {
        stop();
        if (!joined) {
            joined = true;
            thread->join();
        }
    }

    // Ends the thread's part, on every way out of it, so that neither side
    // waits for the other any more.
    void stop() {
        pieces.close();
        done.close();
    }

    ByteView next() override {
        if (holding) {
            holding = false;
            (void)done.push(true);
        }
        const std::optional<ByteView> piece = pieces.pop();
        if (!piece) return {};
        holding = true;
        return *piece;
    }

    void run() {
        struct Stopped {
            State& state;
            ~Stopped() { state.stop(); }
        } const stopped{*this};
        ByteView piece;
        found = wjsavegame_try_find_remainder(*this, &sectionsEnd, &piece);
        if (!found) return; // the data ended inside the sections
        do {
            if (writeError == 0 && piece.size > 0) {
                writeError = file_try_write_bytes(&*output, piece.data, piece.size);
                written += writeError == 0 ? piece.size : 0;
            }
            piece = next();
        } while (piece.size > 0);
    }

    // The remainder of a savegame of end bytes whose sections end at start,
    // when the thread wrote just that.
    bool holds(uint64_t start, uint64_t end) const {
        return output && found && writeError == 0 && sectionsEnd == start && start <= end &&
               written == end - start;
    }

    BoundedQueue<ByteView> pieces{1};
    BoundedQueue<bool> done{1};
    bool offered = false; // the caller's: a piece the thread may still be writing
    bool holding = false; // the thread's: a piece it has not said it is done with
    // The thread's until it is joined.
    std::optional<OutputFile> output;
    bool found = false;
    uint64_t sectionsEnd = 0;
    uint64_t written = 0;
    int writeError = 0;
    bool joined = false;
    // Last: joined before anything it uses goes.
    std::optional<StageThread> thread;
};

RemainderTee::RemainderTee(const char* outputdir)
    : state_(std::make_unique<State>(filepath_join(outputdir, WJ_REMAINDER_FILE))) {}

RemainderTee::~RemainderTee() = default;

void RemainderTee::offer(ByteView piece) {
    assert(!state_->offered); // one piece at a time: the thread writes where the caller's piece is
    if (state_->active() && piece.size > 0) {
        state_->offered = state_->pieces.push(piece);
    }
}

void RemainderTee::passed() {
    if (state_->offered) {
        state_->offered = false;
        (void)state_->done.pop();
    }
}

void RemainderTee::finish() {
    if (!state_->active()) return;
    state_->join();
    if (!state_->found || state_->writeError != 0) {
        give_back();
    }
}

bool RemainderTee::give_back() {
    if (!state_->active() || !state_->output) return false;
    state_->join();
    state_->output.reset();
    return true;
}

std::optional<OutputFile> RemainderTee::try_adopt(uint64_t start, uint64_t end) {
    if (!state_->holds(start, end)) {
        give_back();
        return std::nullopt;
    }
    std::optional<OutputFile> output = std::move(state_->output);
    state_->output.reset();
    return output;
}
