// What the codec's source files share and nothing else needs.
#pragma once

#include <cstddef>

#define LZ4F_STATIC_LINKING_ONLY // LZ4F_errorCodes
#include <lz4frame.h>

// The tool's frame settings.
LZ4F_preferences_t lz4helper_preferences();
// Contexts; a failure to make one ends the process with its message.
LZ4F_dctx* lz4helper_create_dctx();
LZ4F_cctx* lz4helper_create_cctx();
