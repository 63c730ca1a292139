/*
 * Checks the functions that build, read, change and link VAR nodes, without any parsing. A node
 * owns its name, comment, value and children, while its next pointer is only a link to a sibling.
 * Each test therefore frees a parent once for its whole subtree and frees detached nodes one by
 * one. The list tests look at first child, last child and count as well as order, since a parent
 * keeps a separate pointer to its last child that has to follow each change.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "test_mervo_helpers.h"

namespace {

// Appends the children in the order given and hands them to the new map. The caller frees the map
// alone, so a child passed here must not belong to another parent.
VAR* map_of(std::initializer_list<VAR*> children) {
    VAR* map = var_create(nullptr, VAR_MAP);
    for (VAR* child : children) {
        var_add_child(map, child);
    }
    return map;
}

// A VAR_INT64 of 2^32 or more gives 0; below that the low 32 bits are read as a signed number. So
// 4294967295 gives -1, and -4294967297 also gives -1 because its low half is all ones. INT64_MIN
// gives 0 since its low half is zero, whereas INT64_MAX gives 0 through the limit. The last row
// shows that the limit does not apply to VAR_INT.
TEST(MervoTree, AslongKeepsLowHalfUnlessInt64ReachesTwoToThe32) {
    struct Case {
        int vtype;
        int64_t vint;
        int32_t expected;
    };
    const Case cases[] = {
        {VAR_INT64, 4294967296LL, 0},
        {VAR_INT64, 4294967295LL, -1},
        {VAR_INT64, 2147483648LL, INT32_MIN},
        {VAR_INT64, -4294967297LL, -1},
        {VAR_INT64, -5, -5},
        {VAR_INT64, INT64_MIN, 0},
        {VAR_INT64, INT64_MAX, 0},
        {VAR_INT, -7, -7},
        // a VAR_INT never holds more than 32 bits, but its low half is all that counts
        {VAR_INT, 4294967296LL + 9, 9},
    };
    for (const Case& c : cases) {
        VAR* v = var_create(nullptr, c.vtype);
        // The field is set directly so that a VAR_INT can be given more than 32 bits.
        v->vint = c.vint;
        EXPECT_EQ(var_aslong(v), c.expected) << "vtype " << c.vtype << " vint " << c.vint;
        var_free(v);
    }
}

TEST(MervoTree, GettersGiveZeroOrNullForOtherTypes) {
    VAR* i = var_create_int("i", -1);
    VAR* f = var_create_float("f", 2.5f);
    VAR* s = var_create_string("s", "text");
    VAR* raw = var_set_raw(var_create("r", VAR_NONE), std::calloc(4, 1), 4);

    EXPECT_EQ(var_asint64(i), -1);
    // Getters do not convert between kinds: an integer read as a float gives 0, not -1.
    EXPECT_EQ(var_asfloat(i), 0.0f);
    EXPECT_EQ(var_aslong(f), 0);
    EXPECT_EQ(var_asint64(f), 0);
    EXPECT_EQ(var_asfloat(f), 2.5f);
    EXPECT_STREQ(var_asstring(s), "text");
    EXPECT_EQ(var_asstring(s), s->vstr) << "the node's own buffer, not a copy";
    // Raw data is kept in vstr too, but it has a length instead of an end mark, so it is not
    // handed out as text.
    EXPECT_EQ(var_asstring(raw), nullptr);
    EXPECT_EQ(var_aslong(s), 0);
    EXPECT_EQ(var_asstring(nullptr), nullptr);
    EXPECT_EQ(var_aslong(nullptr), 0);
    // A failed lookup gives null and the getter turns that into 0, so the two calls can be nested
    // without a check between them.
    EXPECT_EQ(var_asint64(var_get_child(i, "missing")), 0);
    for (VAR* v : {i, f, s, raw}) {
        var_free(v);
    }
}

TEST(MervoTree, CreateStringN) {
    VAR* empty = var_create_string_n("a", "xyz", 0);
    VAR* part = var_create_string_n("b", "xyz", 2);
    VAR* from_null = var_create_string_n("c", nullptr, 5);
    VAR* empty_text = var_create_string("d", "");
    EXPECT_EQ(empty->vstr, nullptr) << "length 0 is the null value";
    EXPECT_STREQ(part->vstr, "xy");
    EXPECT_EQ(from_null->vstr, nullptr);
    // Empty text and the null value are different: describe() shows the first as s: and the second
    // as null.
    ASSERT_NE(empty_text->vstr, nullptr);
    EXPECT_STREQ(empty_text->vstr, "");
    for (VAR* v : {empty, part, from_null, empty_text}) {
        var_free(v);
    }
}

// One node passes through several kinds in a row. After a change the field of the former kind must
// be cleared, or a reader could meet an old value; name, style, comment and children must stay.
TEST(MervoTree, SettersReplaceTheValueAndKeepTheRest) {
    VAR* v = var_create_string("n", "old");
    var_comment(var_change_style(v, VAR_STYLE_HEX8), "c");
    var_add_child(v, var_create_int(nullptr, 1));

    var_set_int64(v, 1LL << 40);
    EXPECT_EQ(v->vtype, VAR_INT64);
    EXPECT_EQ(v->vstr, nullptr);
    EXPECT_EQ(v->vint, 1LL << 40);

    var_set_float(v, -3);
    EXPECT_EQ(v->vtype, VAR_FLOAT);
    // The 1 << 40 stored above is gone, not merely hidden by the new type.
    EXPECT_EQ(v->vint, 0);
    EXPECT_EQ(v->vfloat, -3.0f);

    var_set_string(v, "new");
    var_set_string(v, v->vstr); // its own text: copied before the old one goes
    EXPECT_STREQ(v->vstr, "new");
    EXPECT_EQ(v->vfloat, 0.0f);

    var_set_int(v, -2);
    EXPECT_EQ(v->vtype, VAR_INT);
    EXPECT_EQ(v->vint, -2);

    // A null name is ignored, so this call cannot be used to remove a name.
    var_set_name(v, nullptr);
    EXPECT_STREQ(v->name, "n");
    var_set_name(v, "renamed");
    EXPECT_STREQ(v->name, "renamed");
    EXPECT_EQ(v->style, VAR_STYLE_HEX8);
    EXPECT_STREQ(v->comment, "c");
    EXPECT_EQ(var_get_children_count(v), 1) << "children stay and are released with the node";

    EXPECT_EQ(var_set_int(nullptr, 1), nullptr);
    EXPECT_EQ(var_set_raw(nullptr, nullptr, 0), nullptr);
    var_free(v);
}

TEST(MervoTree, SetRawTakesOverTheBuffer) {
    VAR* v = var_create_string("r", "text");
    char* buffer = static_cast<char*>(std::malloc(3));
    std::memcpy(buffer, "\x01\x02\x03", 3);
    // From here the node owns the buffer, which is why the test has no free() for it.
    var_set_raw(v, buffer, 3);
    EXPECT_EQ(v->vtype, VAR_RAW);
    EXPECT_EQ(v->vint, 3);
    EXPECT_EQ(v->vstr, buffer);
    // Releasing the old buffer before storing the new one would leave the node pointing at freed
    // memory, because both are the same here.
    var_set_raw(v, buffer, 2); // the same buffer again must survive
    EXPECT_EQ(v->vstr, buffer);
    EXPECT_EQ(v->vint, 2);
    var_free(v);
}

TEST(MervoTree, LookupFindsFirstNamedMatch) {
    VAR* first = var_create_int("k", 1);
    // The unnamed child in front must be skipped without comparing its null name, and "K" must not
    // match "k".
    VAR* map = map_of({var_create_int(nullptr, 0), first, var_create_int("k", 2), var_create_int("K", 3)});
    EXPECT_EQ(var_get_child(map, "k"), first);
    EXPECT_EQ(var_asint64(var_get_child(map, "K")), 3);
    EXPECT_EQ(var_get_child(map, "x"), nullptr);
    EXPECT_EQ(var_get_child(nullptr, "k"), nullptr);
    EXPECT_EQ(var_get(map->children, "k"), first) << "var_get scans the node and its siblings";
    EXPECT_EQ(var_get(map, "k"), nullptr) << "but not the children";

    VAR* made = var_getornew_child(map, "new");
    EXPECT_EQ(made->vtype, VAR_NONE);
    EXPECT_EQ(var_get_lastchild(map), made);
    EXPECT_EQ(var_getornew_child(map, "new"), made);
    // Four children from the start and one made by the first call; the second call found that one
    // and added nothing.
    EXPECT_EQ(var_get_children_count(map), 5);
    var_free(map);
}

TEST(MervoTree, AddChildAppendsAWholeChain) {
    VAR* parent = var_create(nullptr, VAR_ARRAY);
    VAR* a = var_create_int(nullptr, 1);
    VAR* b = var_create_int(nullptr, 2);
    a->next = b;
    var_add_child(parent, var_create_int(nullptr, 0));
    EXPECT_EQ(var_add_child(parent, a), parent);
    EXPECT_EQ(var_get_children_count(parent), 3);
    // The last child must become b, the end of the chain, not a, the node that was passed in.
    // Otherwise the next append would cut b off.
    EXPECT_EQ(var_get_lastchild(parent), b);
    EXPECT_EQ(var_add_child(nullptr, var_get_firstchild(parent)), nullptr);
    var_free(parent);
}

// Removes children from the end, the front and finally the last one left, since each case touches
// different pointers. A removed node belongs to the caller again.
TEST(MervoTree, RemoveChildKeepsTheListConsistent) {
    VAR* a = var_create_int("a", 1);
    VAR* b = var_create_int("b", 2);
    VAR* c = var_create_int("c", 3);
    VAR* map = map_of({a, b, c});
    VAR* stranger = var_create_int("x", 0);

    EXPECT_EQ(var_remove_child(map, stranger), nullptr);
    EXPECT_EQ(var_remove_child(map, c), c);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(var_get_lastchild(map), b);
    var_add_child(map, stranger); // goes behind the child that is now last
    EXPECT_EQ(describe(map), "{a=n:1,b=n:2,x=n:0}");

    EXPECT_EQ(var_remove_child(map, a), a);
    EXPECT_EQ(var_remove_child(map, stranger), stranger);
    EXPECT_EQ(var_remove_child(map, b), b);
    EXPECT_EQ(var_get_firstchild(map), nullptr);
    // An old pointer here would make the next append attach to a node that is no longer in the
    // list.
    EXPECT_EQ(map->childrenlast, nullptr);
    EXPECT_EQ(var_remove_child(map, a), nullptr) << "empty list";
    for (VAR* v : {map, a, b, c, stranger}) {
        var_free(v);
    }
}

// The place is found by the name argument, not by the name of the new node. Replacing at the end
// or the front must also move the parent's last or first pointer.
TEST(MervoTree, ReplaceChildTakesThePlaceOfTheFirstMatch) {
    VAR* map = map_of({var_create_int("a", 1), var_create_int("b", 2), var_create_int("b", 3)});
    VAR* middle = var_create_int("b", 20);
    EXPECT_EQ(var_replace_child(map, middle, "b"), middle);
    EXPECT_EQ(describe(map), "{a=n:1,b=n:20,b=n:3}");

    VAR* last = map_of({var_create_int("z", 0)});
    var_add_child(map, var_create_int("c", 4));
    var_set_name(last, "c");
    var_replace_child(map, last, "c");
    EXPECT_EQ(var_get_lastchild(map), last);
    VAR* front = var_create_int("A", 10);
    // The new node is called "A" but takes the place of "a", and it keeps its own name.
    var_replace_child(map, front, "a");
    EXPECT_EQ(var_get_firstchild(map), front);
    EXPECT_EQ(describe(map), "{A=n:10,b=n:20,b=n:3,c={z=n:0}}");

    VAR* appended = var_create_int("d", 5);
    EXPECT_EQ(var_replace_child(map, appended, "d"), appended);
    EXPECT_EQ(var_get_lastchild(map), appended);
    // The node found is the node passed in, so releasing the old one first would destroy the
    // replacement.
    EXPECT_EQ(var_replace_child(map, appended, "d"), appended) << "replacing a node by itself keeps it";
    EXPECT_EQ(var_get_children_count(map), 5);

    VAR* lone = var_create_int("x", 1);
    EXPECT_EQ(var_replace_child(nullptr, lone, "x"), lone);
    VAR* empty = var_create(nullptr, VAR_MAP);
    // An empty map takes nothing, unlike a filled map without a match, which appends. The node
    // stays with the caller, so lone is freed separately below.
    EXPECT_EQ(var_replace_child(empty, lone, "x"), nullptr);
    EXPECT_EQ(var_get_children_count(empty), 0);
    for (VAR* v : {map, lone, empty}) {
        var_free(v);
    }
}

TEST(MervoTree, ChildGettersLookAtTheType) {
    VAR* array = var_create(nullptr, VAR_ARRAY);
    VAR* map = var_create(nullptr, VAR_MAP);
    VAR* scalar = var_create_int(nullptr, 1);
    for (VAR* v : {array, map, scalar}) {
        // The integer gets a child as well: adding does not look at the type, but the getters
        // below hide the child.
        var_add_child(v, var_create_int(nullptr, 0));
    }
    EXPECT_NE(var_get_children(array), nullptr);
    EXPECT_NE(var_get_lastchild(map), nullptr);
    EXPECT_EQ(var_get_children(scalar), nullptr);
    EXPECT_EQ(var_get_lastchild(scalar), nullptr);
    EXPECT_EQ(var_get_children_count(scalar), 1) << "counting ignores the type";
    EXPECT_NE(var_get_array_children(array), nullptr);
    EXPECT_EQ(var_get_array_children(map), nullptr);
    EXPECT_NE(var_get_map_children(map), nullptr);
    EXPECT_EQ(var_get_map_children(array), nullptr);
    EXPECT_EQ(var_get_children(nullptr), nullptr);
    EXPECT_EQ(var_get_children_count(nullptr), 0);
    for (VAR* v : {array, map, scalar}) {
        var_free(v);
    }
}

// Freeing a node must not follow next, which is why free_chain saves that pointer and walks the
// siblings itself.
TEST(MervoTree, FreeLeavesSiblingsAlone) {
    VAR* a = var_create_int("a", 1);
    VAR* b = var_create_string("b", "kept");
    a->next = b;
    var_free(a);
    EXPECT_STREQ(var_asstring(b), "kept");
    var_free(b);
    var_free(nullptr);
}

} // namespace
