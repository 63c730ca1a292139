#include "misc.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The same text and status as the heap routines' exhaustion report, so that
// running out of memory reads the same wherever it happens.
constexpr char MSG_OUT_OF_MEMORY[] = "Can't alloc more memory";
constexpr int OUT_OF_MEMORY_STATUS = 1;

// The prefix is right-aligned in a field two characters per level wide, so
// that a deeper message's prefix lines up with the text around it.
void print_prefixed(unsigned int indent_level, const char* prefix, const char* fmt, va_list args) {
    std::printf("%*s", static_cast<int>(2 * indent_level), prefix);
    std::vprintf(fmt, args);
}

} // namespace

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
