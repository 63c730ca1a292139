// The console lines of the codec. The tool once decoded and encoded whole
// buffers, with an output room that grew in steps of 128 MiB, and printed a
// line for each library call and each growth; players and their scripts know
// those lines. The passes now stream, so the lines are computed here, after a
// pass, from its trace and the size of its input: exactly the lines, and the
// failure, that the whole-buffer codec printed for the same input.
#pragma once

#include <cstddef>

#include "lz4helper_stream.h"

// The progress lines for a pass over srcSize bytes of input that went as the
// trace says.
void lz4helper_print_decoding(size_t srcSize, const lz4helper_dtrace& trace);
void lz4helper_print_encoding(size_t srcSize, const lz4helper_etrace& trace);

// The library's name for what stopped a pass; null after a pass that succeeded.
const char* lz4helper_failure(const lz4helper_dtrace& trace);
const char* lz4helper_failure(const lz4helper_etrace& trace);

// A failure's two lines: the pass's own ("ERROR: " and the name), and the
// one that ends the process ("ERROR: LZ4 " and the name, status -1).
void lz4helper_report(const char* failure);
[[noreturn]] void lz4helper_abort(const char* failure);
// Both, one after the other.
[[noreturn]] void lz4helper_end(const char* failure);
