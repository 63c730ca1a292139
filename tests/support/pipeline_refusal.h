// The pipeline's one seam for tests, to show what a run does when the system
// refuses a thread: the n-th thread that the pipeline starts from now on (1:
// the next) fails to start as the system's refusal would; 0 takes the
// refusal back. Returns how many starts the refusal set before still had to
// wait: 0 once it has happened. Defined in src/lz4helper/pipeline.cpp, and
// declared here only, since nothing in the tool calls it.
#pragma once

#include <cstddef>

size_t pipeline_refuse_thread_for_test(size_t n);
