// What an interrupted run removes, and the removal itself.
#include "interrupt.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>

#include "misc.h"
#include "platform.h"

namespace {

// Outputs at once: a conversion's, extraction's six files, their swapped-out
// older versions, the output directory.
constexpr size_t kSlots = 64;

struct Slot {
    InterruptCleanup::Kind kind = InterruptCleanup::FILE_ENTRY;
    std::unique_ptr<char[]> path; // empty: the slot is free
};

// The one list, and the lock that the cleanup and everyone who changes the
// list take. The cleanup never lets go of it: whoever comes after waits
// until the process ends.
struct CleanupList {
    std::recursive_mutex lock;
    Slot slots[kSlots];
};

CleanupList& cleanup_list() {
    static CleanupList list;
    return list;
}

std::unique_ptr<char[]> copy_of(const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

// Files before directories: the newest entries first, and a directory is
// always older than what is in it.
void remove_everything(CleanupList& list) {
    for (size_t i = kSlots; i-- > 0;) {
        const Slot& slot = list.slots[i];
        if (!slot.path) {
            continue;
        }
        if (slot.kind == InterruptCleanup::FILE_ENTRY) {
            platform_remove_open(slot.path.get());
        }
    }
    for (size_t i = kSlots; i-- > 0;) {
        const Slot& slot = list.slots[i];
        if (slot.path && slot.kind == InterruptCleanup::DIRECTORY_ENTRY) {
            (void)platform_rmdir(slot.path.get());
        }
    }
}

void on_interrupt(int signal) {
    platform_interrupts_end_at_once();
    CleanupList& list = cleanup_list();
    list.lock.lock(); // held to the end
    remove_everything(list);
    console_before_interrupted_end();
    platform_end_by_interrupt(signal);
}

} // namespace

void interrupt_watch() {
    // Once for the process, however often the tool's entry point runs in it.
    static std::once_flag watching;
    std::call_once(watching, [] {
        (void)cleanup_list(); // made now, not by the thread that cleans up
        platform_watch_interrupts(on_interrupt);
    });
}

InterruptCleanup::InterruptCleanup(Kind kind, const std::string& path) {
    std::unique_ptr<char[]> copy = copy_of(path);
    CleanupList& list = cleanup_list();
    const std::lock_guard<std::recursive_mutex> guard(list.lock);
    for (size_t i = 0; i < kSlots; ++i) {
        if (!list.slots[i].path) {
            list.slots[i].kind = kind;
            list.slots[i].path = std::move(copy);
            slot_ = i;
            return;
        }
    }
    assert(!"the list of things to remove on an interruption is full");
}

InterruptCleanup::InterruptCleanup(InterruptCleanup&& other) noexcept : slot_(other.slot_) {
    other.slot_ = kNone;
}

InterruptCleanup& InterruptCleanup::operator=(InterruptCleanup&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        other.slot_ = kNone;
    }
    return *this;
}

InterruptCleanup::~InterruptCleanup() {
    release();
}

void InterruptCleanup::release() {
    if (slot_ == kNone) {
        return;
    }
    std::unique_ptr<char[]> path;
    {
        CleanupList& list = cleanup_list();
        const std::lock_guard<std::recursive_mutex> guard(list.lock);
        path = std::move(list.slots[slot_].path);
    }
    slot_ = kNone;
}

InterruptHold::InterruptHold() : lock_(cleanup_list().lock) {}
