// Helpers shared by the variant-tree tests: trees as compact text, the
// writer's output as a string, and parsing with the console captured.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>

#include "mervo/mervo.h"
#include "test_stream.h"
#include "test_support.h"

// Releases a top-level chain, which var_free alone does not follow.
inline void free_chain(VAR* v) {
    while (v != nullptr) {
        VAR* const next = v->next;
        var_free(v);
        v = next;
    }
}

// One line per tree: name=value, i:<int64>, n:<int32>, f:<float>, s:<text>,
// null, raw:<hex>, [..], {..}, none; siblings joined by ',' (top level: ' ').
inline std::string describe(const VAR* v, const char* separator = " ") {
    std::string out;
    for (; v != nullptr; v = v->next) {
        if (!out.empty()) {
            out += separator;
        }
        if (v->name != nullptr) {
            out += std::string(v->name) + "=";
        }
        char text[64];
        switch (v->vtype) {
        case VAR_INT64:
            std::snprintf(text, sizeof text, "i:%" PRId64, v->vint);
            out += text;
            break;
        case VAR_INT:
            std::snprintf(text, sizeof text, "n:%" PRId64, v->vint);
            out += text;
            break;
        case VAR_FLOAT:
            std::snprintf(text, sizeof text, "f:%.9g", static_cast<double>(v->vfloat));
            out += text;
            break;
        case VAR_STRING:
            out += v->vstr != nullptr ? "s:" + std::string(v->vstr) : "null";
            break;
        case VAR_RAW:
            out += "raw:";
            for (int64_t i = 0; i < v->vint; ++i) {
                std::snprintf(text, sizeof text, "%02X", static_cast<unsigned char>(v->vstr[i]));
                out += text;
            }
            break;
        case VAR_ARRAY:
            out += "[" + describe(v->children, ",") + "]";
            break;
        case VAR_MAP:
            out += "{" + describe(v->children, ",") + "}";
            break;
        default:
            out += "none";
            break;
        }
    }
    return out;
}

// What write writes to a stream.
inline std::string written_text(const std::function<void(FileStream*)>& write) {
    TestStream stream(temporary_stream());
    write(&stream);
    FILE* fd = stream.handle();
    std::fflush(fd);
    std::string text;
    std::rewind(fd);
    for (int c; (c = std::fgetc(fd)) != EOF;) {
        text += static_cast<char>(c);
    }
    return text;
}

// What var_export writes for the chain at level 0.
inline std::string export_text(const VAR* v) {
    return written_text([v](FileStream* fd) { var_export(v, fd, 0); });
}

struct Parsed {
    Outcome outcome; // the reports printed and how the parse ended
    std::string tree; // describe() of the result, when there was one
};

inline Parsed parse_text(const std::string& text) {
    Parsed parsed;
    parsed.outcome = capture([&] {
        VAR* const result = var_import_buffer(text.data(), text.size());
        parsed.tree = describe(result);
        free_chain(result);
    });
    return parsed;
}

// The first node of a parse that must succeed quietly; release with free_chain.
inline VAR* parse_quietly(const std::string& text) {
    return var_import_buffer(text.data(), text.size());
}
