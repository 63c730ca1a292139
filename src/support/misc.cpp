// The console: the print routines with their indentation and prefixes,
// savegame bytes shown safely on a terminal, the warnings kept for the end
// of the run, the status line, a console that fails, and the one way the
// process ends.
#include "support/misc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/interrupt.h"
#include "support/platform.h"

namespace {

// The same text and status as the heap routines' exhaustion report, so that
// running out of memory reads the same wherever it happens.
constexpr char MSG_OUT_OF_MEMORY[] = "Can't alloc more memory";
constexpr int OUT_OF_MEMORY_STATUS = 1;

constexpr char WARN_PREFIX[] = "WARN: ";
constexpr char MSG_WARNINGS_REPEATED[] = "\n%zu warning%s, repeated from above:\n";

// What a console that failed leaves on standard error: before the run's
// outputs were in place, and after.
constexpr char MSG_CONSOLE_FAILED[] =
    "wjpack: writing to standard output failed, %s: the run was stopped and nothing it made was kept\n";
constexpr char MSG_CONSOLE_FAILED_AT_END[] =
    "wjpack: writing to standard output failed, %s: some of the run's messages were lost\n";

// The run's log, while one is kept.
WarningLog* g_warnings = nullptr;
// The text of the last print, while a LastLineHeld keeps it back.
std::string* g_held = nullptr;

// Writes what a print put on standard output: straight there, or into the
// text held back.
void out(const char* bytes, size_t len) {
    if (g_held != nullptr) {
        g_held->append(bytes, len);
    } else {
        std::fwrite(bytes, 1, len, stdout);
    }
}

void out_formatted(const char* fmt, va_list args) WJ_PRINTF(1, 0);
void out_formatted(const char* fmt, va_list args) {
    if (g_held != nullptr) {
        *g_held += format_text(fmt, args);
    } else {
        std::vprintf(fmt, args);
    }
}

// Before a print: the text held back from the one before goes out first.
void let_out_held() {
    if (g_held != nullptr && !g_held->empty()) {
        std::fwrite(g_held->data(), 1, g_held->size(), stdout);
        g_held->clear();
    }
}

// The status line as the terminal shows it.
struct StatusLine {
    std::mutex lock;
    std::atomic<bool> shown{false};
    size_t width = 0; // columns the line took when last drawn
};

StatusLine& status_line() {
    static StatusLine line;
    return line;
}

// The error of a console that failed: ferror says that a write failed, and
// errno why, as long as the failed write was the last thing to set it; a
// write that fails once fails again at each later flush, for the same reason.
int console_error() {
    return platform_console_error(errno != 0 ? errno : EIO);
}

// Ends the run for a console that failed with err. The run's own work is
// undone as an interruption undoes it, not unwound: a failure of the
// console is not the savegame's, wherever it comes.
[[noreturn]] void console_failed(int err, bool at_end) {
    interrupt_undo_run();
    if (err == EPIPE) {
        platform_end_by_broken_pipe();
    }
    std::fprintf(stderr, at_end ? MSG_CONSOLE_FAILED_AT_END : MSG_CONSOLE_FAILED, std::strerror(err));
    std::fflush(stderr);
    std::_Exit(-1);
}

// The prefix right-aligned in a field two characters per level wide, as
// "%*s" puts it, so that a deeper message's prefix lines up with the text
// around it. Written as it stands: a dump of millions of lines spent most of
// its time formatting the spaces of each.
void put_prefix(unsigned int indent_level, const char* prefix) {
    static const char kSpaces[] = "                                ";
    const size_t len = std::strlen(prefix);
    for (size_t pad = 2 * size_t{indent_level} > len ? 2 * size_t{indent_level} - len : 0; pad > 0;) {
        const size_t n = std::min(pad, sizeof kSpaces - 1);
        out(kSpaces, n);
        pad -= n;
    }
    out(prefix, len);
}

void print_prefixed(unsigned int indent_level, const char* prefix, const char* fmt, va_list args) {
    // Once an interruption has begun to undo the run, nothing more is said:
    // a failure that the undoing itself caused would only confuse.
    const InterruptHold hold;
    console_erase_status();
    let_out_held();
    put_prefix(indent_level, prefix);
    out_formatted(fmt, args);
    console_check();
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
    case '\n': return 'n';
    default: return 0;
    }
}


// The bytes as print_savegame_bytes shows them on this standard output;
// with one_line, their line feeds escaped too.
std::string shown_bytes(const char* bytes, size_t len, bool one_line = false) {
    if (!stdout_is_terminal()) {
        return std::string(bytes, len);
    }
    std::string shown;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (!is_control(c) && !(one_line && c == '\n')) {
            shown += static_cast<char>(c);
        } else if (const char letter = escape_letter(c)) {
            shown += '\\';
            shown += letter;
        } else {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned int>(c));
            shown += octal;
        }
    }
    return shown;
}

void write_shown(const std::string& shown) {
    console_erase_status();
    let_out_held();
    out(shown.data(), shown.size());
    console_check();
}

// A warning's whole line, printed and kept.
void warn_line(unsigned int indent_level, const std::string& text) {
    const InterruptHold hold;
    console_erase_status();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%*s", static_cast<int>(2 * indent_level), WARN_PREFIX);
    const std::string line = prefix + text;
    let_out_held();
    out(line.data(), line.size());
    console_check();
    if (g_warnings != nullptr) {
        g_warnings->add(line);
    }
}

} // namespace

void print_savegame_bytes(const char* bytes, size_t len) {
    write_shown(shown_bytes(bytes, len));
}

void print_savegame_name(const char* bytes, size_t len) {
    write_shown(shown_bytes(bytes, len, true));
}

void print_savegame_line(unsigned int indent_level, const char* head, size_t head_len, const char* bytes,
                         size_t len) {
    const InterruptHold hold;
    console_erase_status();
    let_out_held();
    put_prefix(indent_level, "");
    out(head, head_len);
    if (stdout_is_terminal()) {
        const std::string shown = shown_bytes(bytes, len);
        out(shown.data(), shown.size());
    } else {
        out(bytes, len);
    }
    out("\n", 1);
    console_check();
}

void console_init() {
    platform_start_process();
    platform_console_utf8();
}

void console_wait_for_enter(const char* prompt) {
    print(0, "%s", prompt);
    std::fflush(stdout);
    for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
    }
}

void console_check() {
    if (std::ferror(stdout)) {
        console_failed(console_error(), false);
    }
}

int console_end(int status) {
    let_out_held();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        console_failed(console_error(), true);
    }
    return status;
}

void console_before_interrupted_end() {
    console_erase_status();
    platform_flush_if_free(stdout);
}

void console_show_status(const std::string& line) {
    StatusLine& status = status_line();
    const std::lock_guard<std::mutex> guard(status.lock);
    const size_t pad = status.width > line.size() ? status.width - line.size() : 0;
    std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
    status.width = std::max(status.width, line.size());
    status.shown = true;
}

void console_erase_status() {
    StatusLine& status = status_line();
    if (!status.shown.load()) {
        return;
    }
    const std::lock_guard<std::mutex> guard(status.lock);
    if (status.width > 0) {
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(status.width), "");
        status.width = 0;
    }
    status.shown = false;
}

void print(unsigned int indent_level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    print_prefixed(indent_level, "", fmt, args);
    va_end(args);
}

void vprint(unsigned int indent_level, const char* fmt, va_list args) {
    print_prefixed(indent_level, "", fmt, args);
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
    const std::string text = format_text(fmt, args);
    va_end(args);
    warn_line(indent_level, text);
}

void print_err_text(unsigned int indent_level, const std::string& text) {
    print_err(indent_level, "%s", "");
    print_savegame_bytes(text.data(), text.size());
}

void print_warn_text(unsigned int indent_level, const std::string& text) {
    warn_line(indent_level, shown_bytes(text.data(), text.size()));
}

WarningLog::WarningLog() {
    g_warnings = this;
}

WarningLog::~WarningLog() {
    if (g_warnings == this) {
        g_warnings = nullptr;
    }
}

void WarningLog::add(std::string line) {
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    lines_ += line;
    ++count_;
}

void WarningLog::repeat() const {
    if (count_ == 0) {
        return;
    }
    console_erase_status();
    let_out_held();
    std::printf(MSG_WARNINGS_REPEATED, count_, count_ == 1 ? "" : "s");
    std::fwrite(lines_.data(), 1, lines_.size(), stdout);
}

LastLineHeld::LastLineHeld() {
    if (g_held == nullptr) {
        g_held = &text_;
    }
}

LastLineHeld::~LastLineHeld() {
    if (g_held == &text_) {
        const InterruptHold hold;
        console_erase_status();
        g_held = nullptr;
        out(text_.data(), text_.size());
    }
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

std::string formatted_text(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = format_text(fmt, args);
    va_end(args);
    return text;
}

void wjexit(int status) {
    throw WJExit{status};
}

int report_out_of_memory() {
    // A constant text: printing it allocates nothing.
    let_out_held();
    std::fputs(MSG_OUT_OF_MEMORY, stdout);
    return OUT_OF_MEMORY_STATUS;
}

void wjexit_out_of_memory() {
    wjexit(report_out_of_memory());
}
