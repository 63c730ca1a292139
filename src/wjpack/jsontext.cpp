// Texts in JSON.
#include "wjpack/jsontext.h"

#include <cstdio>

#include "support/memfunc.h"

// Goes through the bytes once, copying multi-byte sequences whole and escaping single bytes where
// JSON needs it; empty input gives just the two quotes.
std::string json_text(const char* bytes, size_t len) {
    std::string out = "\"";
    for (size_t i = 0; i < len;) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t sequence = utf8_sequence(bytes + i, len - i);
        // Any other result falls through to the single-byte cases, which advance i by one.
        if (sequence > 1) {
            out.append(bytes + i, sequence);
            i += sequence;
            continue;
        }
        char escaped[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
        ++i;
    }
    return out + "\"";
}

std::string json_text(const std::string& text) {
    return json_text(text.data(), text.size());
}
