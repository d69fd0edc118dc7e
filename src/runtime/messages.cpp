// The formats follow Python/ceval.c and Objects/funcobject.c of CPython 3.11,
// so that a call of a member fails exactly as the same call of a Python
// function would.
//
// Holds: the message functions of messages.h. May touch: the public C API, the
// rest of src/runtime and speed/calls.h (the call protocol); never a
// remembered lookup or a CPython internal.
#include "runtime/messages.h"

#include "runtime/ref.h"

namespace kelvo::msg {

[[gnu::cold]] int missing_arguments(PyObject* qualname, PyObject* params,
                                    PyObject* const* slots, Py_ssize_t end,
                                    Py_ssize_t missing) noexcept {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < end; i++) {
        if (slots[i] == nullptr) {
            Ref r = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(params, i)));
            if (!r || PyList_Append(names.get(), r.get()) < 0) {
                return -1;
            }
        }
    }
    Py_ssize_t len = PyList_GET_SIZE(names.get());
    if (len != missing || len < 1) {
        PyErr_SetString(PyExc_SystemError, "argument binder lost count of missing arguments");
        return -1;
    }
    Ref joined;
    if (len == 1) {
        joined = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (len == 2) {
        joined = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                                 PyList_GET_ITEM(names.get(), 1)));
    } else {
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U",
                                                   PyList_GET_ITEM(names.get(), len - 2),
                                                   PyList_GET_ITEM(names.get(), len - 1)));
        if (!tail || PyList_SetSlice(names.get(), len - 2, len, nullptr) < 0) {
            return -1;
        }
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!comma) {
            return -1;
        }
        Ref head = Ref::steal(PyUnicode_Join(comma.get(), names.get()));
        if (!head) {
            return -1;
        }
        joined = Ref::steal(PyUnicode_Concat(head.get(), tail.get()));
    }
    if (!joined) {
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", qualname,
                 static_cast<int>(len), "positional", len == 1 ? "" : "s", joined.get());
    return -1;
}

[[gnu::cold]] int too_many_positional(PyObject* qualname, Py_ssize_t argcount,
                                      Py_ssize_t defcount, Py_ssize_t given) noexcept {
    Ref sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount));
    } else {
        plural = argcount != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%zd", argcount));
    }
    if (!sig) {
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 qualname, sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
    return -1;
}

[[gnu::cold]] int unexpected_keyword(PyObject* qualname, PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname,
                 keyword);
    return -1;
}

[[gnu::cold]] int multiple_values(PyObject* qualname, PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname,
                 keyword);
    return -1;
}

[[gnu::cold]] int keywords_must_be_strings(PyObject* qualname) noexcept {
    PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname);
    return -1;
}

[[gnu::cold]] int name_error(PyObject* name) noexcept {
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) {
        return -1;
    }
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", text);
    // CPython attaches the name for the "Did you mean" hints of tracebacks.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && PyObject_SetAttrString(value, "name", name) < 0) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    return -1;
}

[[gnu::cold]] int must_be_set_to(const char* attribute, const char* kind) noexcept {
    PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", attribute, kind);
    return -1;
}

[[gnu::cold]] int no_super_class() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
    return -1;
}

}  // namespace kelvo::msg

