// Paths, file names and file-system queries.
#include "support/filepath.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/memfunc.h"
#include "support/misc.h"
#include "support/platform.h"

namespace {

char* copy_prefix(const char* text, size_t len) {
    char* copy = static_cast<char*>(memory_alloc(len + 1));
    std::memcpy(copy, text, len);
    return copy;
}

constexpr size_t FILEPATH_INITIAL_CAPACITY = 520;
constexpr size_t FILEPATH_DEBUG_BYTES = 260;

size_t offset_of(const FILEPATH* obj, const char* position) {
    return static_cast<size_t>(position - obj->filepath);
}

// Grows the buffer to hold at least needed bytes; the new bytes are zero.
void filepath_reserve(FILEPATH* obj, size_t needed) {
    if (needed <= obj->capacity) {
        return;
    }
    const size_t rel_offset = offset_of(obj, obj->rel_path);
    const size_t name_offset = offset_of(obj, obj->filename);
    const size_t capacity = std::max(needed, obj->capacity * 2);
    obj->filepath = static_cast<char*>(memory_realloc(obj->filepath, capacity));
    std::memset(obj->filepath + obj->capacity, 0, capacity - obj->capacity);
    obj->capacity = capacity;
    obj->rel_path = obj->filepath + rel_offset;
    obj->filename = obj->filepath + name_offset;
}

// Writes a directory at offset followed by one separator and returns the
// offset after it. An empty directory stays empty: it means the current
// directory, and a lone separator would turn the path into an absolute one.
size_t filepath_put_directory(FILEPATH* obj, size_t offset, const char* directory) {
    size_t len = std::strlen(directory);
    filepath_reserve(obj, offset + len + 2);
    char* start = obj->filepath + offset;
    std::memcpy(start, directory, len);
    if (len > 0 && !is_path_separator(start[len - 1])) {
        start[len++] = PATH_SEPARATOR;
    }
    start[len] = '\0';
    return offset + len;
}

const char* last_separator(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (is_path_separator(*p)) {
            last = p;
        }
    }
    return last;
}

int file_kind_is(const char* path, PlatformFileKind kind) {
    return platform_file_kind(path) == kind ? 1 : 0;
}


} // namespace

// ---- path builder ----------------------------------------------------------------

FILEPATH* filepath_new() {
    FILEPATH* obj = static_cast<FILEPATH*>(memory_alloc(sizeof(FILEPATH)));
    obj->filepath = static_cast<char*>(memory_alloc(FILEPATH_INITIAL_CAPACITY));
    obj->rel_path = obj->filepath;
    obj->filename = obj->filepath;
    obj->capacity = FILEPATH_INITIAL_CAPACITY;
    return obj;
}

void filepath_free(FILEPATH* obj) {
    heap_free(obj->filepath);
    heap_free(obj);
}

FILEPATH* filepath_clone(const FILEPATH* old) {
    FILEPATH* obj = static_cast<FILEPATH*>(memory_alloc(sizeof(FILEPATH)));
    obj->filepath = static_cast<char*>(memory_alloc(old->capacity));
    std::memcpy(obj->filepath, old->filepath, old->capacity);
    obj->capacity = old->capacity;
    obj->rel_path = obj->filepath + offset_of(old, old->rel_path);
    obj->filename = obj->filepath + offset_of(old, old->filename);
    return obj;
}

void filepath_basepath(FILEPATH* obj, const char* basepath) {
    const size_t end = filepath_put_directory(obj, 0, basepath);
    obj->rel_path = obj->filepath + end;
    obj->filename = obj->filepath + end;
}

void filepath_relpath(FILEPATH* obj, const char* relpath) {
    const size_t end = filepath_put_directory(obj, offset_of(obj, obj->rel_path), relpath);
    obj->filename = obj->filepath + end;
}

void filepath_filename(FILEPATH* obj, const char* filename) {
    const size_t offset = offset_of(obj, obj->filename);
    if (filename == nullptr) {
        obj->filename[0] = '\0';
        return;
    }
    const size_t len = std::strlen(filename);
    filepath_reserve(obj, offset + len + 1);
    std::memcpy(obj->filename, filename, len + 1);
}

void filepath_filename_printf(FILEPATH* obj, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string name = format_text(fmt, args);
    va_end(args);
    filepath_filename(obj, name.c_str());
}

void filepath_rebase(FILEPATH* obj) {
    const char* separator = last_separator(obj->filepath);
    if (separator != nullptr) {
        obj->filename = obj->filepath + (separator - obj->filepath) + 1;
    }
}

void filepath_debug(const FILEPATH* obj) {
    print(0, "Filepath obj: \n");
    for (size_t i = 0; i < FILEPATH_DEBUG_BYTES; ++i) {
        if (i == offset_of(obj, obj->rel_path)) {
            print(0, "|");
        }
        if (i == offset_of(obj, obj->filename)) {
            print(0, "!");
        }
        const unsigned char byte = i < obj->capacity ? static_cast<unsigned char>(obj->filepath[i]) : 0;
        print(0, "%02x ", byte);
    }
    print(0, "\n");
}

std::string filepath_join(const char* directory, const char* name) {
    FILEPATH* path = filepath_new();
    filepath_basepath(path, directory);
    filepath_filename(path, name);
    std::string joined = path->filepath;
    filepath_free(path);
    return joined;
}

// ---- file names ------------------------------------------------------------------

size_t filename_start(const std::string& path) {
    const char* separator = last_separator(path.c_str());
    return separator != nullptr ? static_cast<size_t>(separator - path.c_str()) + 1 : 0;
}

// Only a dot inside the last component starts an extension, and not one that
// begins it: ".sav" is a name, and "." and ".." are directories.
char* filename_noext(const char* file) {
    const char* separator = last_separator(file);
    const char* component = separator != nullptr ? separator + 1 : file;
    const char* dot = std::strrchr(component, '.');
    const bool dot_dir = std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0;
    if (dot == nullptr || dot == component || dot_dir) {
        return copy_prefix(file, std::strlen(file));
    }
    return copy_prefix(file, static_cast<size_t>(dot - file));
}

char* filename_directory(const char* file) {
    const char* separator = last_separator(file);
    return copy_prefix(file, separator != nullptr ? static_cast<size_t>(separator - file) : 0);
}

char* filename_replace(const char* filepath, const char* filename) {
    const char* separator = last_separator(filepath);
    const size_t dir_len = separator != nullptr ? static_cast<size_t>(separator - filepath) + 1 : 0;
    const size_t name_len = std::strlen(filename);
    char* result = static_cast<char*>(memory_alloc(dir_len + name_len + 1));
    std::memcpy(result, filepath, dir_len);
    std::memcpy(result + dir_len, filename, name_len + 1);
    return result;
}

// ---- file-system queries ---------------------------------------------------------

int fileordir_present(const char* filedir) {
    return platform_file_kind(filedir) != PLATFORM_ABSENT ? 1 : 0;
}

int file_exists(const char* file) {
    return file_kind_is(file, PLATFORM_FILE);
}

int is_dir(const char* directory) {
    return file_kind_is(directory, PLATFORM_DIR);
}
