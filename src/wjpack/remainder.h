// remaining.data written while a compressed savegame is decoded, beside
// uncompressed.data, instead of copied out of it afterwards: each decoded
// piece passes a thread that walks the sections by their lengths alone to
// where they end, and writes what follows into remaining.data's temporary,
// opened without a word. The reader adopts that file when the sections end
// where the walk found them end; otherwise, and after any failure of the
// thread's own, the file goes and the remainder is copied as it always was,
// so that nothing of this shows. Where another output runs out of room, the
// file goes too, and that output tries again as it would have fared alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "support/bytestream.h"
#include "support/outputs.h"
#include "wjpack/container.h"
#include "wjsavegame/wjsavegame.h"

class RemainderTee final : public DecodedTap, public EarlyRemainder {
public:
    explicit RemainderTee(const char* outputdir);
    ~RemainderTee();
    RemainderTee(const RemainderTee&) = delete;
    RemainderTee& operator=(const RemainderTee&) = delete;

    // Hands the next piece of the decoded savegame over, to be written at
    // the same time as its caller writes it; the piece stays where it is
    // until passed() returns, which waits until the thread is done with it.
    void offer(ByteView piece) override;
    void passed() override;
    // The decoded savegame is complete: the thread is done. A remainder it
    // could not write whole goes at once, with the room it took.
    void finish();

    bool give_back() override;
    std::optional<OutputFile> try_adopt(uint64_t start, uint64_t end) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};
