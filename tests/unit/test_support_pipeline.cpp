// The pipes between the stages of a pipeline: bytes arrive whole and in
// order, and a reader that stops early never leaves the writer waiting.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frames.h"
#include "pipeline.h"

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
