#include "pipeline.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace {

// A thread the system will not give is an exhausted resource, reported as
// memory is.
std::thread start_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        throw std::bad_alloc();
    }
}

} // namespace

// ---- ChunkPipe ----------------------------------------------------------------

ChunkPipe::ChunkPipe(size_t chunk_size, size_t chunk_count)
    : chunk_size_(chunk_size), chunk_count_(chunk_count), filled_(chunk_count), empty_(chunk_count) {
    assert(chunk_count >= 1);
}

// A chunk given back by the reader, or a new one while fewer than the
// pipe's count exist; otherwise waits for one. Nothing once the reader is gone.
std::optional<ChunkPipe::Chunk> ChunkPipe::empty_chunk() {
    std::optional<Chunk> chunk = empty_.try_pop();
    if (!chunk && made_ < chunk_count_) {
        ++made_;
        return Chunk{std::unique_ptr<char[]>(new char[chunk_size_]), 0};
    }
    return chunk ? std::move(chunk) : empty_.pop();
}

ByteView ChunkPipe::next() {
    if (reading_.bytes) {
        reading_.size = 0;
        empty_.push(std::move(reading_));
        reading_ = Chunk{};
    }
    std::optional<Chunk> chunk = filled_.pop();
    if (!chunk) {
        return {};
    }
    reading_ = std::move(*chunk);
    assert(reading_.size > 0);
    return {reading_.bytes.get(), reading_.size};
}

void ChunkPipe::abandon() {
    // Both queues: the writer may wait for room in the one or for a chunk
    // from the other.
    filled_.close();
    empty_.close();
}

void ChunkPipe::send_current() {
    if (writing_.size == 0 || unheard_) {
        writing_.size = 0;
        return;
    }
    Chunk full = std::move(writing_);
    writing_ = Chunk{};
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
        std::optional<Chunk> chunk = unheard_ ? std::nullopt : empty_chunk();
        if (chunk) {
            writing_ = std::move(*chunk);
        } else {
            // Nobody reads any more: write on into a chunk of our own.
            unheard_ = true;
            writing_ = Chunk{std::unique_ptr<char[]>(new char[chunk_size_]), 0};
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

JobPool::JobPool(size_t threads) : jobs_(2 * std::max<size_t>(threads, 1)) {
    try {
        for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
            workers_.push_back(start_thread([this] {
                while (std::optional<std::function<void()>> job = jobs_.pop()) {
                    (*job)();
                }
            }));
        }
    } catch (...) {
        stop();
        throw;
    }
}

JobPool::~JobPool() {
    stop();
}

void JobPool::stop() {
    jobs_.close();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

void JobPool::submit(std::function<void()> job) {
    const bool queued = jobs_.push(std::move(job));
    assert(queued);
    (void)queued;
}

size_t pipeline_worker_count() {
    // More threads than this add memory for their work in flight, and the
    // stages around them keep a core or two busy as well.
    constexpr size_t kMostWorkers = 4;
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostWorkers);
}
