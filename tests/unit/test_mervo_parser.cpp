/*
 * Holds a text parser to exact results: the tree each input gives, every report it prints and
 * whether it ends the process. Two tables feed most of it, one of inputs that parse and one of
 * inputs that fail, and both are run again through the check that returns a bool and, for those
 * that parse, through reading in steps. Trees are compared as the compact text of describe(),
 * reports as captured console output. The later tests cover line and notation flags, nesting
 * limits, files, UTF-16 and trees that are exported and parsed back. Reading in steps follows a
 * fixed order: make the text, check it, then take levels from it.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "test_mervo_helpers.h"
#include "text_steps.h"

namespace {

using namespace std::string_literals;

// Builds one expected report. The message brings its own line feed, and rest is the input from the
// byte where the parser stood, so "[1 2]" gives rest "2]". Reports that follow each other are
// joined with +.
std::string report(int line, const std::string& message, const std::string& rest) {
    return "Parser error at line " + std::to_string(line) + ": " + message + ">>>>" + rest + "<<<<\n\n";
}

// Inputs that parse, with the tree they give.
struct Accepted {
    // A std::string, since some inputs hold a zero byte. Their literals need the s suffix: without
    // it "[1]\0[garbage" would be cut to "[1]" and the case would no longer show that parsing ends
    // at the zero.
    std::string input;
    // In the notation of describe(): siblings at the top level are parted by a space, those inside
    // a list or block by a comma.
    std::string tree;
};

// Each entry has to parse without a report, as AcceptedInputs expects empty output; an input that
// parses but prints belongs in a test of its own. Some results are easy to misread: a key without
// a value leaves nothing behind, a key without its colon becomes a string value, and 010 is octal
// and gives 8.
const Accepted ACCEPTED[] = {
    {"{}", "{}"},
    {"", ""},
    {" \t\r\v\f\n// only a comment\n/* and a block */ ", ""},
    {"[null]", "[null]"},
    {"{\"a\": null}", "{a=null}"},
    {"{\"a\": }", "{}"},
    {"{\"a\" 1}", "{s:a,i:1}"},
    {"[1, 2,]", "[i:1,i:2]"},
    {"[1,,2]", "[i:1,i:2]"},
    {"[\"k\": 1, {\"m\": []}]", "[k=i:1,{m=[]}]"},
    {"1 \"a\" [2]", "i:1 s:a [i:2]"},
    {"1 } ignored [", "i:1"},
    {"[1]\0[garbage"s, "[i:1]"},
    // numbers
    {"[007, 010, 0X1F, -0x10, 0xff, 1.0e5, 1., -.5, 1.5e3]",
     "[i:7,i:8,i:31,i:-16,i:255,f:100000,f:1,f:-0.5,f:1500]"},
    {"[18446744073709551615, 0xFFFFFFFFFFFFFFFF, -9223372036854775808]",
     "[i:-1,i:-1,i:-9223372036854775808]"},
    // beyond 64 bits: the nearest value, kept as written for the field to refuse
    {"[18446744073709551616, -9223372036854775809]", "[i:-1,i:-9223372036854775808]"},
    {"[1\"a\"]", "[i:1,s:a]"},
    // strings
    {"['it\"s', \"it's\"]", "[s:it\"s,s:it's]"},
    {"\"\\b\\f\\n\\r\\t\\\"\\/\\\\\\'\\x\"", "s:\b\f\n\r\t\"/\\'x"},
    {"[\"\", '']", "[s:,s:]"},
    {"\"cut off", "s:cut off"},
    {"\"ends in a backslash\\", "s:ends in a backslash"},
    {"{\"na\\tme\": 1}", "{na\tme=i:1}"},
    // raw data
    {"[hex(\"\"), hex(\"aB\"), hex(\"007fA0\")]", "[raw:,raw:AB,raw:007FA0]"},
    {"{\"d\": hex(\"01\")}", "{d=raw:01}"},
    // comments anywhere between tokens
    {"{\"a\" /* c */ : // line\n 1 / }", "{a=i:1}"},
    {"1 /* never closed ]", "i:1"},
    // a byte-order mark in front of the text, as editors on Windows write it
    {"\xEF\xBB\xBF{\"a\": 1}", "{a=i:1}"},
    {"\xEF\xBB\xBF", ""},
};

// Parses each input whole. The output is compared as well as the tree, so a report printed on the
// way to a right tree still fails.
TEST(MervoParser, AcceptedInputs) {
    for (const Accepted& c : ACCEPTED) {
        const Parsed parsed = parse_text(c.input);
        EXPECT_FALSE(parsed.outcome.exited) << c.input;
        EXPECT_EQ(parsed.outcome.out, "") << c.input;
        EXPECT_EQ(parsed.tree, c.tree) << c.input;
    }
}

// Inputs that fail, with every report printed; all end the process with -1.
struct Rejected {
    // May hold a zero byte too: "[1\0]" ends at the zero, so the parser misses the closing
    // bracket.
    std::string input;
    // All reports in the order printed, before native_text is applied. Some inputs give two, as
    // hex( "AB") does: one for the string that does not start, one for the byte left over.
    std::string output;
};

// The number in an "unexpected" message is the byte widened from a signed char, so 0x32 is the
// digit 2 but 0xC3 shows as 0xFFFFFFC3. The rest shows where the parser stood, which may be past
// the value at fault: for "[3.5e38]", too large for a float, only "]" is left.
const Rejected REJECTED[] = {
    {"{\n  \"date\": 1,\n  \"money\": : 2\n}\n", report(3, "unexpected :\n", ": 2\n}\n")},
    {"[1 2]", report(1, "unexpected 0x32\n", "2]")},
    {"[1 -2]", report(1, "unexpected 0x2D\n", "-2]")},
    {"08", report(1, "unexpected 0x38\n", "8")},
    {"1e5", report(1, "unexpected 0x65\n", "e5")},
    {".5", report(1, "unexpected 0x2E\n", ".5")},
    {"+1", report(1, "unexpected 0x2B\n", "+1")},
    {"[true]", report(1, "unexpected 0x74\n", "true]")},
    {"[nul]", report(1, "unexpected 0x6E\n", "nul]")},
    {"[hex]", report(1, "unexpected 0x68\n", "hex]")},
    {"[\xC3\xA9]", report(1, "unexpected 0xFFFFFFC3\n", "\xC3\xA9]")},
    {"[0x1.5]", report(1, "unexpected mixed hex/float value\n", "]")},
    {"[3.5e38]", report(1, "unexpected mixed value\n", "]")},
    {"[- 1]", report(1, "unexpected mixed value\n", "- 1]")},
    {"{\"a\": , 1}", report(1, "unexpected comma without variable value after :\n", ", 1}")},
    {"{\"a\": \"b\": 1}", report(1, "unexpected key definition, unexpected :,\n", ": 1}")},
    {"[:]", report(1, "unexpected :\n", ":]")},
    {"[1}", report(1, "missing ]\n", "}")},
    {"{\"a\": [1]]", report(1, "missing }\n", "]")},
    {"[[1]", report(1, "EOF, missing ]\n", "")},
    {"{\"a\": \"cut off", report(1, "EOF, missing }\n", "")},
    {"[1\0]"s, report(1, "EOF, missing ]\n", "")},
    {"[\"\\u00e9\"]", report(1, "Can't read string, unicode escapes not supported\n", "u00e9\"]")},
    {"hex(\"ABC\")", report(1, "Can't read hex data, unknown char 0x22\n", "\")")},
    {"hex(\"0G\")", report(1, "Can't read hex data, unknown char 0x47\n", "G\")")},
    {"hex(\"A B\")", report(1, "Can't read hex data, unknown char 0x20\n", " B\")")},
    {"hex( \"AB\")",
     report(1, "Expected start of string\n", " \"AB\")") + report(1, "unexpected 0x20\n", " \"AB\")")},
    {"hex(\"AB\" )", report(1, "expected closing bracket ) for opening hex(\n", " )")},
    {"hex(\"AB", report(1, "Can't import hex data, closing string missing\n", "") +
                      report(1, "unexpected 0x00\n", "")},
    // line feeds after null, in strings and in block comments are counted
    {"[null\n\"a\nb\" /* x\n */\n 1 2]", report(5, "unexpected 0x32\n", "2]")},
    {"\r\r1 2", report(1, "unexpected 0x32\n", "2")},
    // the mark counts only at the very start, and lines count as without it
    {" \xEF\xBB\xBF{}", report(1, "unexpected 0xFFFFFFEF\n", "\xEF\xBB\xBF{}")},
    {"\xEF\xBB\xBF[\n1 2]", report(2, "unexpected 0x32\n", "2]")},
    // the window shows at most 100 bytes
    {"[1 " + std::string(150, '9') + "]", report(1, "unexpected 0x39\n", std::string(100, '9'))},
};

// Runs each input twice, by the parse that ends the process and by the check that returns false,
// and wants the same reports from both.
TEST(MervoParser, RejectedInputs) {
    for (const Rejected& c : REJECTED) {
        const Parsed parsed = parse_text(c.input);
        EXPECT_TRUE(parsed.outcome.exited) << c.input;
        EXPECT_EQ(parsed.outcome.status, -1) << c.input;
        EXPECT_EQ(parsed.outcome.out, native_text(c.output)) << c.input;
        // A check prints the same reports, and then hands the failure back.
        const VarText text = var_text_of(c.input.data(), c.input.size());
        VarCheck check;
        bool passed = true;
        const Outcome checked = capture([&] { passed = var_text_try_check(&text, &check); });
        EXPECT_FALSE(checked.exited) << c.input;
        EXPECT_FALSE(passed) << c.input;
        // Both sides are captured output, so native_text is not needed here as it is for the
        // expected text above.
        EXPECT_EQ(checked.out, parsed.outcome.out) << c.input;
    }
}

// Messages about an edited file name the line of a value and show an integer
// in the notation the person editing wrote it in; the parser notes both.
TEST(MervoParser, NotesTheLineAndTheNotationOfEachValue) {
    VAR* root = parse_quietly("{\"a\": 1,\n\"b\": [\n  'x\ny', null,\n  {}, hex(\"00\")],\n\n"
                              "\"c\": [0x1F, 007, -0, 2.50, 1.5e3, 18446744073709551615, 9223372036854775807, -12,\n"
                              "-0X10, 0xFFFFFFFFFFFFFFFF, 0]}");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->line, 1);
    const VAR* b = var_get_child(root, "b");
    EXPECT_EQ(b->line, 2);
    const int element_lines[] = {3, 4, 5, 5};
    int i = 0;
    for (const VAR* e = b->children; e != nullptr; e = e->next) EXPECT_EQ(e->line, element_lines[i++]);
    // One entry for each number in "c", in order. A zero alone, with or without a sign, is not
    // octal, while 007 is. 18446744073709551615 is above the signed range and flagged so;
    // 9223372036854775807 is the last that is not.
    const int flags[] = {VAR_FLAG_HEX, VAR_FLAG_OCTAL, 0, 0, 0, VAR_FLAG_ABOVE_INT64, 0, 0,
                         VAR_FLAG_HEX, VAR_FLAG_HEX | VAR_FLAG_ABOVE_INT64, 0};
    i = 0;
    for (const VAR* n = var_get_child(root, "c")->children; n != nullptr; n = n->next, ++i) {
        EXPECT_EQ(n->line, i < 8 ? 7 : 8);
        EXPECT_EQ(n->flags, flags[i]) << i;
    }
    // Shows that the loop met all eleven numbers; a shorter list would otherwise pass unnoticed.
    EXPECT_EQ(i, 11);
    // What a value cannot show of how it was written is kept as written.
    const VAR* spelt = parse_quietly("[2.50, 1.5e3, -0x10000000000000000, 1]");
    // Floats and numbers beyond 64 bits keep their text in vstr; the plain 1 keeps none, so its
    // vstr is null.
    const char* const written[] = {"2.50", "1.5e3", "-0x10000000000000000", nullptr};
    i = 0;
    for (const VAR* n = spelt->children; n != nullptr; n = n->next, ++i) {
        // Null is turned into "(none)" on both sides, because a std::string must not be made from
        // a null pointer.
        EXPECT_EQ(n->vstr != nullptr ? std::string(n->vstr) : "(none)", written[i] ? written[i] : "(none)");
    }
    // The third number is 16 to the power 16, or 2 to the power 64, one more than 64 bits can
    // hold.
    EXPECT_EQ(spelt->children->next->next->flags, VAR_FLAG_HEX | VAR_FLAG_BEYOND_64_BITS);
    free_chain(const_cast<VAR*>(spelt));
    // A value given another kind forgets how it was written.
    VAR* first = var_get_child(root, "c")->children;
    // The node was read from 0x1F and carried VAR_FLAG_HEX until this call.
    var_set_int(first, 5);
    EXPECT_EQ(first->flags, 0);
    free_chain(root);
}

TEST(MervoParser, TopLevelCommaIsReportedButParsingGoesOn) {
    const Parsed parsed = parse_text("1, 2,\n[3]");
    EXPECT_FALSE(parsed.outcome.exited);
    EXPECT_EQ(parsed.tree, "i:1 i:2 [i:3]");
    EXPECT_EQ(parsed.outcome.out, native_text(report(1, "unexpected comma without array or object\n", ", 2,\n[3]") +
                                                  report(1, "unexpected comma without array or object\n", ",\n[3]")));
}

// Pins the limit from both sides: VAR_MAX_NESTING levels parse, one more is refused.
TEST(MervoParser, NestingIsBounded) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };

    VAR* deep = parse_quietly(nested(VAR_MAX_NESTING));
    int depth = 0;
    // Every list here holds at most one other, so following children alone counts the levels.
    for (const VAR* v = deep; v != nullptr; v = v->children) {
        ++depth;
    }
    EXPECT_EQ(depth, VAR_MAX_NESTING);
    free_chain(deep);

    const Parsed too_deep = parse_text(nested(VAR_MAX_NESTING + 1));
    EXPECT_TRUE(too_deep.outcome.exited);
    EXPECT_EQ(too_deep.outcome.status, -1);
    // The report starts at the bracket that goes over the limit. The window of 100 bytes then
    // holds that bracket and 99 closing ones, which takes a limit of at least 98.
    EXPECT_EQ(too_deep.outcome.out, native_text(report(1, "nesting too deep\n", "[" + std::string(99, ']'))));

    // Far deeper input must not exhaust the stack either.
    const Parsed hostile = parse_text(std::string(200000, '{'));
    EXPECT_EQ(hostile.outcome.status, -1);
}

// The line "Reading file" comes first in every case, also where opening fails, and a failure ends
// with -1 just as a faulty text does.
TEST(MervoParser, ImportFile) {
    TempDir dir;
    const std::string path = dir / "in.json";
    write_file(path, "// saved\n{\"a\": [1, 'x']}\n");
    VAR* result = nullptr;
    const Outcome read = capture([&] { result = var_import_file(path.c_str()); });
    EXPECT_FALSE(read.exited);
    EXPECT_EQ(read.out, native_text("Reading file " + path + "\n"));
    EXPECT_EQ(describe(result), "{a=[i:1,s:x]}");
    free_chain(result);

    const std::string missing = dir / "missing.json";
    const Outcome unopened = capture([&] { var_import_file(missing.c_str()); });
    EXPECT_EQ(unopened.status, -1);
    EXPECT_EQ(unopened.out,
              native_text("Reading file " + missing + "\nReading file " + missing + ", No such file or directory\n"));

    // Only a file is read: a directory is refused, saying what it is.
    const Outcome directory = capture([&] { result = var_import_file(dir.path().c_str()); });
    EXPECT_EQ(directory.status, -1);
    EXPECT_EQ(directory.out, native_text("Reading file " + dir.path() + "\nReading file " + dir.path() +
                                         ", it is a directory, not a file\n"));

    // Writes over the file read before. The 3 is on the second line, so the report must count
    // lines within the file.
    write_file(path, "{\"a\": [1,\n 2 3]}");
    const Outcome bad = capture([&] { var_import_file(path.c_str()); });
    EXPECT_EQ(bad.status, -1);
    EXPECT_EQ(bad.out, native_text("Reading file " + path + "\n" + report(2, "unexpected 0x33\n", "3]}")));
}

// ---- a text read in steps ---------------------------------------------------

TEST(MervoText, ReadInStepsACheckedTextGivesTheTreeOfAWholeParseQuietly) {
    // Starts from the accepted table, so an entry added there is also tested in steps.
    std::vector<Accepted> inputs(std::begin(ACCEPTED), std::end(ACCEPTED));
    // Cannot stand in the table: a whole parse reports its two top-level commas. Here the check
    // has already printed those reports, and the reading after it must stay quiet.
    inputs.push_back({"1, 2,\n[3, {\"a\": [4 \"b\"]}]", "i:1 i:2 [i:3,{a=[i:4,s:b]}]"});
    inputs.push_back({"{\"a\": {\"b\": {\"c\": [1, {}]}, \"d\": 2}}", "{a={b={c=[i:1,{}]},d=i:2}}"});
    for (const Accepted& c : inputs) {
        const VarText text = var_text_of(c.input.data(), c.input.size());
        VarCheck check;
        capture([&] { ASSERT_TRUE(var_text_try_check(&text, &check)) << c.input; });
        // The tree has to be the same whether blocks come with their contents or are entered level
        // by level.
        for (const bool open_blocks : {false, true}) {
            // A nameless node that gathers the top-level values as its children, so that one
            // var_free releases them all.
            VAR* holder = var_create(nullptr, VAR_NONE);
            const Outcome read =
                capture([&] { text_steps::read_level(text, var_text_top(&text), holder, open_blocks); });
            EXPECT_EQ(read.out, "") << c.input;
            EXPECT_EQ(describe(holder->children), c.tree) << c.input;
            var_free(holder);
        }
    }
}

// A block read with its keys and values leaves the lists and blocks among
// them in the text.
TEST(MervoText, ABlockReadOpenLeavesWhatItHoldsInTheText) {
    const std::string input = "[{\"a\": [1], \"b\": {\"c\": 2}, \"d\": 3}, [4]]";
    const VarText text = var_text_of(input.data(), input.size());
    VarLevel top = var_text_top(&text);
    // The true asks for blocks to be read with their contents. It does not open a list: this one
    // still comes back flagged as left in the text.
    const Owned<VAR, var_free> list(var_text_next(&text, &top, true));
    EXPECT_EQ(list->flags, VAR_FLAG_IN_TEXT);
    // A node left in the text is entered by a level of its own, from which var_text_next takes one
    // element per call.
    VarLevel inside = var_text_inside(list.get());
    const Owned<VAR, var_free> block(var_text_next(&text, &inside, true));
    EXPECT_EQ(block->flags, 0);
    // For "a", "b" and "d": the list and the block stay in the text, the number is read.
    const int in_text[] = {VAR_FLAG_IN_TEXT, VAR_FLAG_IN_TEXT, 0};
    int i = 0;
    for (const VAR* child = block->children; child != nullptr; child = child->next) EXPECT_EQ(child->flags, in_text[i++]);
    EXPECT_EQ(i, 3);
    const Owned<VAR, var_free> second(var_text_next(&text, &inside, true));
    EXPECT_EQ(second->flags, VAR_FLAG_IN_TEXT);
    // Null marks the end of the level, after the two elements of the list.
    EXPECT_EQ(var_text_next(&text, &inside, true), nullptr);
}

TEST(MervoText, ACheckSaysWhereTheReportThatEndedItPoints) {
    const struct {
        std::string input;
        // Counted in bytes from 0: in {"a": 1 2} the 2 is byte 8. Where the input ends too early
        // it is the size of the text, 5 for the third case.
        size_t stop;
    } cases[] = {
        {"{\"a\": 1 2}", 8},
        {"{\"a\": [1}", 8},
        {"\n[[1]", 5},
        {"[hex(\"0G\")]", 7},
        {"{\"a\": \xE2\x80\x9C" "b\xE2\x80\x9D}", 6},
    };
    for (const auto& c : cases) {
        const VarText text = var_text_of(c.input.data(), c.input.size());
        VarCheck check;
        bool passed = true;
        capture([&] { passed = var_text_try_check(&text, &check); });
        EXPECT_FALSE(passed) << c.input;
        EXPECT_EQ(check.stop, c.stop) << c.input;
    }
}

// An unknown escape is a note, not a fault: the check passes and prints nothing.
TEST(MervoText, ACheckNotesTheStringsWithEscapesTheNotationDoesNotKnow) {
    const std::string input = "[\"C:\\mods\\new\",\n \"\\q\\q\\m\", 'known: \\' \\\" \\/ \\\\ \\b \\f \\n \\r \\t',\n\n"
                              " {\"k\\ey\": 1}]";
    const VarText text = var_text_of(input.data(), input.size());
    VarCheck check;
    const Outcome checked = capture([&] { EXPECT_TRUE(var_text_try_check(&text, &check)); });
    EXPECT_EQ(checked.out, "");
    ASSERT_EQ(check.unknown_escapes.size(), 3u);
    // One entry for each string that has any, with each byte named once: "\q\q\m" gives "qm". In
    // "C:\mods\new" only m is noted, as \n is a known escape. The string of known escapes adds no
    // entry, and a key counts like a value.
    const std::pair<int, std::string> expected[] = {{1, "m"}, {2, "qm"}, {4, "e"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(check.unknown_escapes[i].line, expected[i].first);
        EXPECT_EQ(check.unknown_escapes[i].bytes, expected[i].second);
    }
    // The escape keeps its meaning: the byte stands for itself.
    EXPECT_EQ(parse_text(input).tree, "[s:C:mods\new,s:qqm,s:known: ' \" / \\ \b \f \n \r \t,{key=i:1}]");
}

// Text as UTF-16 in the given byte order.
std::string utf16(const std::u16string& text, bool big_endian) {
    // Writes each unit as two bytes: 0x20AC becomes 20 AC in big-endian order and AC 20 in
    // little-endian. No byte-order mark is added; the callers put it in front.
    std::string out;
    for (const char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        out += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return out;
}

TEST(MervoText, Utf16WithItsByteOrderMarkIsReadAsTheSameTextInUtf8) {
    const std::u16string braces = u"{\"name\": \"\u00DCbersicht \u20AC\"}\r\n";
    // The literal is split after \x9C because the b that follows is a hex digit and would be taken
    // into the escape.
    const std::string as_utf8 = "{\"name\": \"\xC3\x9C" "bersicht \xE2\x82\xAC\"}\r\n";
    // The mark of UTF-16 is dropped from the text, whereas that of UTF-8 stays in it for the
    // parser to skip. A lone 0xD800 is written as three bytes, ED A0 80. The case without a mark
    // gives its length as 4, since its text holds zero bytes.
    const struct {
        std::string file;
        std::string text;
        int encoding;
    } cases[] = {
        {"\xFF\xFE" + utf16(braces, false), as_utf8, VAR_TEXT_UTF16LE},
        {"\xFE\xFF" + utf16(braces, true), as_utf8, VAR_TEXT_UTF16BE},
        // a character beyond the first 65536 takes two units
        {"\xFF\xFE" + utf16(u"\U0001F600", false), "\xF0\x9F\x98\x80", VAR_TEXT_UTF16LE},
        // a unit without its partner, and an odd last byte, keep what they hold
        {"\xFE\xFF" + utf16(u"\xD800" "a", true) + "b", "\xED\xA0\x80" "ab", VAR_TEXT_UTF16BE},
        {"\xFF\xFE", "", VAR_TEXT_UTF16LE},
        // without the mark, the bytes are the text
        {utf16(u"{}", false), std::string("{\0}\0", 4), VAR_TEXT_UTF8},
        {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}", VAR_TEXT_UTF8},
    };
    for (const auto& c : cases) {
        const VarText text = var_text_of(c.file.data(), c.file.size());
        EXPECT_EQ(std::string(text.bytes.get(), text.size), c.text) << c.file;
        // size does not count this closing zero, which has to follow the converted text as well.
        EXPECT_EQ(text.bytes.get()[text.size], '\0');
        EXPECT_EQ(text.encoding, c.encoding) << c.file;
    }
    // A parse from a buffer converts the same way, not only var_text_of.
    EXPECT_EQ(parse_text("\xFF\xFE" + utf16(braces, false)).tree, "{name=s:\xC3\x9C" "bersicht \xE2\x82\xAC}");
}

// Linux only: a thread with a stack of a given size (pthread), the size a
// process gets with ulimit -s 128.
#ifndef _WIN32
void on_a_stack_of_128_kib(std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    // Captures nothing, so it converts to the plain function pointer pthread_create takes; the
    // work comes in through the void pointer.
    const auto run = [](void* work) -> void* {
        (*static_cast<std::function<void()>*>(work))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
    // The thread uses fn, a parameter of this function, so the function must not return before the
    // thread has ended.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(MervoParser, TheDeepestNestingItTakesNeedsNoLargeStack) {
    const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Blocks nest through a key, unlike lists: a depth of 2 gives {"a": {"a": 1}}.
    const auto blocks = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "{\"a\": ";
        return text + "1" + std::string(depth, '}');
    };
    on_a_stack_of_128_kib([&] {
        for (const std::string& text : {arrays(VAR_MAX_NESTING), blocks(VAR_MAX_NESTING)}) {
            const Outcome built = capture([&] { free_chain(parse_quietly(text)); });
            EXPECT_FALSE(built.exited);
            EXPECT_EQ(built.out, "");
            // Checked, and read in steps down to the innermost level.
            const VarText steps = var_text_of(text.data(), text.size());
            VarCheck check;
            EXPECT_TRUE(var_text_try_check(&steps, &check));
            VarLevel level = var_text_top(&steps);
            int depth = 0;
            for (;;) {
                // Owned by this turn of the loop only. The level taken from it is used in the next
                // turn, after the node is released, while the text in steps lives on.
                const Owned<VAR, var_free> v(var_text_next(&steps, &level, false));
                // Lists end in an empty one, which gives null; blocks end in the 1, which is a
                // value and not left in the text.
                if (!v || (v->flags & VAR_FLAG_IN_TEXT) == 0) break;
                level = var_text_inside(v.get());
                ++depth;
            }
            EXPECT_EQ(depth, VAR_MAX_NESTING);
        }
        for (const std::string& text : {arrays(VAR_MAX_NESTING + 1), blocks(VAR_MAX_NESTING + 1)}) {
            const Parsed refused = parse_text(text);
            EXPECT_EQ(refused.outcome.status, -1);
            // The first 42 characters take in the message, its line feed and one ">". What follows
            // differs between lists and blocks.
            EXPECT_EQ(refused.outcome.out.substr(0, 42), "Parser error at line 1: nesting too deep\n>");
        }
    });
}
#endif

// ---- written and read back ---------------------------------------------------

TEST(MervoRoundTrip, TreeComesBackWithIntegersAsInt64AndNoComments) {
    // Types may change on the way: an int comes back as an int64, and a style does not last. -2 in
    // 32-bit hex is 0xFFFFFFFE, which reads as 4294967294, while -1 in 64-bit hex fills all 64
    // bits and reads as -1.
    VAR* root = var_create(nullptr, VAR_MAP);
    var_add_child(root, var_comment(var_create_string("name", "a\"b/c\\d\te\nf"), "dropped"));
    var_add_child(root, var_create_int("severity", 3));
    var_add_child(root, var_create_int64("money", INT64_MIN));
    var_add_child(root, var_change_style(var_create_int("negative", -2), VAR_STYLE_HEX32));
    var_add_child(root, var_change_style(var_create_int64("wide", -1), VAR_STYLE_HEX64));
    VAR* list = var_create("list", VAR_ARRAY);
    var_add_child(list, var_create_string(nullptr, nullptr));
    var_add_child(list, var_create(nullptr, VAR_MAP));
    var_add_child(list, var_create_float(nullptr, -0.75f));
    var_add_child(root, list);
    char* bytes = static_cast<char*>(std::malloc(2));
    // The second byte is zero, so the length 2 is given explicitly; string functions would stop
    // after the first.
    std::memcpy(bytes, "\xFF\x00", 2);
    var_add_child(root, var_set_raw(var_create("raw", VAR_NONE), bytes, 2));

    VAR* back = parse_quietly(export_text(root));
    EXPECT_EQ(describe(back), "{name=s:a\"b/c\\d\te\nf,severity=i:3,money=i:-9223372036854775808,"
                              "negative=i:4294967294,wide=i:-1,list=[null,{},f:-0.75],raw=raw:FF00}");
    // The same 32 bits taken as a signed number are -2 again.
    EXPECT_EQ(var_aslong(var_get_child(back, "negative")), -2);
    EXPECT_EQ(var_get_child(back, "name")->comment, nullptr);
    free_chain(back);
    var_free(root);
}

TEST(MervoRoundTrip, EveryNonZeroByteOfAString) {
    std::string text;
    // Starts at 1, as a zero would end the C string passed to var_create_string.
    for (int c = 1; c < 256; ++c) {
        text += static_cast<char>(c);
    }
    VAR* v = var_create_string("all", text.c_str());
    VAR* back = parse_quietly(export_text(v));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->vtype, VAR_STRING);
    EXPECT_EQ(std::string(back->vstr), text);
    free_chain(back);
    var_free(v);
}

TEST(MervoRoundTrip, FloatsFromTenToTheMinusTwelveComeBackExactly) {
    // 16777217 has no float of its own and is already 16777216 here. FLT_MAX has to come back
    // although the parser refuses 3.5e38, a little above it.
    const float values[] = {1e-12f, -1e-12f, 0.1f, 1.0f / 3.0f, 123456.789f, 16777217.0f, FLT_MAX, -FLT_MAX};
    for (const float value : values) {
        VAR* v = var_create_float(nullptr, value);
        VAR* back = parse_quietly(export_text(v));
        ASSERT_NE(back, nullptr);
        // Whole values must be written so that they still read as floats; bare digits would come
        // back as an int64.
        EXPECT_EQ(back->vtype, VAR_FLOAT);
        EXPECT_EQ(back->vfloat, value) << export_text(v);
        free_chain(back);
        var_free(v);
    }
}

TEST(MervoRoundTrip, TopLevelChainComesBackWithOneReportPerComma) {
    VAR* first = var_create_int(nullptr, 1);
    // Linked by hand, since top-level values have no parent to add them to; this is also why
    // free_chain releases them.
    first->next = var_create_string("s", "x");
    first->next->next = var_create(nullptr, VAR_ARRAY);
    const Parsed parsed = parse_text(export_text(first));
    EXPECT_FALSE(parsed.outcome.exited);
    EXPECT_EQ(parsed.tree, "i:1 s=s:x []");
    const std::string comma = "unexpected comma without array or object\n";
    EXPECT_EQ(parsed.outcome.out,
              native_text(report(1, comma, ",\n\"s\": \"x\",\n[\n]\n") + report(2, comma, ",\n[\n]\n")));
    free_chain(first);
}

} // namespace
