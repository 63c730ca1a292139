// The pipes between the stages of a pipeline: bytes arrive whole and in
// order, and a reader that stops early never leaves the writer waiting.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frames.h"
#include "lz4helper/pipeline.h"

namespace {

// Writes text through the pipe from a thread of its own, asking for rooms of
// changing sizes; returns how many bytes the writer put in.
void write_through(ChunkPipe& pipe, const std::string& text, std::atomic<size_t>& written) {
    size_t pos = 0;
    for (size_t step = 0; pos < text.size(); ++step) {
        const ByteSpan room = pipe.room(1 + step * 7919 % 5000);
        const size_t n = std::min({room.size, text.size() - pos, 1 + step * 104729 % 3000});
        std::copy_n(text.data() + pos, n, room.data);
        pipe.commit(n);
        pos += n;
        written = pos;
    }
    pipe.finish();
}

// The text is 3000 chunks long for the small chunks, which the pipe's three
// are reused for again and again, and 300000 bytes for the large ones: each
// chunk costs the two threads a hand-over, and under wine a slow one.
TEST(Pipeline, ChunksArriveWholeAndInOrder) {
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        const std::string text = frames::noise(std::clamp<size_t>(chunk * 3000, 3000, 300000));
        ChunkPipe pipe(chunk, 3);
        std::atomic<size_t> written{0};
        std::thread writer(write_through, std::ref(pipe), std::cref(text), std::ref(written));
        std::string got;
        for (ByteView piece = pipe.next(); piece.size > 0; piece = pipe.next()) {
            got.append(piece.data, piece.size);
        }
        writer.join();
        EXPECT_TRUE(got == text);
    }
}

TEST(Pipeline, AReaderThatStopsLetsTheWriterFinish) {
    const std::string text = frames::noise(1 << 20);
    ChunkPipe pipe(4096, 2);
    std::atomic<size_t> written{0};
    std::thread writer(write_through, std::ref(pipe), std::cref(text), std::ref(written));
    const ByteView first = pipe.next();
    ASSERT_GT(first.size, 0u);
    EXPECT_EQ(std::string(first.data, first.size), text.substr(0, first.size));
    pipe.abandon();
    writer.join(); // it would wait for room for ever if the pipe kept its chunks
    EXPECT_EQ(written.load(), text.size());
}

// The reader of a chain's output hands each piece to two writers of its
// own, as extraction may write two files from one stream: a piece goes back
// to the pipe when both have let it go, so the writer goes on with three
// chunks for the whole text, and a piece held past its pipe is only freed.
TEST(Pipeline, PiecesHeldByTheReaderGoBackWhenTheLastHolderDropsThem) {
    const std::string text = frames::noise(300000);
    auto pipe = std::make_unique<ChunkPipe>(4096, 3);
    std::atomic<size_t> written{0};
    std::thread writer(write_through, std::ref(*pipe), std::cref(text), std::ref(written));
    using Shared = std::shared_ptr<const ChainPiece>;
    BoundedQueue<Shared> to_first(2);
    BoundedQueue<Shared> to_second(2);
    const auto copy_out = [](BoundedQueue<Shared>& queue, std::string& into) {
        while (std::optional<Shared> piece = queue.pop()) {
            const ByteView bytes = **piece;
            into.append(bytes.data, bytes.size);
        }
    };
    std::string first;
    std::string second;
    std::thread first_writer(copy_out, std::ref(to_first), std::ref(first));
    std::thread second_writer(copy_out, std::ref(to_second), std::ref(second));
    while (std::optional<ChainPiece> piece = pipe->take()) {
        const Shared shared = std::make_shared<const ChainPiece>(std::move(*piece));
        to_first.push(shared);
        to_second.push(shared);
    }
    to_first.close();
    to_second.close();
    first_writer.join();
    second_writer.join();
    writer.join();
    EXPECT_TRUE(first == text);
    EXPECT_TRUE(second == text);

    auto short_pipe = std::make_unique<ChunkPipe>(4096, 1);
    std::memcpy(short_pipe->room(5).data, "kept!", 5);
    short_pipe->commit(5);
    short_pipe->finish();
    std::optional<ChainPiece> kept = short_pipe->take();
    ASSERT_TRUE(kept);
    short_pipe.reset();
    EXPECT_EQ(std::string(kept->view().data, kept->view().size), "kept!");
}

TEST(Pipeline, JobsRunOnThePoolAndStageFailuresReachTheCaller) {
    BoundedQueue<int> done(100);
    {
        JobPool pool(3);
        for (int i = 0; i < 100; ++i) {
            pool.submit([&done, i] { done.push(i); });
        }
    }
    done.close();
    int sum = 0;
    while (std::optional<int> i = done.pop()) {
        sum += *i;
    }
    EXPECT_EQ(sum, 4950);

    StageThread stage([] { throw std::runtime_error("stage failed"); });
    EXPECT_THROW(stage.join(), std::runtime_error);
}

} // namespace
