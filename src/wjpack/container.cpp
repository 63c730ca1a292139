// The container stage: savegames recognised by their first bytes, and the two
// nested LZ4 frames decoded and encoded as the files go by.
#include "wjpack/container.h"

#include <cstdio>

#include "lz4helper/lz4helper_prefix.h"
#include "support/memfunc.h"
#include "support/misc.h"
#include "support/progress.h"
#include "wjsavegame/wjsavegame.h"

namespace {

constexpr char MSG_UNKNOWN_TYPE[] = "Can't determine type of file %s\n";
constexpr char MSG_READING[] = "Reading in %zu Bytes\n";
constexpr char MSG_READING_TO_COMPRESS[] = "Reading in %zu Bytes for compressing\n";
constexpr char MSG_READ_FAILED[] = "Reading failed\n";
constexpr char MSG_WRITE_FAILED[] = "Writing file %s, %s";
constexpr char MSG_WRITE_COMPRESSED_FAILED[] = "Writing compressed file %s, %s";
constexpr const char* MSG_STAGES[] = {"Compressing Stage 1:\n", "Compressing Stage 2:\n"};
constexpr char MSG_STAGE_OK[] = "OK\n";
static_assert(std::size(MSG_STAGES) == kNestedFrames, "a stage heading for each frame");

// A stream that ended before the length it was measured at.
[[noreturn]] void end_for_read_failure() {
    print_err(0, MSG_READ_FAILED);
    wjexit(-1);
}

// Each pass's console lines (lines), over length bytes of input, in the
// order of two whole passes: the first one's failure ends the run before
// anything of the second is said.
template <typename Trace, typename Lines>
void say_passes(size_t length, const std::vector<Trace>& passes, Lines lines) {
    size_t passInput = length;
    for (size_t i = 0; i < passes.size(); ++i) {
        lines(i, passInput, passes[i]);
        if (const char* failure = lz4helper_failure(passes[i])) {
            lz4helper_end(failure);
        }
        passInput = passes[i].produced;
    }
}

// An encoding pass's lines: its stage's heading, the pass's own, and "OK".
void say_encoding(size_t stage, size_t input, const EncodeTrace& pass) {
    print(0, "%s", MSG_STAGES[stage]);
    lz4helper_print_encoding(input, pass);
    if (lz4helper_failure(pass) == nullptr) {
        print(1, MSG_STAGE_OK);
    }
}

} // namespace

SavegameForm container_form(FileStream* fd) {
    unsigned char bytes[4];
    if (!file_try_seek(fd, 0, SEEK_SET) || std::fread(bytes, 1, sizeof bytes, fd->handle()) != sizeof bytes) {
        return SavegameForm::NONE;
    }
    const uint32_t magic = load_le<uint32_t>(bytes);
    if (lz4helper_begins_frames(magic)) {
        return SavegameForm::COMPRESSED;
    }
    return magic == WJ_MAGIC_SAVEGAME ? SavegameForm::UNCOMPRESSED : SavegameForm::NONE;
}

bool container_try_length(FileStream* fd, uint64_t* length) {
    return file_try_seek(fd, 0, SEEK_END) && file_try_tell(fd, length) && file_try_seek(fd, 0, SEEK_SET);
}

size_t container_length(FileStream* fd) {
    uint64_t length = 0;
    if (!container_try_length(fd, &length)) {
        end_for_read_failure();
    }
    return static_cast<size_t>(length);
}

uint64_t container_stated_size(FileStream* fd) {
    FilePieces in(fd, container_length(fd));
    DecodedFrames frames(in, kNestedFrames);
    const uint64_t stated = frames.read_stated_sizes().back();
    file_seek(fd, 0);
    return stated;
}

uint32_t wjsavegame_getMagic(FileStream* fd, const char* filename) {
    const SavegameForm form = container_form(fd);
    if (form == SavegameForm::NONE) {
        print_err(0, MSG_UNKNOWN_TYPE, filename);
        wjexit(-1);
    }
    file_seek(fd, 0);
    return form == SavegameForm::COMPRESSED ? WJ_MAGIC_LZ4 : WJ_MAGIC_SAVEGAME;
}

OutputFile wjsavegame_decompress(FileStream* fd, const char* filename, DecodedTap* tap, SpareRoom* spare) {
    HeldOutput output(filename, spare);
    // The file takes the savegame until a write fails; that is said only
    // once the frames have been checked, as a run that decoded them whole
    // before writing would have met it.
    const auto take = [&](ByteView piece) {
        if (!output.takes()) {
            return false;
        }
        if (tap != nullptr) {
            tap->offer(piece);
        }
        const bool written = output.write(piece.data, piece.size);
        if (tap != nullptr) {
            tap->passed();
        }
        return written;
    };
    const size_t length = container_length(fd);
    print(0, MSG_READING, length);
    FilePieces in(fd, length);
    std::vector<DecodeTrace> passes(kNestedFrames);
    {
        const ProgressPhase progress(length);
        lz4helper_decode_nested(in, take, passes);
    }
    if (in.failed()) {
        end_for_read_failure();
    }
    // A file that grew meanwhile has bytes the frames never saw.
    file_check_size(fd, length);
    say_passes(length, passes,
               [](size_t, size_t input, const DecodeTrace& pass) { lz4helper_print_decoding(input, pass); });
    return output.complete(MSG_WRITE_FAILED);
}

SavegameCompression::SavegameCompression(const char* filename) : output_(filename), passes_(kNestedFrames) {
    output_.check_opened(MSG_WRITE_COMPRESSED_FAILED);
}

void SavegameCompression::encode(const std::function<void(StageOutput& content)>& write) {
    FedEncoding encoding([this](ByteView piece) { return output_.write(piece.data, piece.size); },
                                    passes_);
    write(encoding.input());
    encoding.finish();
}

void SavegameCompression::say_reading(size_t length) {
    print(0, MSG_READING_TO_COMPRESS, length);
}

OutputFile SavegameCompression::finish() {
    say_passes(content_size(), passes_, say_encoding);
    return output_.complete(MSG_WRITE_COMPRESSED_FAILED);
}

OutputFile wjsavegame_compress(FileStream* fd, const char* filename) {
    SavegameCompression compression(filename);
    const size_t length = container_length(fd);
    SavegameCompression::say_reading(length);
    bool read_whole = true;
    {
        const ProgressPhase progress(length);
        compression.encode([&](StageOutput& content) {
            FilePieces in(fd, length);
            for (ByteView piece = in.next(); piece.size > 0; piece = in.next()) {
                stage_write_all(content, piece.data, piece.size);
            }
            read_whole = !in.failed();
        });
    }
    if (!read_whole) {
        end_for_read_failure();
    }
    file_check_size(fd, length);
    return compression.finish();
}
