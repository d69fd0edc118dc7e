// Small owned-reference wrappers over the C API calls the members make most.
// Each returns an empty Ref (or -1) with the exception set on failure, and
// never swallows an exception.
#pragma once

#include "ref.h"

namespace kelvo {

/// `o.name` (PyObject_GetAttr).
inline Ref getattr(PyObject* o, PyObject* name) noexcept {
    return Ref::steal(PyObject_GetAttr(o, name));
}

/// `o.name = v`. -1 on failure.
inline int setattr(PyObject* o, PyObject* name, PyObject* v) noexcept {
    return PyObject_SetAttr(o, name, v);
}

/// `f(a...)` through vectorcall, positional arguments only.
template <class... A>
inline Ref call(PyObject* f, A... a) noexcept {
    PyObject* argv[] = {nullptr, a...};
    return Ref::steal(PyObject_Vectorcall(
        f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `self.name(a...)`, looked up on the object as Python's method call does.
template <class... A>
inline Ref callmethod(PyObject* self, PyObject* name, A... a) noexcept {
    PyObject* argv[] = {self, a...};
    return Ref::steal(PyObject_VectorcallMethod(
        name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `bool(o)`: 1, 0, or -1 with the exception set.
inline int truth(PyObject* o) noexcept { return PyObject_IsTrue(o); }

/// `a == b` as an `if` tests it: the comparison's result, then its truth.
inline int equals(PyObject* a, PyObject* b) noexcept {
    Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    return r ? truth(r.get()) : -1;
}

/// `x in container`.
inline int contains(PyObject* container, PyObject* x) noexcept {
    return PySequence_Contains(container, x);
}

/// `f"{o}"`: an exact str stands for itself, anything else is formatted.
inline Ref fstring_part(PyObject* o) noexcept {
    if (PyUnicode_CheckExact(o)) {
        return Ref::borrow(o);
    }
    return Ref::steal(PyObject_Format(o, nullptr));
}

/// `self.name.upper() == "YES"`: the metadata yes/no convention.
Ref is_yes(PyObject* value) noexcept;

/// `for item in iterable: ...`. `body(item)` (item borrowed) returns -1 to
/// fail, 0 to go on, 1 to stop early. The result is -1 with the exception set,
/// 0 when the iterator ran out, or 1 when the body stopped.
template <class Body>
int for_each(PyObject* iterable, Body body) noexcept {
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) {
        return -1;
    }
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (int r = body(item.get()); r != 0) {
            return r;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

/// `for a, b in ...` target unpacking, with the interpreter's messages.
int unpack2(PyObject* seq, Ref& a, Ref& b) noexcept;

/// `raise obj`: an exception instance or class, else the interpreter's
/// TypeError. Always returns nullptr.
PyObject* raise_object(PyObject* obj) noexcept;

/// Joins string pieces, formatting each as an f-string would.
Ref fstring(std::initializer_list<PyObject*> parts) noexcept;

}  // namespace kelvo
