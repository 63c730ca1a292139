// Byte streams in pieces.
#include "support/bytestream.h"

#include <algorithm>
#include <cstring>

void stage_write_all(StageOutput& out, const char* bytes, size_t size) {
    while (size > 0) {
        // Asking for just 1 byte uses up a partly filled chunk first; room is never empty, so each
        // pass advances.
        const ByteSpan room = out.room(1);
        const size_t n = std::min(room.size, size);
        std::memcpy(room.data, bytes, n);
        out.commit(n);
        bytes += n;
        size -= n;
    }
}
