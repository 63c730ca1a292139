// The container stage: savegames recognised by their first bytes, and the two
// nested LZ4 frames decoded and encoded as the files go by.
#include "wjpack/container.h"

#include <atomic>
#include <cinttypes>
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

// What keeps a savegame from being read through, in words.
constexpr char MSG_NOT_OPENED[] = "it cannot be opened, %s";
constexpr char MSG_NOT_A_SAVEGAME[] = "it is no savegame: it begins with neither a compressed nor an uncompressed one's "
                                      "bytes";
constexpr char MSG_NO_SAVEGAME_INSIDE[] = "its LZ4 frames hold no savegame";
constexpr char MSG_FRAMES_DAMAGED[] = "its LZ4 frames are damaged (%s)";
constexpr char MSG_UNREADABLE[] = "it could not be read to its end";
constexpr char MSG_VERSION[] = "it is a savegame of version %" PRId32
                               ", and the only version this tool reads is %" PRId32;
constexpr char MSG_ENDS_INSIDE[] = "it ends inside its %s, at byte %" PRIu64;

// Pieces of the content decoded ahead of the reader, beside the one it reads.
constexpr size_t kPiecesAhead = 3;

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
    FedEncoding encoding(into_file(), passes_);
    write(encoding.input());
    encoding.finish();
}

void SavegameCompression::encode(StageInput& content, JobPool& pool) {
    lz4helper_encode_nested(content, into_file(), passes_, &pool, kChainBeside);
}

ChainTake SavegameCompression::into_file() {
    return [this](ByteView piece) { return output_.write(piece.data, piece.size); };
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

// ---- a savegame read through, writing nothing --------------------------------

// Both frames decoded on the chain's threads, their pieces handed to the
// reader in order through a short queue; the reader holds one at a time.
class SavegameContent::Ahead final : public StageInput {
public:
    Ahead(StageInput& file, JobPool& pool)
        : file_(file), passes_(kNestedFrames), decoder_([this, &pool] {
              // However the chain ends, the reader hears of its end.
              struct Closes {
                  BoundedQueue<ChainPiece>& queue;
                  ~Closes() { queue.close(); }
              } closes{pieces_};
              lz4helper_decode_nested(
                  file_, [this](ChainPiece piece) { return pieces_.push(std::move(piece)); }, passes_, &pool,
                  kChainBeside);
          }) {}
    ~Ahead() override { abandon(); }

    ByteView next() override {
        reading_ = ChainPiece();
        std::optional<ChainPiece> piece = pieces_.pop();
        if (!piece) {
            return {};
        }
        reading_ = std::move(*piece);
        return reading_.view();
    }
    // The passes stop at the file's next piece instead of decoding the rest for nothing.
    void abandon() override {
        file_.stop();
        pieces_.close();
    }

    // Once the content has ended: the passes' first failure, or null. What
    // ended the chain otherwise (memory, a thread) is thrown again.
    const char* failure() {
        if (!joined_) {
            abandon();
            joined_ = true;
            decoder_.join();
        }
        for (const DecodeTrace& pass : passes_) {
            if (const char* failure = lz4helper_failure(pass)) {
                return failure;
            }
        }
        return nullptr;
    }

private:
    // The file as the first pass reads it: at its end once the reader is gone.
    class FileInput final : public StageInput {
    public:
        explicit FileInput(StageInput& in) : in_(in) {}
        ByteView next() override { return stopped_.load() ? ByteView{} : in_.next(); }
        void stop() { stopped_.store(true); }

    private:
        StageInput& in_;
        std::atomic<bool> stopped_{false};
    };

    FileInput file_;
    std::vector<DecodeTrace> passes_;
    BoundedQueue<ChainPiece> pieces_{kPiecesAhead};
    ChainPiece reading_;
    bool joined_ = false;
    StageThread decoder_; // last: started once the rest is there, joined before it goes
};

SavegameContent::SavegameContent() = default;
SavegameContent::~SavegameContent() = default;

std::string SavegameContent::open(const std::string& name, JobPool* ahead) {
    std::string why;
    FILE* fd = file_try_open_read(name.c_str(), why);
    if (fd == nullptr) {
        return formatted_text(MSG_NOT_OPENED, why.c_str());
    }
    file_.emplace(fd, name);
    const SavegameForm form = container_form(&*file_);
    if (form == SavegameForm::NONE) {
        return MSG_NOT_A_SAVEGAME;
    }
    compressed_ = form == SavegameForm::COMPRESSED;
    uint64_t end = 0;
    if (!container_try_length(&*file_, &end)) {
        return MSG_UNREADABLE;
    }
    size_ = end;
    pieces_.emplace(&*file_, static_cast<size_t>(end));
    if (compressed_ && ahead != nullptr) {
        ahead_ = std::make_unique<Ahead>(*pieces_, *ahead);
    } else if (compressed_) {
        decoded_.emplace(*pieces_, kNestedFrames);
    }
    return std::string();
}

uint64_t SavegameContent::stated_size() const {
    return decoded_ ? decoded_->stated_sizes().back() : compressed_ ? 0 : size_;
}

std::optional<DecodedFrames::Checksums> SavegameContent::checksums() const {
    if (!decoded_) {
        return std::nullopt;
    }
    return decoded_->checksums();
}

StageInput& SavegameContent::content() {
    if (ahead_) {
        return *ahead_;
    }
    return decoded_ ? static_cast<StageInput&>(*decoded_) : *pieces_;
}

std::string SavegameContent::failure() {
    const char* frames = ahead_ ? ahead_->failure() : decoded_ ? decoded_->failure() : nullptr;
    if (pieces_->failed()) {
        return MSG_UNREADABLE;
    }
    if (frames != nullptr) {
        return formatted_text(MSG_FRAMES_DAMAGED, frames);
    }
    return std::string();
}

std::string savegame_unreadable(bool signature, int32_t version) {
    if (!signature) {
        return MSG_NO_SAVEGAME_INSIDE;
    }
    if (version != WJ_SAVEGAME_VERSION) {
        return formatted_text(MSG_VERSION, version, WJ_SAVEGAME_VERSION);
    }
    return std::string();
}

std::string savegame_ends_inside(const char* words, uint64_t at) {
    return formatted_text(MSG_ENDS_INSIDE, words, at);
}

std::string savegame_problem(SavegameContent& savegame, const SavegameWalk& walk) {
    std::string problem = savegame.failure();
    if (!problem.empty()) {
        return problem;
    }
    // Too short to say what it is: it ends inside its header.
    if (walk.section != nullptr && walk.size < 8) {
        return savegame_ends_inside(walk.section, walk.size);
    }
    problem = savegame_unreadable(walk.signature, walk.version);
    if (!problem.empty()) {
        return problem;
    }
    return walk.section != nullptr ? savegame_ends_inside(walk.section, walk.size) : std::string();
}
