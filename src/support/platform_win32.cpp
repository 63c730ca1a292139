// The operating-system calls on Windows. Paths arrive as UTF-8 (the tool's
// manifest makes that the process code page) and go to the system as UTF-16,
// so that names in any script work whatever the C runtime makes of them.
#include "support/platform.h"
#include "support/platform_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>

#include <restartmanager.h>

namespace {

std::wstring widen(const char* utf8) {
    const int length = static_cast<int>(std::strlen(utf8));
    if (length == 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8, length, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, length, &wide[0], static_cast<int>(wide.size()));
    return wide;
}

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// The system's queries fail on a directory named with a separator at its
// end (save\), which names the same directory; only a root (C:\, \) keeps
// its separator.
std::wstring without_trailing_separators(std::wstring path) {
    while (path.size() > 1 && is_separator(path.back()) && !(path.size() == 3 && path[1] == L':')) {
        path.pop_back();
    }
    return path;
}

// Windows takes a path of MAX_PATH characters or more only when long paths
// are enabled for the whole system, or when it comes in the \\?\ form:
// absolute, with backslashes only, and taken as it is. A directory's path
// must leave room for an 8.3 name (MAX_PATH - 12). So a path that is that
// long once made absolute goes to the system in that form; others go as
// they are, so that nothing changes for them.
constexpr size_t kLongPath = MAX_PATH - 12;

// The path made absolute, or nothing where the system cannot.
std::optional<std::wstring> try_full_path(const std::wstring& path) {
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return std::nullopt;
    }
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed) {
        return std::nullopt;
    }
    full.resize(length);
    return full;
}

std::wstring system_path(const std::wstring& wide) {
    if (wide.size() >= 4 && is_separator(wide[0]) && is_separator(wide[1]) && (wide[2] == L'?' || wide[2] == L'.') &&
        is_separator(wide[3])) {
        return wide; // already a device or \\?\ path
    }
    std::optional<std::wstring> absolute = try_full_path(wide);
    if (!absolute || absolute->size() < kLongPath) {
        return wide;
    }
    std::wstring& full = *absolute;
    // Taken as it is, the path names a directory without a separator at
    // its end; a root keeps its own.
    while (full.size() > 3 && full.back() == L'\\') {
        full.pop_back();
    }
    if (full.size() > 2 && full[0] == L'\\' && full[1] == L'\\') {
        return L"\\\\?\\UNC\\" + full.substr(2); // \\server\share\...
    }
    return L"\\\\?\\" + full;
}

std::wstring system_path(const char* utf8) {
    return system_path(widen(utf8));
}

// The errno value closest to the system's last error.
int last_errno() {
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    default:
        return EACCES;
    }
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) {
        return std::string();
    }
    const int length = static_cast<int>(wide.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &utf8[0], size, nullptr, nullptr);
    return utf8;
}

// ---- waiting for a file that another program holds ----------------------------
//
// A virus scanner, a search indexer or a cloud-sync client opens a new file
// for a moment, and Windows refuses to rename, replace, remove or create
// over a file that another program has open without the sharing that needs.
// Such a refusal is waited out for a while before it counts, with pauses
// that grow from a moment (most scanners are done in milliseconds) to half
// a second.
constexpr DWORD kHeldPatienceMs = 5000;
constexpr DWORD kFirstPauseMs = 10;
constexpr DWORD kLongestPauseMs = 500;

// Who held the file when this thread's last call gave up on it.
thread_local std::string t_last_holder;

bool refused_for_holder(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

// The programs other than this one that have any of the files open, as the
// Restart Manager names them, joined by ", "; empty where it does not say.
std::string holders_of(const std::vector<std::wstring>& paths) {
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) {
        return std::string();
    }
    std::vector<std::wstring> full;
    std::vector<LPCWSTR> names;
    for (const std::wstring& path : paths) {
        full.push_back(try_full_path(path).value_or(path));
    }
    for (const std::wstring& path : full) {
        names.push_back(path.c_str());
    }
    std::string holders;
    if (RmRegisterResources(session, static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0, nullptr) ==
        ERROR_SUCCESS) {
        UINT needed = 0;
        UINT count = 0;
        DWORD reasons = 0;
        std::vector<RM_PROCESS_INFO> found;
        DWORD listed = RmGetList(session, &needed, &count, nullptr, &reasons);
        if (listed == ERROR_MORE_DATA && needed > 0) {
            found.resize(needed);
            count = needed;
            listed = RmGetList(session, &needed, &count, found.data(), &reasons);
        }
        if (listed == ERROR_SUCCESS) {
            for (UINT i = 0; i < count && i < found.size(); ++i) {
                if (found[i].Process.dwProcessId == GetCurrentProcessId()) {
                    continue;
                }
                holders += (holders.empty() ? "" : ", ") + narrow(found[i].strAppName);
            }
        }
    }
    RmEndSession(session);
    return holders;
}

// Makes attempt, a system call that says whether it worked and leaves the
// system's error, until it works, fails for another reason than a holder,
// or the patience runs out; held(error) tells a refusal that waiting may
// end from one that it cannot (a directory, a read-only file). The first
// wait is told to waiting, with the holder of any of paths. Returns 0, or
// the system's last error.
template <typename Attempt, typename Held>
DWORD retried_while_held(const std::vector<std::wstring>& paths, const PlatformWaiting* waiting,
                         Attempt attempt, Held held) {
    DWORD waited = 0;
    DWORD pause = kFirstPauseMs;
    t_last_holder.clear();
    for (;;) {
        if (attempt()) {
            return 0;
        }
        const DWORD error = GetLastError();
        if (!refused_for_holder(error) || !held(error)) {
            return error;
        }
        if (waited >= kHeldPatienceMs) {
            t_last_holder = holders_of(paths);
            return error;
        }
        if (waited == 0 && waiting != nullptr) {
            waiting->waiting(holders_of(paths));
        }
        const DWORD step = std::min(pause, kHeldPatienceMs - waited);
        Sleep(step);
        waited += step;
        pause = std::min(pause * 2, kLongestPauseMs);
    }
}

// Whether a refusal at path can be a holder's: not where a directory or a
// read-only file stands, which no wait will change. A file whose removal
// waits for its last holder (Windows keeps it, refusing to create over it
// or to query it, until that holder closes it) counts as held.
bool may_be_held(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// The errno value for a refusal that a holder's wait did not end.
int held_errno(DWORD error) {
    if (refused_for_holder(error)) {
        return EBUSY;
    }
    SetLastError(error);
    return last_errno();
}

// A file opened with every kind of sharing, delete among them: what an
// interrupted run leaves behind can then be removed while the run still
// has it open (it goes when the process ends).
HANDLE create_shared(const std::wstring& path, DWORD access, DWORD disposition) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

FILE* stream_over(HANDLE file, DWORD access) {
    const bool reading = access == GENERIC_READ;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), (reading ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        errno = EMFILE;
        return nullptr;
    }
    FILE* stream = _fdopen(fd, reading ? "rb" : "wb");
    if (stream == nullptr) {
        const int err = errno;
        _close(fd);
        errno = err;
    }
    return stream;
}

// A stream on a file opened with every kind of sharing. Null with errno set.
FILE* open_shared(const std::wstring& path, DWORD access, DWORD disposition) {
    const HANDLE file = create_shared(path, access, disposition);
    if (file == INVALID_HANDLE_VALUE) {
        errno = last_errno();
        return nullptr;
    }
    return stream_over(file, access);
}

// The same, waited for while another program holds the file.
FILE* open_shared_waiting(const std::wstring& path, DWORD access, DWORD disposition,
                          const PlatformWaiting* waiting) {
    HANDLE file = INVALID_HANDLE_VALUE;
    const DWORD error = retried_while_held(
        {path}, waiting,
        [&] {
            file = create_shared(path, access, disposition);
            return file != INVALID_HANDLE_VALUE;
        },
        [&](DWORD) { return may_be_held(path); });
    if (error != 0) {
        errno = held_errno(error);
        return nullptr;
    }
    return stream_over(file, access);
}

// A file whose content another name shares, or that is a link: written
// through, it would change what lies elsewhere.
bool shared_or_link(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return true;
    }
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool shared = GetFileInformationByHandle(file, &info) && info.nNumberOfLinks > 1;
    CloseHandle(file);
    return shared;
}

} // namespace

// The system's attribute query, not the C runtime's status query: the
// status query of msvcrt.dll turns down every name holding '?' or '*', the
// \\?\ form among them.
PlatformFileKind platform_file_kind(const char* path) {
    const DWORD attributes = GetFileAttributesW(system_path(without_trailing_separators(widen(path))).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return PLATFORM_ABSENT;
        default:
            return PLATFORM_UNKNOWN;
        }
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return PLATFORM_DIR;
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return PLATFORM_OTHER;
    }
    return PLATFORM_FILE;
}

bool platform_regular_file_size(int fd, uint64_t* size) {
    struct _stat64 info;
    if (fd < 0 || _fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        return false;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

FILE* platform_open_read(const char* path, PlatformSpecialKind* special) {
    *special = PLATFORM_NOT_SPECIAL;
    const std::wstring wide = system_path(path);
    const DWORD attributes = GetFileAttributesW(without_trailing_separators(wide).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *special = PLATFORM_IS_DIRECTORY;
        errno = 0;
        return nullptr;
    }
    FILE* stream = open_shared(wide, GENERIC_READ, OPEN_EXISTING);
    if (stream == nullptr) {
        const int err = errno;
        t_last_holder = err == EBUSY ? holders_of({wide}) : std::string();
        errno = err;
        return nullptr;
    }
    // A pipe or a console opens like a file; only a file on a disk is read.
    const DWORD type = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
    if (type != FILE_TYPE_DISK) {
        std::fclose(stream);
        *special = type == FILE_TYPE_PIPE ? PLATFORM_IS_PIPE : PLATFORM_IS_DEVICE;
        errno = 0;
        return nullptr;
    }
    return stream;
}

FILE* platform_open_bytes(const std::string& bytes) {
    // No stream over memory here: a temporary file that the system keeps in
    // its cache and deletes when it is closed.
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH, folder) == 0 || GetTempFileNameW(folder, L"wjp", 0, name) == 0) {
        errno = last_errno();
        return nullptr;
    }
    const HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = last_errno();
        DeleteFileW(name);
        return nullptr;
    }
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size() || SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        errno = last_errno();
        CloseHandle(file);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        errno = EMFILE;
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "rb");
    if (stream == nullptr) {
        _close(fd);
    }
    return stream;
}

std::vector<std::string> platform_expand(const std::string& pattern) {
    const size_t separator = pattern.find_last_of("\\/");
    const std::string folder = separator == std::string::npos ? std::string() : pattern.substr(0, separator + 1);
    if (pattern.find_first_of("*?", folder.size()) == std::string::npos) {
        return {pattern};
    }
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(system_path(pattern.c_str()).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            const int size = WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, nullptr, 0, nullptr, nullptr);
            std::string name(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
            WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, &name[0], size, nullptr, nullptr);
            names.push_back(folder + name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

std::string platform_last_holder() {
    return t_last_holder;
}

int platform_remove(const char* path, const PlatformWaiting* waiting) {
    const std::wstring wide = system_path(path);
    const DWORD error = retried_while_held(
        {wide}, waiting, [&] { return DeleteFileW(wide.c_str()) != 0; },
        [&](DWORD) { return may_be_held(wide); });
    if (error != 0) {
        errno = held_errno(error);
        return -1;
    }
    platform_log("remove", path);
    return 0;
}

// An open file that is deleted stays in its directory until its last
// handle closes, and keeps the directory from being removed; moved out of
// the directory first, into the one above, it is gone from there at once.
void platform_remove_open(const char* path) {
    const std::wstring wide = system_path(path);
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(needed, L'\0');
    const DWORD length = needed == 0 ? 0 : GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
    full.resize(length < needed ? length : 0);
    const size_t name = full.find_last_of(L"\\/");
    const size_t directory = name == std::wstring::npos || name == 0 ? std::wstring::npos
                                                                     : full.find_last_of(L"\\/", name - 1);
    if (directory != std::wstring::npos) {
        static LONG moved = 0;
        const std::wstring aside = full.substr(0, directory + 1) + L"~wjpack-" +
                                   std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(InterlockedIncrement(&moved)) + L".deleted";
        if (MoveFileExW(wide.c_str(), aside.c_str(), 0)) {
            DeleteFileW(aside.c_str());
            return;
        }
    }
    DeleteFileW(wide.c_str());
}

int platform_mkdir(const char* path) {
    const int done = _wmkdir(system_path(path).c_str());
    if (done == 0) {
        platform_log("mkdir", path);
    }
    return done;
}

int platform_rmdir(const char* path) {
    return _wrmdir(system_path(path).c_str());
}

std::string platform_directory_name(const char* path) {
    const std::wstring wide = widen(path);
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return std::string();
    }
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed) {
        return std::string();
    }
    full.resize(length);
    full = without_trailing_separators(full);
    const std::wstring name = full.substr(full.find_last_of(L"\\/") + 1);
    if (name.empty() || name.back() == L':') {
        return std::string(); // a drive's root has no name
    }
    return narrow(name);
}

FILE* platform_create_exclusive(const char* path, const PlatformWaiting* waiting) {
    FILE* stream = open_shared_waiting(system_path(path), GENERIC_WRITE, CREATE_NEW, waiting);
    if (stream != nullptr) {
        platform_log("create", path);
    }
    return stream;
}

int platform_replace(const char* from, const char* to, const PlatformWaiting* waiting) {
    const std::wstring source = system_path(from);
    const std::wstring target = system_path(to);
    // Written through: the move is on the disk when the call returns.
    const DWORD error = retried_while_held(
        {source, target}, waiting,
        [&] {
            return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
                   0;
        },
        [&](DWORD) {
            // Windows says access denied also for a file held open without
            // delete sharing; a directory or a read-only file is what it says.
            const DWORD attributes = GetFileAttributesW(target.c_str());
            return attributes == INVALID_FILE_ATTRIBUTES ||
                   (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
        });
    if (error == 0) {
        platform_log("rename", from, to);
        return 0;
    }
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EISDIR;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return EACCES;
    }
    return held_errno(error);
}

int platform_exchange(const char*, const char*) {
    return ENOSYS;
}

// A directory handle cannot be locked, so the lock is a named mutex for the
// directory's identity on its volume: the same directory under any name,
// and let go by the system when the process ends however it ends.
int platform_lock_directory(const char* path, intptr_t* handle) {
    const HANDLE directory = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
        return last_errno();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(directory, &info) != 0;
    const int err = known ? 0 : last_errno();
    CloseHandle(directory);
    if (!known) {
        return err;
    }
    const std::wstring name = L"Local\\wjpack-directory-" + std::to_wstring(info.dwVolumeSerialNumber) + L"-" +
                              std::to_wstring(info.nFileIndexHigh) + L"-" + std::to_wstring(info.nFileIndexLow);
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        return last_errno();
    }
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return EBUSY;
    }
    *handle = reinterpret_cast<intptr_t>(mutex);
    return 0;
}

void platform_unlock_directory(intptr_t handle) {
    const HANDLE mutex = reinterpret_cast<HANDLE>(handle);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

PlatformOutputWay platform_output_way(const char* path, int* error) {
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return PLATFORM_REPLACE;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = EISDIR;
        return PLATFORM_REFUSED;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        *error = EACCES;
        return PLATFORM_REFUSED;
    }
    return PLATFORM_REPLACE;
}

FILE* platform_open_device(const char* path) {
    return open_shared(system_path(path), GENERIC_WRITE, OPEN_EXISTING);
}

FILE* platform_open_rewrite(const char* path, const PlatformWaiting* waiting) {
    const std::wstring wide = system_path(path);
    // Refused here as platform_output_way refuses it: a system that lets a
    // privileged user open a read-only file for writing (wine run by root)
    // would otherwise have it written over.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        errno = EACCES;
        return nullptr;
    }
    if (shared_or_link(wide)) {
        DeleteFileW(wide.c_str());
    }
    return open_shared_waiting(wide, GENERIC_WRITE, OPEN_ALWAYS, waiting);
}

int platform_cut_file(int fd) {
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0) {
        return errno;
    }
    const int64_t end = _lseeki64(fd, 0, SEEK_CUR);
    if ((info.st_mode & _S_IFMT) != _S_IFREG || end < 0 || info.st_size <= end) {
        return 0;
    }
    return _chsize_s(fd, end);
}

namespace {

HANDLE handle_of(FILE* fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fd)));
}

// The name and size of the open file, for the tests' log.
std::string traced_file(HANDLE file) {
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, &name[0], static_cast<DWORD>(name.size()), 0);
    if (length >= name.size()) {
        name.resize(length + 1);
        length = GetFinalPathNameByHandleW(file, &name[0], static_cast<DWORD>(name.size()), 0);
    }
    name.resize(length < name.size() ? length : 0);
    LARGE_INTEGER size{};
    const bool sized = GetFileSizeEx(file, &size) != 0;
    return platform_log_name(narrow(name)) + " " + std::to_string(sized ? size.QuadPart : -1);
}

} // namespace

int platform_sync_file(FILE* fd) {
    const HANDLE file = handle_of(fd);
    if (platform_logging()) {
        platform_log_line("sync " + traced_file(file));
    }
    if (FlushFileBuffers(file)) {
        return 0;
    }
    switch (GetLastError()) {
    case ERROR_INVALID_FUNCTION: // a file system that keeps no such promise
    case ERROR_INVALID_HANDLE:
        return 0;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

// Nothing to start: the cache manager writes a file's pages behind it on its
// own, within a second or so of their writing, so that little is left for
// FlushFileBuffers to wait for.
void platform_start_writeback(FILE*, uint64_t, uint64_t) {}

// The moves into a directory were written through (platform_replace), and
// so was the journal before them, a directory made there among it; a
// flush of the directory itself, where the file system takes one, is all
// that is left. Where it refuses (a directory handle may not be opened for
// writing, a file system that has no such thing), nothing is left to wait
// for.
int platform_sync_directory(const char* path) {
    const HANDLE directory = CreateFileW(system_path(without_trailing_separators(widen(path))).c_str(),
                                         GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    platform_log("sync directory", path);
    if (directory != INVALID_HANDLE_VALUE) {
        (void)FlushFileBuffers(directory);
        CloseHandle(directory);
    }
    return 0;
}

bool platform_seek(FILE* fd, int64_t offset, int whence) {
    return _fseeki64(fd, offset, whence) == 0;
}

int64_t platform_tell(FILE* fd) {
    return _ftelli64(fd);
}

bool platform_free_space(const char* path, uint64_t* free_bytes) {
    const std::wstring wide = system_path(without_trailing_separators(widen(path)));
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) {
        return false;
    }
    *free_bytes = available.QuadPart;
    return true;
}

bool platform_is_terminal(FILE* fd) {
    return _isatty(_fileno(fd)) != 0;
}

int platform_terminal_width(FILE* fd) {
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fd)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// ---- interruptions ---------------------------------------------------------
//
// Windows calls a console control handler on a thread of its own for each
// Ctrl-C, Ctrl-Break or close of the console.

namespace {

void (*interrupt_callback)(int) = nullptr;
// Set once the first interruption is being dealt with.
volatile LONG interrupted = 0;
// What a console gives a program that Ctrl-C stopped.
constexpr UINT kInterruptedStatus = 0xC000013A; // STATUS_CONTROL_C_EXIT

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    if (InterlockedExchange(&interrupted, 1) != 0) {
        ExitProcess(kInterruptedStatus); // a second one while the first is dealt with
    }
    interrupt_callback(static_cast<int>(event));
    return TRUE;
}

} // namespace

void platform_watch_interrupts(void (*on_interrupt)(int signal)) {
    interrupt_callback = on_interrupt;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void platform_interrupts_end_at_once() {}

void platform_end_by_interrupt(int) {
    ExitProcess(kInterruptedStatus);
}

void platform_flush_if_free(FILE* fd) {
    std::fflush(fd);
}

void platform_console_utf8() {
    SetConsoleOutputCP(CP_UTF8);
}

namespace {

// A standard handle the parent did not give (a scheduler, a launcher
// without a console): the C runtime's stream then goes nowhere, and its
// descriptor could be handed to the run's first file. The null device takes
// its place, under the same descriptor.
void fill_if_missing(DWORD which, FILE* stream, int fd, bool output) {
    const HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && _get_osfhandle(fd) != -1 &&
        _get_osfhandle(fd) != -2) {
        return;
    }
    const HANDLE null_device = CreateFileW(L"NUL", output ? GENERIC_WRITE : GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) {
        return;
    }
    const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(null_device), (output ? _O_WRONLY : _O_RDONLY) |
                                                                                    _O_BINARY);
    if (opened < 0) {
        CloseHandle(null_device);
        return;
    }
    if (opened != fd) {
        _dup2(opened, fd);
        _close(opened);
    }
    SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    // The runtime marks the stream itself as having no descriptor (-2), and
    // will not reopen it; it is given its descriptor back.
    if (_fileno(stream) != fd) {
        stream->_file = fd;
    }
}

} // namespace

void platform_start_process() {
    fill_if_missing(STD_INPUT_HANDLE, stdin, 0, false);
    fill_if_missing(STD_OUTPUT_HANDLE, stdout, 1, true);
    fill_if_missing(STD_ERROR_HANDLE, stderr, 2, true);
}

void platform_end_by_broken_pipe() {}

namespace {

// For tests: the console's count of processes as a test sets it (wine does
// not count them as Windows does); 0 for the system's own count.
DWORD g_console_processes_for_test = 0;

} // namespace

void platform_set_console_processes_for_test(unsigned long count) {
    g_console_processes_for_test = count;
}

bool platform_started_alone() {
    DWORD processes[2];
    const DWORD count = g_console_processes_for_test != 0 ? g_console_processes_for_test
                                                          : GetConsoleProcessList(processes, 2);
    DWORD mode = 0;
    const bool console_input =
        g_console_processes_for_test != 0 || GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    // A command prompt, a script or a terminal share the console: two or more.
    return count == 1 && console_input;
}

int platform_console_error(int err) {
    // The C runtime says EINVAL for a pipe that is being closed (the
    // system's ERROR_NO_DATA): a console pipe whose reader has gone.
    if (err == EINVAL && GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)))) == FILE_TYPE_PIPE) {
        return EPIPE;
    }
    return err;
}

size_t platform_copy_file_range(int, long long, int, long long, size_t) {
    return 0;
}
