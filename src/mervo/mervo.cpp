// The variant tree: building, querying, converting and releasing nodes.
#include "mervo/mervo.h"

#include <cstdlib>
#include <cstring>

#include "support/memfunc.h"

namespace {

bool is_container(const VAR* v) {
    return v != nullptr && (v->vtype == VAR_ARRAY || v->vtype == VAR_MAP);
}

// Gives the node a new value of another kind: whatever it held before goes.
void clear_value(VAR* v, int vtype) {
    // Name, comment, style, line and child links stay as they are; only the value fields and the
    // parser's flags are reset. Stale flags would otherwise describe a number that is gone.
    v->vtype = vtype;
    v->vint = 0;
    v->vfloat = 0.0f;
    // Releases whatever vstr held: a string, raw bytes or the kept spelling of a number. A setter
    // whose new value may be that same block must copy or detach it before calling here.
    std::free(v->vstr);
    v->vstr = nullptr;
    v->flags = 0;
}

// The node and what it owns but its children.
void release_node(VAR* v) {
    std::free(v->name);
    std::free(v->vstr);
    std::free(v->comment);
    std::free(v);
}

} // namespace

// ---- creation ------------------------------------------------------------

// Nodes come from the heap routines like every other block: a node that
// cannot be had ends the run there, so no caller has a null to deal with.
VAR* var_create(const char* name, int vtype) {
    // The block comes zero-filled, so every pointer starts null and every number zero; the
    // creators below set only what differs.
    VAR* v = static_cast<VAR*>(memory_alloc(sizeof(VAR)));
    v->vtype = vtype;
    if (name != nullptr) {
        v->name = memory_strdup(name);
    }
    return v;
}

VAR* var_create_int(const char* name, int value) {
    VAR* v = var_create(name, VAR_INT);
    v->vint = value;
    return v;
}

VAR* var_create_int64(const char* name, int64_t value) {
    VAR* v = var_create(name, VAR_INT64);
    v->vint = value;
    return v;
}

VAR* var_create_string(const char* name, const char* value) {
    VAR* v = var_create(name, VAR_STRING);
    if (value != nullptr) {
        v->vstr = memory_strdup(value);
    }
    return v;
}

// The text need not end in a zero byte: len + 1 zero-filled bytes are taken and len of them
// overwritten, so the last one terminates it. With len 0 nothing is copied and vstr stays null.
VAR* var_create_string_n(const char* name, const char* value, size_t len) {
    VAR* v = var_create(name, VAR_STRING);
    if (value != nullptr && len > 0) {
        v->vstr = static_cast<char*>(memory_alloc(len + 1));
        std::memcpy(v->vstr, value, len);
    }
    return v;
}

VAR* var_create_float(const char* name, float value) {
    VAR* v = var_create(name, VAR_FLOAT);
    v->vfloat = value;
    return v;
}

// ---- setters -------------------------------------------------------------

VAR* var_set_name(VAR* v, const char* name) {
    if (v == nullptr || name == nullptr) {
        return v;
    }
    // Copied before the old name is released, since name may point at the node's own name.
    char* const copy = memory_strdup(name);
    std::free(v->name);
    v->name = copy;
    return v;
}

VAR* var_set_int(VAR* v, int value) {
    if (v != nullptr) {
        clear_value(v, VAR_INT);
        v->vint = value;
    }
    return v;
}

VAR* var_set_int64(VAR* v, int64_t value) {
    if (v != nullptr) {
        clear_value(v, VAR_INT64);
        v->vint = value;
    }
    return v;
}

VAR* var_set_string(VAR* v, const char* value) {
    if (v != nullptr) {
        // Copied before the old text goes, in case value is that text.
        char* const copy = value != nullptr ? memory_strdup(value) : nullptr;
        clear_value(v, VAR_STRING);
        v->vstr = copy;
    }
    return v;
}

VAR* var_set_float(VAR* v, int value) {
    if (v != nullptr) {
        clear_value(v, VAR_FLOAT);
        // A float holds 24 significant bits, so larger integers are rounded: 16777217 is stored as
        // 16777216.
        v->vfloat = static_cast<float>(value);
    }
    return v;
}

// Takes over buffer without copying it. The node later releases it with std::free, so it must be a
// heap block that nobody else releases.
VAR* var_set_raw(VAR* v, void* buffer, size_t buffersize) {
    if (v != nullptr) {
        if (v->vstr == buffer) {
            v->vstr = nullptr; // already ours: keep it alive through the reset
        }
        clear_value(v, VAR_RAW);
        v->vint = static_cast<int64_t>(buffersize);
        v->vstr = static_cast<char*>(buffer);
    }
    return v;
}

// ---- lookup --------------------------------------------------------------

VAR* var_get_child(const VAR* v, const char* name) {
    if (v == nullptr) {
        return nullptr;
    }
    return var_get(v->children, name);
}

// Searches v itself and the siblings after it, not its children. The first match wins among
// duplicate names, nameless nodes are passed over, and name must not be null.
VAR* var_get(VAR* v, const char* name) {
    for (; v != nullptr; v = v->next) {
        if (v->name != nullptr && std::strcmp(v->name, name) == 0) {
            return v;
        }
    }
    return nullptr;
}

// A child made here has type VAR_NONE until the caller gives it a value. The tree owns it, so the
// caller must not release it.
VAR* var_getornew_child(VAR* v, const char* name) {
    if (v == nullptr) {
        return nullptr;
    }
    VAR* child = var_get_child(v, name);
    if (child == nullptr) {
        child = var_create(name, VAR_NONE);
        var_add_child(v, child);
    }
    return child;
}

// ---- child lists ---------------------------------------------------------

VAR* var_add_child(VAR* v, VAR* child) {
    if (v == nullptr || child == nullptr) {
        return v;
    }
    if (v->children == nullptr) {
        v->children = child;
    }
    if (v->childrenlast != nullptr) {
        v->childrenlast->next = child;
    }
    // child may head a chain, which is then added whole. Adding A, B to a list ending in X links X
    // to A and makes B the last. The walk covers only the new nodes, so appending a single one
    // takes no longer in a long list.
    VAR* last = child;
    while (last->next != nullptr) {
        last = last->next;
    }
    v->childrenlast = last;
    return v;
}

// Finds the child by address, not by name, and hands ownership back to the caller; null means it
// was not in the list.
VAR* var_remove_child(VAR* v, VAR* child) {
    if (v == nullptr || child == nullptr) {
        return nullptr;
    }
    VAR* prev = nullptr;
    for (VAR* cur = v->children; cur != nullptr; prev = cur, cur = cur->next) {
        if (cur != child) {
            continue;
        }
        if (prev == nullptr) {
            v->children = cur->next;
        } else {
            prev->next = cur->next;
        }
        if (v->childrenlast == cur) {
            // Removing the only child sets this to null along with children, so that the next
            // var_add_child starts a fresh list.
            v->childrenlast = prev;
        }
        // Without this, adding the node elsewhere would drag its former siblings along.
        cur->next = nullptr;
        return cur;
    }
    return nullptr;
}

VAR* var_replace_child(VAR* v, VAR* vnew, const char* name) {
    if (v == nullptr) {
        return vnew;
    }
    if (v->children == nullptr) {
        return nullptr;
    }
    VAR* prev = nullptr;
    VAR* old = v->children;
    while (old != nullptr && (old->name == nullptr || std::strcmp(old->name, name) != 0)) {
        prev = old;
        old = old->next;
    }
    if (old == nullptr) {
        var_add_child(v, vnew);
        return vnew;
    }
    // The node is already in place; going on would release the very node being returned.
    if (old == vnew) {
        return vnew;
    }
    // vnew takes over the old node's position, and its own next is overwritten, so it must be a
    // single node. It keeps its own name, which is not compared with the one searched for.
    vnew->next = old->next;
    if (prev == nullptr) {
        v->children = vnew;
    } else {
        prev->next = vnew;
    }
    if (v->childrenlast == old) {
        v->childrenlast = vnew;
    }
    old->next = nullptr;
    var_free(old);
    return vnew;
}

VAR* var_get_children(const VAR* v) {
    return is_container(v) ? v->children : nullptr;
}

VAR* var_get_firstchild(const VAR* v) {
    return var_get_children(v);
}

VAR* var_get_lastchild(const VAR* v) {
    return is_container(v) ? v->childrenlast : nullptr;
}

VAR* var_get_map_children(const VAR* v) {
    return v != nullptr && v->vtype == VAR_MAP ? v->children : nullptr;
}

VAR* var_get_array_children(const VAR* v) {
    return v != nullptr && v->vtype == VAR_ARRAY ? v->children : nullptr;
}

int var_get_children_count(const VAR* v) {
    int count = 0;
    for (const VAR* c = v != nullptr ? v->children : nullptr; c != nullptr; c = c->next) {
        ++count;
    }
    return count;
}

// ---- value getters -------------------------------------------------------

char* var_asstring(const VAR* v) {
    // The text still belongs to the node and is gone after the next value setter or var_free.
    return v != nullptr && v->vtype == VAR_STRING ? v->vstr : nullptr;
}

int32_t var_aslong(const VAR* v) {
    if (v == nullptr || (v->vtype != VAR_INT && v->vtype != VAR_INT64)) {
        return 0;
    }
    const uint64_t bits = static_cast<uint64_t>(v->vint);
    const int32_t upper = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
    // A 64-bit value with a positive upper half gives 0: 4294967296 has upper half 1. Otherwise
    // the low 32 bits are returned as signed, so -1 stays -1, while 3000000000, whose upper half
    // is 0, comes out as -1294967296.
    if (v->vtype == VAR_INT64 && upper > 0) {
        return 0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

int64_t var_asint64(const VAR* v) {
    return v != nullptr && (v->vtype == VAR_INT || v->vtype == VAR_INT64) ? v->vint : 0;
}

float var_asfloat(const VAR* v) {
    return v != nullptr && v->vtype == VAR_FLOAT ? v->vfloat : 0.0f;
}

// ---- decoration and release ----------------------------------------------

VAR* var_change_style(VAR* v, int style) {
    v->style = style;
    return v;
}

VAR* var_comment(VAR* v, const char* comment) {
    char* const copy = memory_strdup(comment);
    std::free(v->comment);
    v->comment = copy;
    return v;
}

// The nodes still to release form one list: each node released puts its
// children in front of the rest, so a tree of any depth takes no stack.
void var_free(VAR* v) {
    if (v == nullptr) {
        return;
    }
    // Only v's children are followed, not v->next, so a node still linked in a list must be taken
    // out of it first.
    VAR* pending = v->children;
    release_node(v);
    while (pending != nullptr) {
        VAR* const node = pending;
        pending = node->next;
        if (node->children != nullptr) {
            VAR* last = node->children;
            while (last->next != nullptr) {
                last = last->next;
            }
            // With B, C pending and B holding D, E, this links E to C and the list becomes D, E,
            // C. B's own next was read above, before B is released. Each child list is walked
            // once, so the time grows with the number of nodes.
            last->next = pending;
            pending = node->children;
        }
        release_node(node);
    }
}
