// Small owned-reference wrappers over the C API calls the members make most.
// Each returns an empty Ref (or -1) with the exception set on failure, and
// never swallows an exception.
//
// Holds: calls, method loads, loops, comparisons and f-string parts as the
// interpreter makes them. May touch: the public C API, the rest of src/runtime
// and the ground floor; never a remembered lookup or a
// CPython internal.
#pragma once

#include <cstring>

#include "ground/ref.h"
#include "runtime/calls.h"
#include "runtime/messages.h"
#include "runtime/names.h"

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
    return Ref::steal(vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET));
}

/// `obj.name` fetched the way the interpreter fetches a method it is about
/// to call (LOAD_METHOD): the lookup happens now, before the arguments are
/// evaluated, and a plain function of the type is kept unbound, so no
/// bound-method object is made.
class [[nodiscard]] Method {
public:
    static Method load(PyObject* obj, PyObject* name) noexcept {
        Method m;
#if PY_VERSION_HEX < 0x030D0000
        PyObject* fn = nullptr;
        if (_PyObject_GetMethod(obj, name, &fn)) {
            m.self_ = Ref::borrow(obj);
        }
        m.fn_ = Ref::steal(fn);
#else
        // 3.13 keeps the unbound lookup to itself: the bound method it makes.
        m.fn_ = Ref::steal(PyObject_GetAttr(obj, name));
#endif
        return m;
    }
    explicit operator bool() const noexcept { return bool(fn_); }

    template <class... A>
    Ref operator()(A... a) const noexcept {
        PyObject* argv[] = {nullptr, self_.get(), a...};
        if (self_) {
            return Ref::steal(vectorcall(fn_.get(), argv + 1,
                                         (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET));
        }
        return Ref::steal(
            vectorcall(fn_.get(), argv + 2, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET));
    }

    /// The call with `args[0]` the object the method was loaded from
    /// (`nargs` counts it) and `kwargs` a dict or nullptr.
    Ref call(PyObject* const* args, size_t nargs, PyObject* kwargs = nullptr) const noexcept {
        if (self_) {
            return Ref::steal(kwargs ? call_with_kwargs(fn_.get(), args, nargs, kwargs)
                                     : vectorcall(fn_.get(), args, nargs));
        }
        return Ref::steal(kwargs ? PyObject_VectorcallDict(fn_.get(), args + 1, nargs - 1, kwargs)
                                 : vectorcall(fn_.get(), args + 1, nargs - 1));
    }

private:
    Ref fn_;
    Ref self_;  ///< set when fn_ is unbound: the first argument
};

/// `self.name(a...)`, looked up on the object as Python's method call does.
template <class... A>
inline Ref callmethod(PyObject* self, PyObject* name, A... a) noexcept {
    Method method = Method::load(self, name);
    return method ? method(a...) : Ref();
}

/// `a == b` for two exact str objects: no Python code can run, so it needs
/// no error path (unicode_compare_eq of Objects/unicodeobject.c).
inline bool same_text(PyObject* a, PyObject* b) noexcept {
    if (a == b) {
        return true;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

/// dict's own KeyError for a missing key (_PyErr_SetKeyError): the key
/// wrapped in a tuple, so a tuple key is not taken for the arguments.
inline void set_key_error(PyObject* key) noexcept {
    if (PyObject* args = PyTuple_Pack(1, key)) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
}

/// `o[key]`: an exact dict read directly, with dict's own KeyError.
inline Ref subscript(PyObject* o, PyObject* key) noexcept {
    if (PyDict_CheckExact(o)) {
        if (PyObject* v = PyDict_GetItemWithError(o, key)) {  // borrowed
            return Ref::borrow(v);
        }
        if (!PyErr_Occurred()) {
            set_key_error(key);
        }
        return {};
    }
    return Ref::steal(PyObject_GetItem(o, key));
}

/// `o[key] = value`.
inline int set_subscript(PyObject* o, PyObject* key, PyObject* value) noexcept {
    return PyDict_CheckExact(o) ? PyDict_SetItem(o, key, value) : PyObject_SetItem(o, key, value);
}

/// `text.lower() == wanted`: 1, 0, or -1 with the exception set. An exact
/// ASCII str lower-cases letter by letter (A-Z only), so against an exact
/// str it is compared that way without making the lowered copy.
int lower_equals(PyObject* text, PyObject* wanted) noexcept;

/// `bool(o)`: 1, 0, or -1 with the exception set.
inline int truth(PyObject* o) noexcept { return PyObject_IsTrue(o); }

/// `a == b` as an `if` tests it: the comparison's result, then its truth.
inline int equals(PyObject* a, PyObject* b) noexcept {
    Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    return r ? truth(r.get()) : -1;
}

/// `x in container`.
inline int contains(PyObject* container, PyObject* x) noexcept {
    // An exact str answers `in` with PyUnicode_Contains (its sq_contains).
    return PyUnicode_CheckExact(container) ? PyUnicode_Contains(container, x)
                                           : PySequence_Contains(container, x);
}

/// `f"{o}"`: an exact str stands for itself, anything else is formatted.
inline Ref fstring_part(PyObject* o) noexcept {
    if (PyUnicode_CheckExact(o)) {
        return Ref::borrow(o);
    }
    return Ref::steal(PyObject_Format(o, nullptr));
}

/// `value.upper() == "YES"`: the metadata yes/no convention.
Ref is_yes(PyObject* value) noexcept;

/// `obj.get(key, fallback)` where `make_fallback()` gives the fallback: an
/// exact dict is read directly and the fallback made only for a missing
/// key; anything else (a dict subclass may override `get`) has its `get`
/// called.
template <class MakeFallback>
Ref get_or(PyObject* obj, PyObject* key, MakeFallback make_fallback) noexcept {
    if (PyDict_CheckExact(obj)) {
        PyObject* v = PyDict_GetItemWithError(obj, key);  // borrowed
        if (v) {
            return Ref::borrow(v);
        }
        return PyErr_Occurred() ? Ref() : make_fallback();
    }
    Method get = Method::load(obj, N.get);
    Ref fallback = get ? make_fallback() : Ref();
    return fallback ? get(key, fallback.get()) : Ref();
}

/// `for item in iterable: ...`. `body(item)` (item owned by the loop while
/// the body runs) returns -1 to fail, 0 to go on, 1 to stop early. The
/// result is -1 with the exception set, 0 when the iterator ran out, or 1
/// when the body stopped. An inner loop whose outer loop checks for signals
/// may leave the check out.
template <bool kCheckSignals = true, class Body>
int for_each(PyObject* iterable, Body body) noexcept {
    auto step = [&](PyObject* item) noexcept {
        return (kCheckSignals && check_signals() < 0) ? -1 : body(item);
    };
    if (PyList_CheckExact(iterable)) {
        // listiter_next of Objects/listobject.c: the length is read at every
        // step, so the list may change under the loop as under a Python one.
        Ref list = Ref::borrow(iterable);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); i++) {
            Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
            if (int r = step(item.get()); r != 0) {
                return r;
            }
        }
        return 0;
    }
    if (Py_TYPE(iterable)->tp_iter == nullptr && PySequence_Check(iterable)) {
        // What iter() makes of a sequence without __iter__ (an ElementTree
        // element): seqiter_next of Objects/iterobject.c, item i until
        // IndexError or StopIteration.
        Ref seq = Ref::borrow(iterable);
        for (Py_ssize_t i = 0;; i++) {
            Ref item = Ref::steal(PySequence_GetItem(seq.get(), i));
            if (!item) {
                if (PyErr_ExceptionMatches(PyExc_IndexError) ||
                    PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyErr_Clear();
                    return 0;
                }
                return -1;
            }
            if (int r = step(item.get()); r != 0) {
                return r;
            }
        }
    }
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) {
        return -1;
    }
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (int r = step(item.get()); r != 0) {
            return r;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

/// `for key, value in d.items(): ...` for an exact dict, as the dict's own
/// iterator walks it: key and value are owned by the loop while the body
/// runs (the body may replace or drop them in the dict), and a dict whose
/// size changes, or which yields more entries than it had, fails with the
/// iterator's RuntimeError. `body(key, value)` returns as for `for_each`.
template <bool kCheckSignals = true, class Body>
int for_each_dict_item(PyObject* dict, Body body) noexcept {
    Ref hold = Ref::borrow(dict);
    const Py_ssize_t used = PyDict_GET_SIZE(dict);
    Py_ssize_t left = used;
    Py_ssize_t pos = 0;
    PyObject *k, *v;  // borrowed until taken below
    for (;;) {
        if (PyDict_GET_SIZE(dict) != used) {
            return msg::dict_changed(true);
        }
        if (!PyDict_Next(dict, &pos, &k, &v)) {
            return 0;
        }
        if (left-- == 0) {
            return msg::dict_changed(false);
        }
        Ref key = Ref::borrow(k);
        Ref value = Ref::borrow(v);
        if (kCheckSignals && check_signals() < 0) {
            return -1;
        }
        if (int r = body(key.get(), value.get()); r != 0) {
            return r;
        }
    }
}

/// `for a, b in ...` target unpacking, with the interpreter's messages.
int unpack2(PyObject* seq, Ref& a, Ref& b) noexcept;

/// `for key, value in mapping.items(): ...`: the dict walk above for an
/// exact dict, else the mapping's own `items()`, iterated and unpacked.
template <class Body>
int for_each_item(PyObject* mapping, Body body) noexcept {
    if (PyDict_CheckExact(mapping)) {
        return for_each_dict_item(mapping, body);
    }
    Method items_method = Method::load(mapping, N.items);
    Ref items = items_method ? items_method() : Ref();
    return items ? for_each(items.get(), [&](PyObject* pair) noexcept {
        Ref key, value;
        return unpack2(pair, key, value) < 0 ? -1 : body(key.get(), value.get());
    }) : -1;
}

/// `raise obj`: an exception instance or class, else the interpreter's
/// TypeError. Always returns nullptr.
PyObject* raise_object(PyObject* obj) noexcept;

/// Joins string pieces, formatting each as an f-string would.
Ref fstring(std::initializer_list<PyObject*> parts) noexcept;

}  // namespace kelvo
