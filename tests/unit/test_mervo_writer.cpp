#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "test_mervo_helpers.h"

namespace {

// Builds a tree with each kind of value, an empty array, a hex style and a comment. It must stay
// in step with WORKED_EXAMPLE_TEXT below, and the caller frees the root.
VAR* worked_example() {
    VAR* root = var_create(nullptr, VAR_MAP);
    var_add_child(root, var_create_string("name", "a\"b/c"));
    var_add_child(root, var_create_int("severity", 3));
    var_add_child(root, var_create_int64("money", -5));
    VAR* signature = var_create("signature", VAR_ARRAY);
    var_add_child(signature, var_create_int(nullptr, 87));
    var_add_child(signature, var_change_style(var_create_int(nullptr, 74), VAR_STYLE_HEX32));
    var_add_child(root, signature);
    var_add_child(root, var_create("mods", VAR_ARRAY));
    VAR* entries = var_comment(var_create("entries", VAR_MAP), "entries");
    var_add_child(entries, var_create_string("key", nullptr));
    var_add_child(entries, var_create_float("value", 0.5f));
    var_add_child(root, entries);
    char* date = static_cast<char*>(std::malloc(3));
    // The first byte is zero, so the data can be written in full only by its stored length of 3.
    std::memcpy(date, "\x00\x7F\xA0", 3);
    var_add_child(root, var_set_raw(var_create("date", VAR_NONE), date, 3));
    return root;
}

// Each level indents by two spaces, and an empty array still takes two lines. A comment gets its
// own line above the name. The 74 in hex style is 4A, filled up to eight digits.
const char* const WORKED_EXAMPLE_TEXT =
    "{\n"
    "  \"name\": \"a\\\"b\\/c\",\n"
    "  \"severity\": 3,\n"
    "  \"money\": -5,\n"
    "  \"signature\": [\n"
    "    87,\n"
    "    0x0000004A\n"
    "  ],\n"
    "  \"mods\": [\n"
    "  ],\n"
    "  /* entries */\n"
    "  \"entries\": {\n"
    "    \"key\": null,\n"
    "    \"value\": 0.50000000000000000000\n"
    "  },\n"
    "  \"date\": hex(\"007FA0\")\n"
    "}\n";

TEST(MervoWriter, WorkedExample) {
    VAR* root = worked_example();
    EXPECT_EQ(export_text(root), WORKED_EXAMPLE_TEXT);
    var_free(root);
}

// Rounding happens at the twentieth place: 1e-20 still shows a final 1, while 4e-21 becomes zero
// but keeps its sign. FLT_MAX has 39 digits before the point, so with the point and the decimals
// it needs 60 characters.
TEST(MervoWriter, FloatsHaveTwentyPlacesAndNoExponent) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.1f, "0.10000000149011611938"},
        {1e-20f, "0.00000000000000000001"},
        {4e-21f, "0.00000000000000000000"},
        {-4e-21f, "-0.00000000000000000000"},
        {-0.0f, "-0.00000000000000000000"},
        {-2.5f, "-2.50000000000000000000"},
        {FLT_MAX, "340282346638528859811704183484516925440.00000000000000000000"},
    };
    for (const auto& c : cases) {
        VAR* v = var_create_float(nullptr, c.value);
        EXPECT_EQ(export_text(v), std::string(c.text) + "\n");
        var_free(v);
    }
}

// The type decides what a style means. For VAR_INT64, HEX32 and HEX16 both print the low 32 bits
// with eight digits, so 0x1234567890 becomes 0x34567890, and style 3 prints them as a signed
// number. For VAR_INT the digits are a minimum: 300 in HEX8 needs three and gives 0x12C. HEX64 has
// no effect on a VAR_INT.
TEST(MervoWriter, IntegerStyles) {
    const struct {
        int vtype;
        int64_t value;
        int style;
        const char* text;
    } cases[] = {
        {VAR_INT64, INT64_MIN, VAR_STYLE_DEFAULT, "-9223372036854775808"},
        {VAR_INT64, -1, VAR_STYLE_HEX64, "0xFFFFFFFFFFFFFFFF"},
        {VAR_INT64, 0xAB, VAR_STYLE_HEX64, "0x00000000000000AB"},
        {VAR_INT64, 0x100000012LL, VAR_STYLE_HEX32, "0x00000012"},
        {VAR_INT64, 0x1234567890LL, VAR_STYLE_HEX16, "0x34567890"},
        {VAR_INT64, 4294967295LL, 3, "-1"},
        {VAR_INT, 300, VAR_STYLE_HEX8, "0x12C"},
        {VAR_INT, -1, VAR_STYLE_HEX8, "0xFFFFFFFF"},
        {VAR_INT, 255, VAR_STYLE_HEX16, "0x00FF"},
        {VAR_INT, 7, VAR_STYLE_HEX64, "7"},
        {VAR_INT, INT32_MIN, VAR_STYLE_DEFAULT, "-2147483648"},
    };
    for (const auto& c : cases) {
        VAR* v = var_create(nullptr, c.vtype);
        v->vint = c.value;
        var_change_style(v, c.style);
        EXPECT_EQ(export_text(v), std::string(c.text) + "\n") << c.value << " style " << c.style;
        var_free(v);
    }
}

// The first eight bytes of the text get a backslash. Control byte 01, 7F, the two bytes above 7F
// and the single quote pass through unchanged.
TEST(MervoWriter, StringsEscapeExactlyEightBytes) {
    const std::string text = "\b\t\n\f\r\"/\\\x01\x7F\xC3\xA9'";
    VAR* v = var_create_string(nullptr, text.c_str());
    EXPECT_EQ(export_text(v), "\"\\b\\t\\n\\f\\r\\\"\\/\\\\\x01\x7F\xC3\xA9'\"\n");
    var_set_string(v, "");
    EXPECT_EQ(export_text(v), "\"\"\n");
    var_free(v);
}

// The writer's two pieces on their own: a quoted string as a node's value
// has it, and raw bytes as the hex digits between hex(" and ").
TEST(MervoWriter, AQuotedStringAndHexDigitsAlone) {
    const std::string text = "a\"b/c\n\xC3\xA9";
    EXPECT_EQ(written_text([&](FileStream* fd) { _var_writestring(fd, text.c_str()); }),
              "\"a\\\"b\\/c\\n\xC3\xA9\"");
    EXPECT_EQ(written_text([](FileStream* fd) { _var_export_export_hex(fd, "\x00\x7F\xA0", 3); }), "007FA0");
    EXPECT_EQ(written_text([](FileStream* fd) { _var_export_export_hex(fd, "", 0); }), "");
}

TEST(MervoWriter, LongStringsWithEscapesGrowTheBuffer) {
    const std::string text = std::string(700, '\\') + std::string(600, 'x') + "\n";
    VAR* v = var_create_string(nullptr, text.c_str());
    // The 700 backslashes double to 1400 and the line feed becomes two characters, so 1301 bytes
    // of input grow to 2002 between the quotes.
    EXPECT_EQ(export_text(v), "\"" + std::string(1400, '\\') + std::string(600, 'x') + "\\n\"\n");
    var_free(v);
}

// Unlike string values, names and comments are written without escapes. Siblings at level 0 are
// joined by a comma and a line feed, and a type the writer does not know still keeps its place in
// the chain.
TEST(MervoWriter, NamesAndCommentsVerbatimAndChainsAtLevelZero) {
    VAR* first = var_comment(var_create_int("we\"ird\\", 1), "a */ b");
    VAR* unknown = var_create("none", VAR_NONE);
    VAR* odd = var_create(nullptr, 128);
    VAR* raw = var_set_raw(var_create(nullptr, VAR_NONE), nullptr, 0);
    first->next = unknown;
    unknown->next = odd;
    odd->next = raw;
    EXPECT_EQ(export_text(first),
              "/* a */ b */\n"
              "\"we\"ird\\\": 1,\n"
              "\"none\": UNKNOWN TYPE,\n"
              "UNKNOWN TYPE,\n"
              "hex(\"\")\n");
    free_chain(first);
}

// A text file: said, written and in place, or a message naming it.
TEST(MervoWriter, ExportFileSaysItAndWritesTheFileWholeOrNamesIt) {
    TempDir dir;
    const std::string path = dir / "out.json";
    VAR* const tree = parse_quietly("{\"name\": \"a/b\", \"list\": [1, {}]}");

    Outcome ok = capture([&] { var_export_file(tree, path.c_str()); });
    EXPECT_FALSE(ok.exited);
    EXPECT_EQ(ok.out, native_text("Writing file " + path + "\n"));
    EXPECT_EQ(read_file(path), export_text(tree));

    const std::string missing = dir / "no/such.json";
    Outcome unopened = capture([&] { var_export_file(tree, missing.c_str()); });
    EXPECT_TRUE(unopened.exited);
    EXPECT_EQ(unopened.status, -1);
    EXPECT_EQ(unopened.out,
              native_text("Writing file " + missing + "\nWriting file " + missing + ", No such file or directory\n"));

#ifndef _WIN32
    // A full disk must end the run, not leave a truncated file behind
    // silently. Linux only: the device that is always full; the unit tests of
    // the file primitives show the same failure on Windows.
    Outcome full = capture([&] { var_export_file(tree, "/dev/full"); });
    EXPECT_TRUE(full.exited);
    EXPECT_EQ(full.status, -1);
    EXPECT_NE(full.out.find("/dev/full"), std::string::npos) << full.out;
#endif
    free_chain(tree);
}

} // namespace
