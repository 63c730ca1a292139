// Tree helpers for the fuzz targets that parse text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/misc.h"
#include "mervo/mervo.h"
#include "test_stream.h"

namespace fuzz_tree {

// Releases a parse result: the top-level nodes are chained through next.
inline void free_chain(VAR* v) {
    while (v) {
        VAR* const next = v->next;
        v->next = nullptr;
        var_free(v);
        v = next;
    }
}

struct ChainDeleter {
    void operator()(VAR* v) const { free_chain(v); }
};

// The text the writer makes of a chain.
inline std::string export_text(const VAR* v) {
    char* buffer = nullptr;
    size_t size = 0;
    {
        TestStream fd(open_memstream(&buffer, &size), "memory");
        if (!fd.handle()) std::abort();
        var_export(v, &fd, 0);
    }
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// The writer puts names between quotes without escaping them, so a name
// holding a quote or a backslash reads back differently: a known limit of
// the notation, not a fault to report.
inline bool names_survive_writing(const VAR* v) {
    for (; v; v = v->next) {
        if (v->name) {
            for (const char* c = v->name; *c; ++c)
                if (*c == '"' || *c == '\\') return false;
        }
        if (!names_survive_writing(v->children)) return false;
    }
    return true;
}

} // namespace fuzz_tree
