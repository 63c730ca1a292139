// Bounded queues, the pipes between stages, stage threads, the job pool and
// chains of stages, with a teardown that leaves no thread waiting.
#include "lz4helper/pipeline.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <new>
#include <system_error>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

// Thread starts left before a refusal that a test asked for; 0: none pending.
std::atomic<size_t> g_refusal_countdown{0};

// Whether this start is the one a test asked to be refused.
bool refused_for_test() {
    size_t left = g_refusal_countdown.load();
    while (left != 0 && !g_refusal_countdown.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

// A thread the system will not give is an exhausted resource, reported as
// memory is.
std::thread start_thread(std::function<void()> body) {
    try {
        if (refused_for_test()) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        throw std::bad_alloc();
    }
}

} // namespace

// Declared for the tests alone, in tests/support/pipeline_refusal.h: the
// tool never calls it, so its threads start whenever the system lets them.
size_t pipeline_refuse_thread_for_test(size_t n) {
    return g_refusal_countdown.exchange(n);
}

// ---- ChunkPipe ----------------------------------------------------------------

ChunkPipe::ChunkPipe(size_t chunk_size, size_t chunk_count)
    : chunk_size_(chunk_size), chunk_count_(chunk_count), filled_(chunk_count),
      empty_(std::make_shared<BoundedQueue<PipeChunk>>(chunk_count)) {
    assert(chunk_count >= 1);
}

// A chunk given back by the reader, or a new one while fewer than the
// pipe's count exist; otherwise waits for one. Nothing once the reader is gone.
std::optional<PipeChunk> ChunkPipe::empty_chunk() {
    std::optional<PipeChunk> chunk = empty_->try_pop();
    if (!chunk && made_ < chunk_count_) {
        ++made_;
        return PipeChunk{std::unique_ptr<char[]>(new char[chunk_size_]), 0};
    }
    return chunk ? std::move(chunk) : empty_->pop();
}

std::optional<ChainPiece> ChunkPipe::take() {
    std::optional<PipeChunk> chunk = filled_.pop();
    if (!chunk) {
        return std::nullopt;
    }
    assert(chunk->size > 0);
    return ChainPiece(std::move(*chunk), empty_);
}

ByteView ChunkPipe::next() {
    reading_ = ChainPiece(); // the last piece goes back first
    std::optional<ChainPiece> piece = take();
    if (!piece) {
        return {};
    }
    reading_ = std::move(*piece);
    return reading_.view();
}

void ChunkPipe::abandon() {
    // Both queues: the writer may wait for room in the one or for a chunk
    // from the other.
    filled_.close();
    empty_->close();
}

void ChunkPipe::send_current() {
    if (writing_.size == 0 || unheard_) {
        writing_.size = 0;
        return;
    }
    PipeChunk full = std::move(writing_);
    writing_ = PipeChunk{};
    if (!filled_.push(std::move(full))) {
        unheard_ = true;
    }
}

ByteSpan ChunkPipe::room(size_t minimum) {
    const size_t wanted = std::min(std::max<size_t>(minimum, 1), chunk_size_);
    if (writing_.bytes && chunk_size_ - writing_.size < wanted) {
        send_current();
    }
    if (!writing_.bytes) {
        std::optional<PipeChunk> chunk = unheard_ ? std::nullopt : empty_chunk();
        if (chunk) {
            writing_ = std::move(*chunk);
        } else {
            // Nobody reads any more: write on into a chunk of our own.
            unheard_ = true;
            writing_ = PipeChunk{std::unique_ptr<char[]>(new char[chunk_size_]), 0};
        }
    }
    return {writing_.bytes.get() + writing_.size, chunk_size_ - writing_.size};
}

void ChunkPipe::commit(size_t used) {
    assert(writing_.bytes && writing_.size + used <= chunk_size_);
    writing_.size += used;
    if (writing_.size == chunk_size_) {
        send_current();
    }
}

void ChunkPipe::finish() {
    send_current();
    filled_.close();
}

// ---- StageThread --------------------------------------------------------------

StageThread::StageThread(std::function<void()> body)
    : thread_(start_thread([this, body = std::move(body)] {
          try {
              body();
          } catch (...) {
              failure_ = std::current_exception();
          }
      })) {}

StageThread::~StageThread() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void StageThread::join() {
    thread_.join();
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

// ---- JobPool ------------------------------------------------------------------

JobPool::JobPool(size_t threads) : most_(std::max<size_t>(threads, 1)), jobs_(2 * most_) {
    workers_.reserve(most_);
}

void JobPool::work() {
    for (;;) {
        ++free_;
        std::optional<std::function<void()>> job = jobs_.pop();
        --free_;
        if (!job) {
            return;
        }
        --queued_;
        (*job)();
    }
}

JobPool::~JobPool() {
    stop();
}

void JobPool::stop() {
    jobs_.close();
    const std::lock_guard<std::mutex> lock(starting_);
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

void JobPool::submit(std::function<void()> job) {
    {
        // The counts may be a moment behind the workers, and one worker
        // more started than the jobs needed: never more than the pool's number.
        const std::lock_guard<std::mutex> lock(starting_);
        if (queued_.load() >= free_.load() && workers_.size() < most_) {
            workers_.push_back(start_thread([this] { work(); })); // room reserved: nothing throws after the start
        }
    }
    ++queued_;
    const bool queued = jobs_.push(std::move(job));
    assert(queued);
    (void)queued;
}

size_t pipeline_worker_count() {
#ifdef __linux__
    // A run held to some cores (taskset, a container's share) sees all of
    // the machine's in hardware_concurrency.
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        return static_cast<size_t>(std::max(CPU_COUNT(&cores), 1));
    }
#endif
    return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

// ---- chains -------------------------------------------------------------------

namespace {

constexpr size_t kChainChunksInFlight = 4;

// The chain's input as its first stage reads it: at its end once the chain
// is torn down, so that a first stage whose output nobody takes stops at its
// next piece instead of reading everything for nothing.
class ChainInput : public StageInput {
public:
    explicit ChainInput(StageInput& in) : in_(in) {}
    ByteView next() override { return stopped_.load() ? ByteView{} : in_.next(); }
    void abandon() override { in_.abandon(); }
    void stop() { stopped_.store(true); }

private:
    StageInput& in_;
    std::atomic<bool> stopped_{false};
};

// Ends a stage's part in the chain on every way out, so that the stages
// around it are never left waiting: its output is complete, and what feeds it
// may stop.
struct StageEnds {
    StageInput& in;
    StageOutput& out;
    ~StageEnds() {
        out.finish();
        in.abandon();
    }
};

// The chain's pipes and threads, torn down on every way out: the input
// stopped and every pipe abandoned, whichever stages are still running or
// never started, and only then each thread joined. On the way out of a
// chain that ran to its end every stage has already stopped, and this
// changes nothing.
class Chain {
public:
    Chain(StageInput& in, size_t count, size_t chunk_size) : input_(in) {
        // Room for every thread now: a push_back that threw after its thread
        // had started would join that thread before the pipes are abandoned.
        threads_.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            pipes_.push_back(std::make_unique<ChunkPipe>(chunk_size, kChainChunksInFlight));
        }
    }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain() {
        input_.stop();
        // Whatever feeds the chain may wait for it to take more: a first
        // stage that never started never lets it go.
        input_.abandon();
        for (const std::unique_ptr<ChunkPipe>& pipe : pipes_) {
            pipe->abandon();
        }
        threads_.clear();
    }

    void start(const ChainStage& stage) {
        for (size_t i = 0; i < pipes_.size(); ++i) {
            StageInput& from = i == 0 ? static_cast<StageInput&>(input_) : *pipes_[i - 1];
            ChunkPipe& to = *pipes_[i];
            threads_.push_back(std::make_unique<StageThread>([&stage, &from, &to, i] {
                const StageEnds ends{from, to};
                stage(i, from, to);
            }));
        }
    }

    // Hands the last pipe's output to take until either ends, then waits for
    // every stage in order; a stage's failure is thrown again.
    void drain(const ChainTake& take) {
        ChunkPipe& last = *pipes_.back();
        while (std::optional<ChainPiece> piece = last.take()) {
            if (!take(std::move(*piece))) {
                break;
            }
        }
        last.abandon();
        for (const std::unique_ptr<StageThread>& thread : threads_) {
            thread->join();
        }
    }

private:
    ChainInput input_;
    std::vector<std::unique_ptr<ChunkPipe>> pipes_;
    // After the pipes: destroyed, and so joined, before them.
    std::vector<std::unique_ptr<StageThread>> threads_;
};

} // namespace

void run_chain(StageInput& in, const ChainTake& take, size_t count, const ChainStage& stage, size_t chunk_size) {
    assert(count > 0);
    Chain chain(in, count, chunk_size);
    chain.start(stage);
    chain.drain(take);
}
