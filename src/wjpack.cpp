// wjpack: takes savegames apart into editable files and builds them again.
//
// This file holds the command line, the container stage that moves whole files
// into and out of the two nested LZ4 frames, and the two commands.
#include "wjpack.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "filefunc.h"
#include "lz4helper.h"
#include "memfunc.h"
#include "misc.h"
#include "wjsavegame.h"

int verbose = 25;
int dumpoffsets = 0;
int forcedir = 0;
int depends = 0;
const char* sep = "----------------------------------\n";

// ============================================================================
// Command line
// ============================================================================

void usage(const char* name) {
    std::printf("Usage: %s <options> file\n"
                " -x            extract file\n"
                " -c directory  compress directory\n"
                " -v            verbose\n"
                " -vv           extra verbose\n"
                " --forcedir    force reusage of dir\n"
                " \n",
                name);
}

// ============================================================================
// Commands (placeholders until the container stage lands)
// ============================================================================

void wjsavegame_readCompressed(const char*) {
    std::printf("Extraction is not built yet\n");
}

void wjsavegame_writeCompressed(const char*) {
    std::printf("Packing is not built yet\n");
}

// ============================================================================
// Entry point
// ============================================================================

// Left out of the library build, so that tests and fuzzers can link the rest.
#ifndef WJPACK_NO_MAIN

namespace {

void print_banner() {
    std::printf("wjpack 2016_03_06\n");
    std::printf("Copyright (C) 2016-2026 the wjpack developers\n");
    std::printf("%s", sep);
    std::printf("LZ4 - Fast LZ compression algorithm\n");
    std::printf("Copyright (C) 2011-2020, Yann Collet.\n");
    std::printf("%s", sep);
    std::printf("\n");
}

// What the arguments ask for.
struct Request {
    bool extract = false;
    bool import = false;
    std::optional<std::string> filename;
    std::optional<std::string> directory;
};

// Takes the argument after index i as the value of -x or -c; with none left,
// prints the usage text and leaves the value unset.
void take_value(int argc, char** argv, int& i, std::optional<std::string>& value) {
    if (i + 1 < argc) {
        ++i;
        value = argv[i];
    } else {
        usage(argv[0]);
    }
}

// Walks the arguments once, left to right. Returns false after an unknown
// option, which has been reported.
bool walk_arguments(int argc, char** argv, Request& request) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            request.filename = arg;
            continue;
        }
        // A letter option is known by its first letter alone.
        switch (arg[1]) {
        case 'x':
            request.extract = true;
            take_value(argc, argv, i, request.filename);
            break;
        case 'c':
            request.import = true;
            take_value(argc, argv, i, request.directory);
            break;
        case 'h':
            usage(argv[0]);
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
            [[fallthrough]];
        default:
            std::printf("Unknown option %s \n", arg);
            return false;
        }
    }
    return true;
}

int run(int argc, char** argv) {
    print_banner();
    Request request;
    if (!walk_arguments(argc, argv, request)) {
        return 1;
    }
    // Extraction runs first, whatever the order on the command line.
    if (request.extract) {
        if (!request.filename) {
            std::printf("Missing filename \n");
            return 1;
        }
        wjsavegame_readCompressed(request.filename->c_str());
    }
    if (request.import) {
        if (!request.directory) {
            std::printf("Missing directory \n");
            return 1;
        }
        wjsavegame_writeCompressed(request.directory->c_str());
    }
    if (!request.extract && !request.import) {
        usage(argv[0]);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const WJExit& e) {
        std::fflush(stdout);
        return e.status;
    }
}
#endif
