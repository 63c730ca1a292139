// The command-line tool: its options, which set the run's settings (settings.h),
// the container stage and the two commands.
#pragma once

#include <cstdint>
#include <cstdio>

#include "support/filefunc.h"
#include "support/settings.h"
#include "wjsavegame/wjsavegame.h"

// What wjsavegame_getMagic tells a compressed savegame by; an uncompressed one
// begins with WJ_MAGIC_SAVEGAME.
constexpr uint32_t WJ_MAGIC_LZ4 = 0x184D2204;

// The whole tool: what main runs, with the exit status it returns.
int wjpack_main(int argc, char** argv);

void usage(const char* name);
char* createoutputdirectory(const char* filename);

uint32_t wjsavegame_getMagic(FileStream* fd, const char* filename);
bool wjsavegame_decompress(FileStream* fd, const char* filename);
bool wjsavegame_compress(FileStream* fd, const char* filename);

void wjsavegame_readCompressed(const char* filename);
void wjsavegame_writeCompressed(const char* directory);
