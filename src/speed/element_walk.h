// Walking a parsed XML element as Python walks it, without the generic
// sequence protocol for the C accelerator's Element, and popping an entry of
// its attribute dict without the method call.
//
// Holds: for_each_child and pop_entry. May touch: the ground floor and
// src/runtime's pyops.
#pragma once

#include "runtime/pyops.h"

namespace kelvo {

/// Whether `o` is an Element of the C accelerator (Modules/_elementtree.c):
/// a static type, which no class made in Python can pass for.
bool is_c_element(PyObject* o) noexcept;

/// `for child in element: ...`, as for_each. The C accelerator's Element has
/// no __iter__, so Python walks it as a sequence up to its IndexError; its
/// items end exactly at its length, read anew at each step as the body
/// might change it, so the walk can stop there without raising.
template <bool kCheckSignals, class Body>
int for_each_child(PyObject* element, Body body) noexcept {
    if (!is_c_element(element)) {
        return for_each<kCheckSignals>(element, body);
    }
    PySequenceMethods* seq = Py_TYPE(element)->tp_as_sequence;
    for (Py_ssize_t i = 0;; i++) {
        Py_ssize_t n = seq->sq_length(element);
        if (n < 0) {
            return -1;
        }
        if (i >= n) {
            return 0;
        }
        if (kCheckSignals && check_signals() < 0) {
            return -1;
        }
        Ref child = Ref::steal(seq->sq_item(element, i));
        if (!child) {
            return -1;
        }
        if (int r = body(child.get()); r != 0) {
            return r;
        }
    }
}

/// `mapping.pop(key)`: an exact dict's own pop, with its KeyError, without
/// the method call; anything else has its `pop` called.
Ref pop_entry(PyObject* mapping, PyObject* key) noexcept;

}  // namespace kelvo
