// What an interrupted run undoes, and the undoing itself.
#include "support/interrupt.h"

#include <cassert>
#include <cstring>
#include <memory>

#include "support/platform.h"

namespace {

// Outputs at once: a conversion's, extraction's six files, their swapped-out
// older versions, the output directory.
constexpr size_t kSlots = 64;

enum class Undo { REMOVE_FILE, REMOVE_DIRECTORY, PUT_BACK };

struct Slot {
    Undo undo = Undo::REMOVE_FILE;
    std::unique_ptr<char[]> path;  // empty: the slot is free
    std::unique_ptr<char[]> older; // PUT_BACK: where the older file waits
};

// The one list, and the lock that the cleanup and everyone who changes the
// list take. The cleanup never lets go of it: whoever comes after waits
// until the process ends.
struct CleanupList {
    std::recursive_mutex lock;
    Slot slots[kSlots];
    void (*at_end)() = nullptr; // what the run asked to be done last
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
void undo_everything(CleanupList& list) {
    for (size_t i = kSlots; i-- > 0;) {
        const Slot& slot = list.slots[i];
        if (!slot.path) {
            continue;
        }
        if (slot.undo == Undo::REMOVE_FILE) {
            platform_remove_open(slot.path.get());
        } else if (slot.undo == Undo::PUT_BACK) {
            (void)platform_replace(slot.older.get(), slot.path.get());
        }
    }
    for (size_t i = kSlots; i-- > 0;) {
        const Slot& slot = list.slots[i];
        if (slot.path && slot.undo == Undo::REMOVE_DIRECTORY) {
            (void)platform_rmdir(slot.path.get());
        }
    }
}

// Takes the list's lock for good: nothing changes it or the files after this.
void undo_for_good() {
    CleanupList& list = cleanup_list();
    list.lock.lock();
    undo_everything(list);
}

void on_interrupt(int signal) {
    platform_interrupts_end_at_once();
    undo_for_good();
    if (void (*const at_end)() = cleanup_list().at_end) {
        at_end();
    }
    platform_end_by_interrupt(signal);
}

// The first free slot gets the entry; none when the list is full.
size_t take_slot(Undo undo, std::unique_ptr<char[]> path, std::unique_ptr<char[]> older) {
    CleanupList& list = cleanup_list();
    const std::lock_guard<std::recursive_mutex> guard(list.lock);
    for (size_t i = 0; i < kSlots; ++i) {
        if (!list.slots[i].path) {
            list.slots[i].undo = undo;
            list.slots[i].path = std::move(path);
            list.slots[i].older = std::move(older);
            return i;
        }
    }
    assert(!"the list of things to undo on an interruption is full");
    return static_cast<size_t>(-1);
}

} // namespace

void interrupt_watch(void (*at_end)()) {
    // Once for the process, however often the tool's entry point runs in it.
    static std::once_flag watching;
    std::call_once(watching, [at_end] {
        cleanup_list().at_end = at_end; // the list made now, before the thread that uses it
        platform_watch_interrupts(on_interrupt);
    });
}

InterruptCleanup::InterruptCleanup(Kind kind, const std::string& path)
    : slot_(take_slot(kind == FILE_ENTRY ? Undo::REMOVE_FILE : Undo::REMOVE_DIRECTORY, copy_of(path), nullptr)) {}

InterruptCleanup::InterruptCleanup(const std::string& from, const std::string& to)
    : slot_(take_slot(Undo::PUT_BACK, copy_of(to), copy_of(from))) {}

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
    std::unique_ptr<char[]> older;
    {
        CleanupList& list = cleanup_list();
        const std::lock_guard<std::recursive_mutex> guard(list.lock);
        path = std::move(list.slots[slot_].path);
        older = std::move(list.slots[slot_].older);
    }
    slot_ = kNone;
}

InterruptHold::InterruptHold() : lock_(cleanup_list().lock) {}

void interrupt_undo_run() {
    undo_for_good();
}
