// Paths, file names and file-system queries: the path builder that joins a
// directory and a file name, the file-name functions, the questions the tool
// asks the file system (is something there, is it a file, a directory) and
// nothing else. Nothing here opens or makes a file.
#pragma once

#include <cstddef>
#include <string>

#include "support/misc.h"

// The separator the path functions write. Windows reads both of its
// separators in a name; elsewhere only the slash is one.
#ifdef _WIN32
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif

inline bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

// ---- path builder ----------------------------------------------------------

// One growing buffer holding base directory, relative directory and file name.
typedef struct s_FILEPATH {
    char* filepath;  // start of the buffer: the whole joined path
    char* rel_path;  // where the relative-directory part begins
    char* filename;  // where the file-name part begins
    size_t capacity; // bytes allocated at filepath
} FILEPATH;

FILEPATH* filepath_new();
void filepath_free(FILEPATH* obj);
FILEPATH* filepath_clone(const FILEPATH* old);
void filepath_basepath(FILEPATH* obj, const char* basepath);
void filepath_relpath(FILEPATH* obj, const char* relpath);
void filepath_filename(FILEPATH* obj, const char* filename);
void filepath_filename_printf(FILEPATH* obj, const char* fmt, ...) WJ_PRINTF(2, 3);
void filepath_rebase(FILEPATH* obj);
void filepath_debug(const FILEPATH* obj);
// The path of name inside directory, joined as the builder joins them.
std::string filepath_join(const char* directory, const char* name);

// ---- file names (results come from the plain heap: release with free) ------

// Where the last entry of the path begins: its file name's first byte.
size_t filename_start(const std::string& path);
char* filename_noext(const char* file);
char* filename_directory(const char* file);
char* filename_replace(const char* filepath, const char* filename);

// ---- file-system queries (0 or 1) ------------------------------------------

int fileordir_present(const char* filedir);
int file_exists(const char* file);
int is_dir(const char* directory);

