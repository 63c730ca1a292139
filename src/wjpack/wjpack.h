// The command-line tool: its options, which set the run's settings
// (support/settings.h), and the two commands that take a savegame apart and
// build one again. The container stage they run on is container.h's, the
// look at savegames wjlook.h's.
#pragma once

#include <string>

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
