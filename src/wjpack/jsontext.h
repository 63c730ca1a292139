// JSON for programs (-l --json, -d --json): texts made valid JSON whatever
// bytes a savegame holds in them.
#pragma once

#include <cstddef>
#include <string>

// A text in JSON, in quotes: the bytes as they are where they are UTF-8,
// each other byte as the character of its value.
std::string json_text(const char* bytes, size_t len);
std::string json_text(const std::string& text);
