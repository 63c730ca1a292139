/*
 * Defines the settings with the defaults that stand unless walk_arguments changes them.
 */
#include "support/settings.h"

// A plain -v lowers this to 20; -vv raises it to 30.
int verbose = 25;
int dumpoffsets = 0;
int forcedir = 0;
int depends = 0;
const char* sep = "----------------------------------\n";
