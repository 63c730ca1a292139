// The console: every line the tool shows goes through here, on standard
// output, and so does the status line of a long step on standard error; and
// the single way the process ends.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// The tool's printf is the GNU one everywhere (on Windows too, where it
// knows %zu), and the format checks say so.
#if defined(__MINGW32__)
#define WJ_PRINTF(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#elif defined(__GNUC__)
#define WJ_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define WJ_PRINTF(fmt_index, first_arg)
#endif

// Makes the process and its console ready, first thing: the standard
// streams are all there (see platform_start_process), file names in any
// script come as UTF-8, and the console shows them so.
void console_init();
// Prints prompt and waits until the user presses Enter, or standard input
// ends: for a console that closes with the tool, which would take what was
// printed with it.
void console_wait_for_enter(const char* prompt);

// Whether what was printed so far reached standard output. Console text is
// never lost in silence: a console whose reader has gone (a pipe that head
// or less closed) ends the run as an interruption does, its own work undone
// or, once in place, kept whole, and by SIGPIPE; any other failure (a full
// disk, /dev/full) ends it the same way with status -1 and one line on
// standard error. The print routines check after each message; the rest
// of the run's output is checked at the next one, and at console_end.
void console_check();
// The run's last word on the console: everything printed goes out, and the
// exit status the run ends with, which console text that did not reach
// standard output turns from 0 into -1 (see console_check).
int console_end(int status);

// What is left to do for the console when an interruption ends the run:
// what was printed reaches standard output. Called from the thread that
// deals with the interruption (see interrupt_watch).
void console_before_interrupted_end();

// The status line of a long step (progress.h) on standard error, where that
// is a terminal: drawn over itself, and taken off the screen before anything
// is printed on standard output, so that standard output stays exactly
// what it would be without it. From any thread.
void console_show_status(const std::string& line);
void console_erase_status();

// Writes 2 * indent_level spaces, then the formatted message, to standard output.
void print(unsigned int indent_level, const char* fmt, ...) WJ_PRINTF(2, 3);
void vprint(unsigned int indent_level, const char* fmt, va_list args) WJ_PRINTF(2, 0);
// "ERROR: " right-aligned in a field of 2 * indent_level characters, then the message.
void print_err(unsigned int indent_level, const char* fmt, ...) WJ_PRINTF(2, 3);
// "WARN: " right-aligned in a field of 2 * indent_level characters, then the message.
void print_warn(unsigned int indent_level, const char* fmt, ...) WJ_PRINTF(2, 3);
// The same for an error whose text comes from the user's files, the command
// line or the savegame: shown as print_savegame_bytes shows bytes.
void print_err_text(unsigned int indent_level, const std::string& text);
// The same for a warning whose text comes from the user's files or the
// savegame (names, keys, texts): shown as print_savegame_bytes shows bytes.
void print_warn_text(unsigned int indent_level, const std::string& text);

// The warnings of one run, kept so that they can be said again at its end,
// where they do not scroll away. While a WarningLog lives, every warning
// printed (print_warn, print_warn_text) is kept in it; one at a time.
class WarningLog {
public:
    WarningLog();
    ~WarningLog();
    WarningLog(const WarningLog&) = delete;
    WarningLog& operator=(const WarningLog&) = delete;

    // Prints every warning kept, under a line that counts them; nothing
    // when there were none.
    void repeat() const;
    void add(std::string line);

private:
    std::string lines_; // each ends in a line feed
    size_t count_ = 0;
};

// While one lives, the text of each print on standard output waits until
// the next print, and the last one until it goes: for the end of a run,
// whose last line must not appear before its outputs are in place for good,
// while every message still comes in its order. What waits when an
// interruption ends the run was never printed. One at a time.
class LastLineHeld {
public:
    LastLineHeld();
    ~LastLineHeld();
    LastLineHeld(const LastLineHeld&) = delete;
    LastLineHeld& operator=(const LastLineHeld&) = delete;

private:
    std::string text_;
};

// Writes len bytes taken from a savegame (its strings, or section files that
// hold them) to standard output. On a terminal the control bytes among them,
// those below 0x20 but tab and line feed, and 0x7F, are shown escaped as
// ls -b shows them (\r, \033, \177), so that a string in a savegame cannot
// retitle the window, clear the screen or write the clipboard; redirected
// output gets the bytes unchanged.
void print_savegame_bytes(const char* bytes, size_t len);
// The same for a name that stands on a line of its own: on a terminal its
// line feeds are escaped too (\n), so that a savegame's name cannot pass
// for a line of the tool's.
void print_savegame_name(const char* bytes, size_t len);
// A whole line that ends in bytes taken from a savegame: 2 * indent_level
// spaces, the head_len bytes of head as they stand, the bytes as
// print_savegame_bytes shows them, and a line feed.
void print_savegame_line(unsigned int indent_level, const char* head, size_t head_len, const char* bytes,
                         size_t len);

// The formatted text, of any length.
std::string format_text(const char* fmt, va_list args);
std::string formatted_text(const char* fmt, ...) WJ_PRINTF(1, 2);

// Thrown by wjexit() and caught only by main (and by test or fuzzing harnesses),
// which turn it into the process exit status. Nothing else may catch it.
struct WJExit {
    int status;
};

// Ends the process with the given exit status: every fatal path goes through here.
[[noreturn]] void wjexit(int status);

// Ends the process as heap exhaustion does ("Can't alloc more memory", status
// 1), for memory that runs out outside the heap routines.
[[noreturn]] void wjexit_out_of_memory();
// Prints the heap exhaustion message and gives its exit status, for main,
// where std::bad_alloc from the standard library lands.
int report_out_of_memory();
