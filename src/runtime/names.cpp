// The interned names of names.h, made once per process.
//
// Holds: the table N and names_init. May touch: the public C API, the rest of
// src/runtime and the ground floor; never a remembered lookup
// or a CPython internal.
#include "runtime/names.h"

namespace kelvo {

Names N;

int names_init() noexcept {
    static bool done = false;
    if (done) {
        return 0;
    }
    // `default_` and `this_` stand for Python names that are C++ keywords.
#define KELVO_INIT_ID(n)                                                      \
    if (!(N.n = PyUnicode_InternFromString(#n))) return -1;
#define KELVO_INIT_TEXT(n, s)                                                 \
    if (!(N.n = PyUnicode_InternFromString(s))) return -1;
    KELVO_IDENTIFIERS(KELVO_INIT_ID)
    KELVO_TEXTS(KELVO_INIT_TEXT)
#undef KELVO_INIT_ID
#undef KELVO_INIT_TEXT
    Py_SETREF(N.default_, PyUnicode_InternFromString("default"));
    Py_SETREF(N.this_, PyUnicode_InternFromString("this"));
    if (!N.default_ || !N.this_) {
        return -1;
    }
    done = true;
    return 0;
}

}  // namespace kelvo
