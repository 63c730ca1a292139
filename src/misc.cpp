#include "misc.h"

#include <cstdarg>
#include <cstdio>

#include "platform.h"
#include "progress.h"

namespace {

// The same text and status as the heap routines' exhaustion report, so that
// running out of memory reads the same wherever it happens.
constexpr char MSG_OUT_OF_MEMORY[] = "Can't alloc more memory";
constexpr int OUT_OF_MEMORY_STATUS = 1;

// The prefix is right-aligned in a field two characters per level wide, so
// that a deeper message's prefix lines up with the text around it.
void print_prefixed(unsigned int indent_level, const char* prefix, const char* fmt, va_list args) {
    progress_erase();
    std::printf("%*s", static_cast<int>(2 * indent_level), prefix);
    std::vprintf(fmt, args);
}

// Asked once: the answer cannot change while the tool runs.
bool stdout_is_terminal() {
    static const bool terminal = platform_is_terminal(stdout);
    return terminal;
}

// Tab and line feed only move the cursor; every other control byte, and DEL,
// can start or take part in a terminal's command sequence.
bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
}

// The letter ls -b uses for a control byte, or 0 for the octal form.
char escape_letter(unsigned char c) {
    switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
    }
}

} // namespace

void print_savegame_bytes(const char* bytes, size_t len) {
    progress_erase();
    if (!stdout_is_terminal()) {
        std::fwrite(bytes, 1, len, stdout);
        return;
    }
    size_t plain = 0; // start of the bytes not yet written
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (!is_control(c)) {
            continue;
        }
        std::fwrite(bytes + plain, 1, i - plain, stdout);
        plain = i + 1;
        if (const char letter = escape_letter(c)) {
            std::printf("\\%c", letter);
        } else {
            std::printf("\\%03o", static_cast<unsigned int>(c));
        }
    }
    std::fwrite(bytes + plain, 1, len - plain, stdout);
}

void console_init() {
    progress_start_of_run();
    platform_console_utf8();
}

void console_before_interrupted_end() {
    progress_erase();
    platform_flush_if_free(stdout);
}

void print(unsigned int indent_level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    print_prefixed(indent_level, "", fmt, args);
    va_end(args);
}

void print_err(unsigned int indent_level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    print_prefixed(indent_level, "ERROR: ", fmt, args);
    va_end(args);
}

void print_warn(unsigned int indent_level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    print_prefixed(indent_level, "WARN: ", fmt, args);
    va_end(args);
}

std::string format_text(const char* fmt, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int len = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len <= 0) {
        return std::string();
    }
    std::string text(static_cast<size_t>(len) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(len));
    return text;
}

void wjexit(int status) {
    throw WJExit{status};
}

int report_out_of_memory() {
    // A constant text: printing it allocates nothing.
    std::fputs(MSG_OUT_OF_MEMORY, stdout);
    return OUT_OF_MEMORY_STATUS;
}

void wjexit_out_of_memory() {
    wjexit(report_out_of_memory());
}
