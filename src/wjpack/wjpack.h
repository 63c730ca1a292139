// The command-line tool: its options, which set the run's settings
// (support/settings.h), and the two commands that take a savegame apart and
// build one again. The container stage they run on is container.h's, the
// look at savegames wjlook.h's.
#pragma once

#include <string>
#include <vector>

// The command's own files in a savegame's directory: the uncompressed
// savegame as extracted, and as last packed.
constexpr char WJ_UNCOMPRESSED_DATA[] = "uncompressed.data";
constexpr char WJ_UNCOMPRESSED_TMP[] = "uncompressed.tmp";

// The whole tool: what main runs, with the exit status it returns.
int wjpack_main(int argc, char** argv);

void usage(const char* name);

class CommandRun;
// The directory that receives the extraction of the savegame named
// filename, made as the run's own (see CommandRun): the name without its
// extension, or, when that is taken, the first of name.0 to name.99 that is
// free; with --forcedir an existing directory of that name is reused.
std::string createoutputdirectory(const char* filename, CommandRun& run);

void wjsavegame_readCompressed(const char* filename);
void wjsavegame_writeCompressed(const char* directory);

// The new savegame's name for the savegame named savegame, beside it as
// packing names its own: the name without its extension, then "_new.sav".
std::string new_savegame_of(const char* savegame);
// The line that opens a command that writes a new savegame from source.
void say_new_savegame(const std::string& output, const char* source);

// -s: a new savegame made from the savegame named filename, with the fields
// each argument PATH=VALUE names set to its value (see edit.cpp).
void wjsavegame_setFields(const std::vector<std::string>& arguments, const char* filename);
// -d: what differs between the savegames a and b, said as lines or, with
// json, as one JSON object; writes nothing. The exit status: 0 when they
// hold the same savegame, 1 when they differ, -1 when one cannot be read.
int wjsavegame_compare(const char* a, const char* b, bool json);
