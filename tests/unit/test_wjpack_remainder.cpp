// The remainder written early: a thread beside the decoding finds where the
// sections end and writes what follows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "sample_savegames.h"
#include "test_support.h"
#include "wjfixture.h"
#include "wjpack/remainder.h"

namespace {

// The thread finds where the sections end however the pieces fall, and
// gives what follows them only to a reader that found them end there, in a
// savegame that ends where the decoding did; a savegame cut inside them
// gives none, and nothing stays behind.
TEST(EarlyRemainder, IsWhatFollowsTheSections) {
    enum Case { WHOLE, CUT, LONGER_THAN_DECODED };
    for (const auto& [name, save] : samples::sample_savegames()) {
        const std::string bytes = wjfixture::build(save);
        const size_t sections_end = wjfixture::layout(save).remainder;
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{64} << 10}) {
            for (const Case c : {WHOLE, CUT, LONGER_THAN_DECODED}) {
                SCOPED_TRACE(std::string(name) + ", pieces of " + std::to_string(piece) + ", case " +
                             std::to_string(c));
                const std::string input = c == CUT ? bytes.substr(0, sections_end - 1) : bytes;
                TempDir dir;
                RemainderTee tee(dir.path().c_str());
                for (size_t at = 0; at < input.size(); at += piece) {
                    tee.offer({input.data() + at, std::min(piece, input.size() - at)});
                    tee.passed();
                }
                tee.finish();
                if (c == CUT) {
                    EXPECT_FALSE(std::filesystem::exists(dir / "remaining.data.part"));
                    EXPECT_FALSE(tee.try_adopt(sections_end - 1, input.size()));
                    continue;
                }
                std::optional<OutputFile> remaining =
                    tee.try_adopt(sections_end, input.size() + (c == LONGER_THAN_DECODED ? 1 : 0));
                if (c == LONGER_THAN_DECODED) {
                    EXPECT_FALSE(remaining);
                    EXPECT_FALSE(std::filesystem::exists(dir / "remaining.data.part"));
                    continue;
                }
                ASSERT_TRUE(remaining);
                remaining->commit();
                EXPECT_EQ(read_file(dir / "remaining.data"), save.remainder);
            }
        }
    }
}

} // namespace
