// The tests' log of the platform layer's calls.
#include "support/platform_log.h"

#include <mutex>
#include <vector>

namespace {

#ifdef _WIN32
// The colon counts too, so C:a.txt is logged as a.txt.
constexpr char kSeparators[] = "\\/:";
#else
constexpr char kSeparators[] = "/";
#endif

std::mutex g_log_lock;
// Borrowed from the test, which must keep the vector alive until it sets another log or null;
// g_log_lock guards both.
std::vector<std::string>* g_log = nullptr;

} // namespace

void platform_trace_for_test(std::vector<std::string>* log) {
    const std::lock_guard<std::mutex> guard(g_log_lock);
    g_log = log;
}

bool platform_logging() {
    const std::lock_guard<std::mutex> guard(g_log_lock);
    return g_log != nullptr;
}

std::string platform_log_name(const std::string& path) {
    const size_t end = path.find_last_not_of(kSeparators);
    const std::string trimmed = end == std::string::npos ? path : path.substr(0, end + 1);
    // For out/save/ this gives save; without a separator, npos + 1 wraps to 0 and keeps the whole
    // name, and separators alone give an empty one.
    return trimmed.substr(trimmed.find_last_of(kSeparators) + 1);
}

void platform_log_line(const std::string& line) {
    const std::lock_guard<std::mutex> guard(g_log_lock);
    // Tested again under the lock, since the log can be taken away after platform_logging has
    // answered.
    if (g_log != nullptr) {
        g_log->push_back(line);
    }
}

void platform_log(const char* call, const char* path, const char* other) {
    if (platform_logging()) {
        platform_log_line(std::string(call) + " " + platform_log_name(path) +
                          (other != nullptr ? " " + platform_log_name(other) : ""));
    }
}
