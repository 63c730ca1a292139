// Whether the disk can take what a command will write, asked before it
// writes anything: a run that surely cannot finish says so at once, with what
// it needs and what is free, instead of filling the disk first. Where the
// need is not known in advance, a disk that fills up ends the run as any
// full disk does, and the run gives back the room it took.
#pragma once

#include "support/filefunc.h"

// Packing: uncompressed.tmp in directory.
void check_room_for_packing(const char* directory);
// Extraction of the compressed savegame at fd into directory:
// uncompressed.data and the files taken from it. The stream is put back at
// its start.
void check_room_for_extraction(FileStream* fd, const char* directory);
