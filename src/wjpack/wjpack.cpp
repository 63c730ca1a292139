// wjpack: takes savegames apart into editable files and builds them again.
//
// This file holds the entry point and the command line: the options, which
// set the run's settings, the usage text and the banner. The commands are
// extract.cpp's and pack.cpp's, the look wjlook.cpp's.
#include "wjpack/wjpack.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "lz4helper/lz4helper.h"
#include "support/filepath.h"
#include "support/interrupt.h"
#include "support/misc.h"
#include "support/platform.h"
#include "support/progress.h"
#include "support/settings.h"
#include "version.h"
#include "wjpack/wjlook.h"

namespace {

constexpr const char* MSG_BANNER[] = {
    "wjpack " WJPACK_VERSION "\n",
    "Copyright (C) 2016-2026 the wjpack developers\n",
    nullptr, // the separator
    "LZ4 - Fast LZ compression algorithm\n",
    "Copyright (C) 2011-2020, Yann Collet.\n",
    nullptr,
    "\n",
};
constexpr char MSG_USAGE[] = "Usage: %s <options> file\n"
                             " -x            extract file\n"
                             " -c directory  compress directory\n"
                             " -v            verbose\n"
                             " -vv           extra verbose\n"
                             " --forcedir    force reusage of dir\n"
                             " -l files      show what each savegame holds, writing nothing\n"
                             " --json        with -l or -d: JSON, for programs\n"
                             " -t files      check each savegame whole, writing nothing\n"
                             " -s path=value set a field of file into file_new.sav, as -s header.money=25000000\n"
                             " -d a b        show what differs between savegames a and b, writing nothing\n"
                             " -h, --help    show this text\n"
                             " --version     show the tool's version and build, and the LZ4 library's\n"
                             " -o, --depends accepted, change nothing\n"
                             " \n";
constexpr char MSG_VERSION[] = "wjpack " WJPACK_VERSION ", " WJPACK_BUILD ", " WJPACK_SYSTEM "\n"
                               "LZ4 library %s\n";
// Where the tool was started alone on a console of its own, which closes with it.
constexpr char MSG_PRESS_ENTER[] = "\nPress Enter to close this window.";
constexpr char MSG_UNKNOWN_OPTION[] = "Unknown option %s \n";
constexpr char MSG_MISSING_FILENAME[] = "Missing filename \n";
constexpr char MSG_MISSING_DIRECTORY[] = "Missing directory \n";
constexpr char MSG_MISSING_ASSIGNMENT[] = "Missing path=value after -s \n";
constexpr char MSG_NOT_TOGETHER[] = "%s does not go with %s on one command line; run them one after the other\n";
constexpr char MSG_ONE_SAVEGAME[] = "-s makes a new savegame from one savegame, and the command line names %zu: %s\n";
constexpr char MSG_TWO_SAVEGAMES[] = "-d compares two savegames, and the command line names %zu: %s\n";
#ifdef _WIN32 // only Windows' runtime runs arguments together
constexpr char MSG_QUOTE_IN_ARGUMENT[] = "The argument %s holds a quote: a \\ right before a closing quote makes "
                                         "Windows keep the quote and take the rest of the line into the same "
                                         "argument. Type the path without its last \\ (\"%s\"), or put it last on "
                                         "the line\n";
#endif

void print_banner() {
    for (const char* line : MSG_BANNER) {
        print(0, "%s", line != nullptr ? line : sep);
    }
}

// What the arguments ask for.
struct Request {
    bool extract = false;
    bool import = false;
    bool help = false;
    bool version = false;
    bool list = false;
    bool test = false;
    bool json = false;
    bool set = false;
    bool compare = false;
    std::optional<std::string> filename;
    std::optional<std::string> directory;
    std::vector<std::string> names;       // every bare name, for -l, -t, -s and -d
    std::vector<std::string> assignments; // the PATH=VALUE of each -s
};

// A path as it was meant. On Windows a path typed with a separator at its
// end inside quotes ("D:\My Saves\save\", as PowerShell's completion writes
// it) reaches the program with a quote where the separator was: the C
// runtime reads \" as an escaped quote. No name on Windows holds a quote.
std::string as_meant(const char* arg) {
    std::string path = arg;
#ifdef _WIN32
    if (path.size() > 1 && path.back() == '"') {
        path.back() = '\\';
    }
#endif
    return path;
}

// On Windows a path that ends with a separator inside quotes, followed by
// more arguments (-c "My Saves\save\" -v), reaches the program as one
// argument, My Saves\save" -v: the C runtime reads \" as a quote inside
// it, and the rest of the line goes into it too. No name on Windows holds
// a quote, so a quote and a blank after it in a path are always that: the
// run ends saying what to type (true). Elsewhere the shell splits the
// line, and a quote in a name is the name's own.
bool ran_together(const char* path) {
#ifdef _WIN32
    for (const char* quote = std::strchr(path, '"'); quote != nullptr; quote = std::strchr(quote + 1, '"')) {
        if (quote[1] == ' ' || quote[1] == '\t') {
            print(0, MSG_QUOTE_IN_ARGUMENT, path, std::string(path, quote).c_str());
            return true;
        }
    }
#else
    (void)path;
#endif
    return false;
}

// Takes the argument after index i as the value of -x, -c or -s; with none
// left, prints the usage text and leaves the value unset. False for a value
// that Windows ran together with the arguments after it, which has been
// reported. A path is taken as it was meant; any other value (a field's
// PATH=VALUE, which may end in a quote) as it came.
bool take_value(int argc, char** argv, int& i, std::optional<std::string>& value, bool path = true) {
    if (i + 1 < argc) {
        ++i;
        if (ran_together(argv[i])) {
            return false;
        }
        value = path ? as_meant(argv[i]) : std::string(argv[i]);
    } else {
        usage(argv[0]);
    }
    return true;
}

// Walks the arguments once, left to right. Returns false after an unknown
// option or a path that Windows ran together, which has been reported.
bool walk_arguments(int argc, char** argv, Request& request) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            if (ran_together(arg)) {
                return false;
            }
            request.filename = as_meant(arg);
            request.names.push_back(*request.filename);
            continue;
        }
        // A letter option is known by its first letter alone.
        switch (arg[1]) {
        case 'x':
            request.extract = true;
            if (!take_value(argc, argv, i, request.filename)) {
                return false;
            }
            break;
        case 'c':
            request.import = true;
            if (!take_value(argc, argv, i, request.directory)) {
                return false;
            }
            break;
        case 'h':
            usage(argv[0]);
            break;
        case 'l':
            request.list = true;
            break;
        case 't':
            request.test = true;
            break;
        case 's': {
            request.set = true;
            std::optional<std::string> assignment;
            if (!take_value(argc, argv, i, assignment, false)) {
                return false;
            }
            if (assignment) {
                request.assignments.push_back(*assignment);
            }
            break;
        }
        case 'd':
            request.compare = true;
            break;
        case 'v':
            verbose = arg[2] == 'v' ? 30 : 20;
            break;
        case 'o':
            dumpoffsets = 1;
            break;
        case '-':
            if (std::strcmp(arg, "--forcedir") == 0) {
                forcedir = 1;
                break;
            }
            if (std::strcmp(arg, "--depends") == 0) {
                depends = 1;
                break;
            }
            if (std::strcmp(arg, "--help") == 0) {
                request.help = true;
                break;
            }
            if (std::strcmp(arg, "--version") == 0) {
                request.version = true;
                break;
            }
            if (std::strcmp(arg, "--json") == 0) {
                request.json = true;
                break;
            }
            [[fallthrough]];
        default:
            print(0, MSG_UNKNOWN_OPTION, arg);
            return false;
        }
    }
    return true;
}

// A savegame dropped on the tool, or a directory: started alone with one
// name and no option, the tool does with it what it can only mean.
void take_dropped(int argc, char** argv, Request& request) {
    if (argc != 2 || argv[1][0] == '-') {
        return;
    }
    const std::string name = as_meant(argv[1]);
    if (is_dir(name.c_str())) {
        request.import = true;
        request.directory = name;
    } else {
        request.extract = true;
        request.filename = name;
    }
}

// A list or a comparison for programs: JSON and nothing else, the banner
// not before it.
bool lists_for_programs(int argc, char** argv) {
    bool list = false;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        list = list || (argv[i][0] == '-' && (argv[i][1] == 'l' || argv[i][1] == 'd'));
        json = json || std::strcmp(argv[i], "--json") == 0;
    }
    return list && json;
}

std::string names_of(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// -s and -d each make a run of their own: said with status 1 when the
// command line asks for anything else beside them, and when it names other
// than the savegames they take.
bool check_alone(const Request& request) {
    const struct {
        bool asked;
        const char* option;
    } commands[] = {{request.set, "-s"},     {request.compare, "-d"}, {request.extract, "-x"},
                    {request.import, "-c"},  {request.list, "-l"},    {request.test, "-t"}};
    for (size_t alone = 0; alone < 2; ++alone) {
        if (!commands[alone].asked) {
            continue;
        }
        for (size_t other = 0; other < std::size(commands); ++other) {
            if (other != alone && commands[other].asked) {
                print(0, MSG_NOT_TOGETHER, commands[alone].option, commands[other].option);
                return false;
            }
        }
    }
    if (request.set && request.assignments.empty()) {
        print(0, MSG_MISSING_ASSIGNMENT);
        return false;
    }
    if (!request.set && !request.compare) {
        return true;
    }
    const size_t names = request.names.size();
    if (names == 0) {
        print(0, MSG_MISSING_FILENAME);
        return false;
    }
    if (request.set && names != 1) {
        print(0, MSG_ONE_SAVEGAME, names, names_of(request.names).c_str());
        return false;
    }
    if (request.compare && names != 2) {
        print(0, MSG_TWO_SAVEGAMES, names, names_of(request.names).c_str());
        return false;
    }
    return true;
}

int run(int argc, char** argv, bool alone) {
    if (!lists_for_programs(argc, argv)) {
        print_banner();
    }
    WarningLog warnings;
    Request request;
    if (!walk_arguments(argc, argv, request)) {
        return 1;
    }
    if (alone) {
        take_dropped(argc, argv, request);
    }
    if (!check_alone(request)) {
        return 1;
    }
    if (request.help) {
        usage(argv[0]);
    }
    if (request.version) {
        print(0, MSG_VERSION, lz4helper_library_version());
    }
    // Extraction runs first, whatever the order on the command line.
    if (request.extract) {
        if (!request.filename) {
            print(0, MSG_MISSING_FILENAME);
            return 1;
        }
        wjsavegame_readCompressed(request.filename->c_str());
    }
    if (request.import) {
        if (!request.directory) {
            print(0, MSG_MISSING_DIRECTORY);
            return 1;
        }
        wjsavegame_writeCompressed(request.directory->c_str());
    }
    int status = 0;
    if (request.list || request.test) {
        if (request.names.empty()) {
            print(0, MSG_MISSING_FILENAME);
            return 1;
        }
        status = request.list ? wjlook_list(request.names, request.json) : 0;
        if (request.test) {
            status = wjlook_test(request.names) != 0 ? -1 : status;
        }
    }
    if (request.set) {
        wjsavegame_setFields(request.assignments, request.names.front().c_str());
    }
    if (request.compare) {
        status = wjsavegame_compare(request.names[0].c_str(), request.names[1].c_str(), request.json);
    }
    if (!request.extract && !request.import && !request.help && !request.version && !request.list && !request.test &&
        !request.set && !request.compare) {
        usage(argv[0]);
    }
    // The last thing on the screen says what was passed over.
    warnings.repeat();
    return status;
}

} // namespace

void usage(const char* name) {
    print(0, MSG_USAGE, name);
}

int wjpack_main(int argc, char** argv) {
    console_init();
    progress_start_of_run();
    const bool alone = platform_started_alone();
    int status = 0;
    try {
        interrupt_watch(console_before_interrupted_end);
        status = run(argc, argv, alone);
    } catch (const WJExit& e) {
        status = e.status;
    } catch (const std::bad_alloc&) {
        // Memory the standard library could not get (a thread the system
        // would not give among it) ends the run as the heap routines' own
        // failures do, instead of aborting with the buffered output lost.
        status = report_out_of_memory();
    }
    status = console_end(status);
    if (alone) {
        console_wait_for_enter(MSG_PRESS_ENTER);
    }
    return status;
}
