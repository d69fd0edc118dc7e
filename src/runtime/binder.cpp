// Argument binding, check for check in the order of CPython 3.11's
// initialize_locals (Python/ceval.c): keywords first, then too many
// positional arguments, then missing ones, with defaults read from
// __defaults__ at every call.
//
// Holds: bind_arguments. May touch: the public C API, the rest of src/runtime
// and the ground floor; never a remembered lookup or a
// CPython internal.
#include "runtime/function_object.h"
#include "runtime/messages.h"
#include "runtime/pyops.h"

namespace kelvo {

namespace {

/// Index of the parameter named `keyword`, -1 if none, -2 on error.
Py_ssize_t find_parameter(PyObject* params, Py_ssize_t total, PyObject* keyword) noexcept {
    PyObject* const* names = &PyTuple_GET_ITEM(params, 0);
    // Names are normally interned, so the pointer test almost always hits.
    for (Py_ssize_t j = 0; j < total; j++) {
        if (names[j] == keyword) {
            return j;
        }
    }
    const bool exact = PyUnicode_CheckExact(keyword);
    for (Py_ssize_t j = 0; j < total; j++) {
        if (exact) {
            // Parameter names are exact str: the comparison runs no code.
            if (same_text(keyword, names[j])) {
                return j;
            }
            continue;
        }
        int cmp = PyObject_RichCompareBool(keyword, names[j], Py_EQ);
        if (cmp > 0) {
            return j;
        }
        if (cmp < 0) {
            return -2;
        }
    }
    return -1;
}

}  // namespace

int bind_arguments(KFunction* fn, PyObject* const* args, Py_ssize_t argcount, PyObject* kwnames,
                   PyObject** slots, Ref& kwdict, Ref& hold_defaults) noexcept {
    const Py_ssize_t co_argcount = fn->def->nparams;
    if (fn->def->varkw) {
        kwdict = Ref::steal(PyDict_New());
        if (!kwdict) {
            return -1;
        }
    }

    Py_ssize_t n = argcount > co_argcount ? co_argcount : argcount;
    for (Py_ssize_t j = 0; j < n; j++) {
        slots[j] = args[j];
    }
    for (Py_ssize_t j = n; j < co_argcount; j++) {
        slots[j] = nullptr;
    }

    if (kwnames != nullptr) {
        Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < kwcount; i++) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            PyObject* value = args[i + argcount];
            if (keyword == nullptr || !PyUnicode_Check(keyword)) {
                return msg::keywords_must_be_strings(fn->qualname);
            }
            Py_ssize_t j = find_parameter(fn->params, co_argcount, keyword);
            if (j == -2) {
                return -1;
            }
            if (j == -1) {
                if (!kwdict) {
                    return msg::unexpected_keyword(fn->qualname, keyword, fn->params);
                }
                if (PyDict_SetItem(kwdict.get(), keyword, value) < 0) {
                    return -1;
                }
                continue;
            }
            if (slots[j] != nullptr) {
                return msg::multiple_values(fn->qualname, keyword);
            }
            slots[j] = value;
        }
    }

    PyObject* defaults = fn->defaults;
    Py_ssize_t defcount = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
    if (argcount > co_argcount) {
        return msg::too_many_positional(fn->qualname, co_argcount, defcount, argcount);
    }

    if (argcount < co_argcount) {
        Py_ssize_t m = co_argcount - defcount;
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = argcount; i < m; i++) {
            if (slots[i] == nullptr) {
                missing++;
            }
        }
        if (missing) {
            return msg::missing_arguments(fn->qualname, fn->params, slots, m, missing);
        }
        if (defcount) {
            // The tuple may be replaced while the call runs; keep its items alive.
            hold_defaults = Ref::borrow(defaults);
            PyObject* const* defs = &PyTuple_GET_ITEM(defaults, 0);
            for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; i++) {
                if (slots[m + i] == nullptr) {
                    slots[m + i] = defs[i];
                }
            }
        }
    }
    return 0;
}

}  // namespace kelvo
