// A checked text read in steps, for the tests and fuzz targets that hold the
// reading in steps against a whole parse.
#pragma once

#include "mervo/mervo.h"

namespace text_steps {

void read_level(const VarText& text, VarLevel level, VAR* into, bool open_blocks);

// Reads what the text still holds of v: all of it for a list or block left
// there, the lists and blocks left there for a block read with its keys.
inline void read_rest(const VarText& text, VAR* v, bool open_blocks) {
    if ((v->flags & VAR_FLAG_IN_TEXT) != 0) {
        const VarLevel inside = var_text_inside(v);
        v->flags &= ~VAR_FLAG_IN_TEXT;
        v->vint = 0;
        read_level(text, inside, v, open_blocks);
        return;
    }
    for (VAR* child = v->children; child != nullptr; child = child->next) read_rest(text, child, open_blocks);
}

// The values of one level, each list and block among them read from the
// text in turn, linked into into: the tree a whole parse gives.
inline void read_level(const VarText& text, VarLevel level, VAR* into, bool open_blocks) {
    while (VAR* v = var_text_next(&text, &level, open_blocks)) {
        read_rest(text, v, open_blocks);
        var_add_child(into, v);
    }
}

} // namespace text_steps
