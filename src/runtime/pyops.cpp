// The out-of-line helpers of pyops.h.
//
// Holds: the out-of-line halves of pyops.h. May touch: the public C API, the
// rest of src/runtime and the ground floor; never a
// remembered lookup or a CPython internal.
#include "runtime/pyops.h"

#include "runtime/messages.h"
#include "runtime/names.h"

namespace kelvo {

Ref is_yes(PyObject* value) noexcept {
    // An exact ASCII str upper-cases letter by letter, so it can be compared
    // that way; other text ('yeſ'.upper() is "YES") and str subclasses, which
    // may have an `upper` of their own, take the method call.
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
        const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(value));
        bool yes = PyUnicode_GET_LENGTH(value) == 3 && (s[0] | 0x20) == 'y' &&
                   (s[1] | 0x20) == 'e' && (s[2] | 0x20) == 's';
        return Ref::borrow(yes ? Py_True : Py_False);
    }
    Ref upper = callmethod(value, N.upper);
    if (!upper) {
        return {};
    }
    return Ref::steal(PyObject_RichCompare(upper.get(), N.t_YES, Py_EQ));
}

int lower_equals(PyObject* text, PyObject* wanted) noexcept {
    if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text) && PyUnicode_CheckExact(wanted)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        if (n != PyUnicode_GET_LENGTH(wanted) || !PyUnicode_IS_ASCII(wanted)) {
            return 0;
        }
        const auto* a = static_cast<const unsigned char*>(PyUnicode_DATA(text));
        const auto* b = static_cast<const unsigned char*>(PyUnicode_DATA(wanted));
        for (Py_ssize_t i = 0; i < n; i++) {
            unsigned char c = a[i];
            if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != b[i]) {
                return 0;
            }
        }
        return 1;
    }
    Ref lowered = callmethod(text, N.lower);
    return lowered ? equals(lowered.get(), wanted) : -1;
}

// Mirrors UNPACK_SEQUENCE in Python/ceval.c for a target of two names.
int unpack2(PyObject* seq, Ref& a, Ref& b) noexcept {
    if ((PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) == 2) ||
        (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) == 2)) {
        PyObject** items = PySequence_Fast_ITEMS(seq);
        a = Ref::borrow(items[0]);
        b = Ref::borrow(items[1]);
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(seq));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(seq)->tp_iter == nullptr &&
            !PySequence_Check(seq)) {
            msg::cannot_unpack(seq);
        }
        return -1;
    }
    Ref* targets[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        *targets[i] = Ref::steal(PyIter_Next(it.get()));
        if (!*targets[i]) {
            if (!PyErr_Occurred()) {
                msg::not_enough_values(2, i);
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
#if PY_VERSION_HEX >= 0x030E0000
        // unpack_iterable counts only what it can size without running Python code.
        if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq) || PyDict_CheckExact(seq)) {
            Py_ssize_t size = PyDict_CheckExact(seq) ? PyDict_Size(seq) : Py_SIZE(seq);
            if (size > 2) {
                return msg::too_many_values(2, size);
            }
        }
#endif
        return msg::too_many_values(2);
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Mirrors do_raise in Python/ceval.c for `raise obj` without a cause.
PyObject* raise_object(PyObject* obj) noexcept {
    if (PyExceptionClass_Check(obj)) {
        Ref inst = Ref::steal(PyObject_CallNoArgs(obj));
        if (!inst) {
            return nullptr;
        }
        if (!PyExceptionInstance_Check(inst.get())) {
            msg::not_an_exception_instance(obj, inst.get());
            return nullptr;
        }
        PyErr_SetObject(obj, inst.get());
        return nullptr;
    }
    if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
        return nullptr;
    }
    msg::not_an_exception();
    return nullptr;
}

Ref fstring(std::initializer_list<PyObject*> parts) noexcept {
    Ref pieces = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    if (!pieces) {
        return {};
    }
    Py_ssize_t i = 0;
    for (PyObject* p : parts) {
        Ref text = fstring_part(p);
        if (!text) {
            return {};
        }
        PyTuple_SET_ITEM(pieces.get(), i++, text.release());
    }
    return Ref::steal(PyUnicode_Join(N.t_empty, pieces.get()));
}

}  // namespace kelvo
