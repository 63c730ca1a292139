// The stages of a pipeline run on threads of their own and hand each other
// their work through bounded queues: the one way threads meet in this tool.
// A stage hands pieces of its work to a pool of workers through a ring of
// slots, which gives them back in order. A chain of stages always ends with
// every one of its threads joined, also when a stage fails or cannot start.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/bytestream.h"

// A queue of at most `capacity` items between threads. push blocks while it
// is full, pop while it is empty; once closed, pushes are refused and pops
// drain what is left.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // False, and the item dropped, when the queue is closed.
    bool push(T item) {
        std::unique_lock<std::mutex> lock(mutex_);
        not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) {
            return false;
        }
        items_.push_back(std::move(item));
        assert(items_.size() <= capacity_);
        not_empty_.notify_one();
        return true;
    }

    // Nothing once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) {
            assert(closed_);
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return item;
    }

    // Nothing, at once, when the queue is empty.
    std::optional<T> try_pop() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return item;
    }

    void close() {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        not_full_.notify_all();
        not_empty_.notify_all();
    }

private:
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<T> items_;
    bool closed_ = false;
};

// A chunk of memory that goes between stages.
struct PipeChunk {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};

// A piece of a pipe's stream that its reader holds for as long as it likes,
// on any thread: the chunk goes back to its pipe for reuse when the piece is
// dropped, or is freed when the pipe is gone. A pipe has only so many chunks,
// so a reader that holds pieces must let them go for its writer to go on.
class ChainPiece {
public:
    ChainPiece() = default;
    ChainPiece(PipeChunk chunk, std::shared_ptr<BoundedQueue<PipeChunk>> home)
        : chunk_(std::move(chunk)), home_(std::move(home)) {}
    ChainPiece(ChainPiece&&) noexcept = default;
    ChainPiece& operator=(ChainPiece&& other) noexcept {
        go_home();
        chunk_ = std::move(other.chunk_);
        home_ = std::move(other.home_);
        return *this;
    }
    ~ChainPiece() { go_home(); }

    ByteView view() const { return {chunk_.bytes.get(), chunk_.size}; }
    // A piece read at once, as a taker that keeps nothing reads it.
    operator ByteView() const { return view(); }

private:
    void go_home() {
        if (home_ && chunk_.bytes) {
            chunk_.size = 0;
            home_->push(std::move(chunk_)); // refused, and so freed, once the pipe is abandoned
        }
        chunk_ = PipeChunk{};
        home_.reset();
    }

    PipeChunk chunk_;
    std::shared_ptr<BoundedQueue<PipeChunk>> home_;
};

// Chunks of bytes from a stage on one thread to a stage on another. The
// writer fills chunks and queues them; the reader takes them in order and
// gives each back for reuse. Chunks are made as they are first needed, up to
// the pipe's count. A reader that abandons the pipe leaves the writer a
// chunk of its own to go on writing into, for nothing.
class ChunkPipe : public StageInput, public StageOutput {
public:
    ChunkPipe(size_t chunk_size, size_t chunk_count);

    // Reader side: as a stage input, or a piece at a time to hold (nothing
    // at the end).
    ByteView next() override;
    std::optional<ChainPiece> take();
    void abandon() override;

    // Writer side.
    ByteSpan room(size_t minimum) override;
    bool rooms_read_elsewhere() const override { return true; }
    void commit(size_t used) override;
    void finish() override;

private:
    void send_current();
    std::optional<PipeChunk> empty_chunk();

    const size_t chunk_size_;
    const size_t chunk_count_;
    BoundedQueue<PipeChunk> filled_;
    // Shared with the pieces out with the reader, which may outlive the pipe.
    const std::shared_ptr<BoundedQueue<PipeChunk>> empty_;
    size_t made_ = 0;       // chunks made so far, by the writer
    PipeChunk writing_;     // the writer's chunk, being filled
    ChainPiece reading_;    // the reader's piece, as a stage input
    bool unheard_ = false; // the reader is gone: the writer's chunk is scratch
};

// ---- threads ------------------------------------------------------------------

// A stage of a pipeline on a thread of its own. What it throws is kept and
// thrown again by join(), on the thread that started it, so that failures
// end the run the one way they always do.
class StageThread {
public:
    explicit StageThread(std::function<void()> body);
    StageThread(const StageThread&) = delete;
    StageThread& operator=(const StageThread&) = delete;
    ~StageThread();

    void join();

private:
    std::exception_ptr failure_;
    std::thread thread_;
};

// Threads that run jobs from a bounded queue, in any order; a job reports
// its own completion (through a queue of its owner's).
// Up to `threads` of them, each started when a job comes that no free
// worker waits for, so that a small input or a pass without jobs starts few
// workers or none.
class JobPool {
public:
    explicit JobPool(size_t threads);
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;
    ~JobPool();

    // Blocks while the queue is full. A job must not throw. Fails as a
    // thread start does when the job needs a worker that cannot start.
    void submit(std::function<void()> job);
    size_t size() const { return most_; }

private:
    void work();
    void stop();

    const size_t most_;
    BoundedQueue<std::function<void()>> jobs_;
    std::mutex starting_; // submit runs on the threads of every pass that shares the pool
    std::vector<std::thread> workers_;
    std::atomic<size_t> free_{0};   // workers waiting for a job
    std::atomic<size_t> queued_{0}; // jobs no worker has taken yet
};

// Slots of work in flight on a pool (or done at once without one): their
// jobs end in any order, and the slots come back in the order they went. The
// slot being filled is always free; at most all of them are in flight.
template <typename Slot>
class SlotRing {
public:
    // At most `most` slots, each job doing `work` on its slot.
    SlotRing(JobPool* pool, size_t most, std::function<void(Slot&)> work)
        : pool_(pool), most_(most), work_(std::move(work)), finished_(most) {
        resize(1);
    }
    SlotRing(const SlotRing&) = delete;
    SlotRing& operator=(const SlotRing&) = delete;
    // Jobs in flight use the slots: they end before the slots go.
    ~SlotRing() {
        for (; unfinished_ > 0; --unfinished_) {
            finished_.pop();
        }
    }

    // Only with nothing in flight.
    void resize(size_t count) {
        assert(count >= 1 && count <= most_ && in_flight() == 0);
        slots_.resize(count);
        done_.assign(count, false);
    }
    size_t size() const { return slots_.size(); }
    size_t in_flight() const { return sent_ - returned_; }
    bool full() const { return in_flight() == slots_.size(); }

    Slot& filling() {
        assert(!full());
        return slots_[sent_ % slots_.size()];
    }

    // The slot being filled goes to its job, on the pool unless here asks
    // for it to be done at once on this thread. Fails as the pool's submit
    // does, with the slot still the one being filled.
    void send(bool here = false) {
        assert(!full());
        const size_t index = sent_ % slots_.size();
        done_[index] = false;
        const auto job = [this, index] {
            work_(slots_[index]);
            finished_.push(index);
        };
        pool_ != nullptr && !here ? pool_->submit(job) : job();
        ++sent_;
        ++unfinished_;
    }

    // Whether the oldest slot in flight is done, without waiting.
    bool oldest_done() {
        while (std::optional<size_t> index = finished_.try_pop()) {
            mark_done(*index);
        }
        return in_flight() > 0 && done_[returned_ % slots_.size()];
    }

    // The oldest slot in flight once its job has ended; it is free again,
    // and holds what its job left until it is filled anew.
    Slot& take_oldest() {
        assert(in_flight() > 0);
        const size_t index = returned_++ % slots_.size();
        while (!done_[index]) {
            const std::optional<size_t> ended = finished_.pop();
            assert(ended);
            mark_done(*ended);
        }
        return slots_[index];
    }

private:
    void mark_done(size_t index) {
        assert(!done_[index] && unfinished_ > 0);
        done_[index] = true;
        --unfinished_;
    }

    JobPool* const pool_;
    const size_t most_;
    const std::function<void(Slot&)> work_;
    BoundedQueue<size_t> finished_;
    std::vector<Slot> slots_;
    std::vector<bool> done_;
    size_t sent_ = 0;
    size_t returned_ = 0;
    size_t unfinished_ = 0; // jobs whose end has not been heard
};

// The threads worth starting for work that keeps every core busy: one for
// each core this process may run on.
size_t pipeline_worker_count();

// ---- chains -------------------------------------------------------------------

// Takes the output of a chain on the calling thread, in pieces that it may
// read at once (as ByteView) or keep and hand on; false once it wants no more.
using ChainTake = std::function<bool(ChainPiece)>;
// Stage `index` of a chain: reads from `from` until its end, writes to `to`.
using ChainStage = std::function<void(size_t index, StageInput& from, StageOutput& to)>;

// The size of the chunks of a chain's pipes, of which each pipe holds four:
// as a chain takes them that has the machine to itself.
constexpr size_t kChainChunkSize = 1 << 20;

// Runs `count` stages, each on a thread of its own, with a pipe of chunks of
// chunk_size bytes from each to the next: the first reads `in`, and the last
// one's output goes to `take` on this thread. A stage that returns has finished its output and abandoned
// its input. After take refuses, the stages go on to the end of their input
// and only drop what they write. Whatever way the chain ends (a stage that
// throws, a thread that cannot start, a take that throws), every pipe is
// abandoned and the input is read no more before the threads are joined, so
// that no stage is left waiting. Then what ended it is thrown again here: the
// take's exception, the refused thread's, or the earliest failed stage's.
void run_chain(StageInput& in, const ChainTake& take, size_t count, const ChainStage& stage,
               size_t chunk_size = kChainChunkSize);
