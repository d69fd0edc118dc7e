// The helpers every driver class shares: the module's own errors, metadata
// flags and lists, and the subclass constructors.
//
// Holds: the shared helpers of members.h. May touch: src/runtime (frame,
// names, pyops, classes, imports) and speed/access.h, through which it names
// what it reads; never a cache type or a CPython internal.
#include "members/members.h"

namespace kelvo {

const char* const self_only[1] = {"self"};

PyObject* raise_format_error(const Frame& f,
                             std::initializer_list<PyObject*> message_parts) noexcept {
    Ref error = global<id::error>(f);
    Ref cls = error ? getattr(error.get(), N.FormatError) : Ref();
    Ref message = cls ? fstring(message_parts) : Ref();
    Ref exc = message ? call(cls.get(), message.get()) : Ref();
    if (!exc) {
        return nullptr;
    }
    return raise_object(exc.get());
}

PyObject* metadata_flag(PyObject* self, PyObject* item) noexcept {
    Ref value = metadata_item(self, item);
    return value ? is_yes(value.get()).release() : nullptr;
}

PyObject* metadata_list(PyObject* self, PyObject* item) noexcept {
    Ref value = metadata_item(self, item);
    return value ? callmethod(value.get(), N.split).release() : nullptr;
}

PyObject* raise_not_a_kind(const Frame& f, PyObject* name, const char* tail) noexcept {
    Ref quote = Ref::steal(PyUnicode_FromString("\""));
    Ref rest = Ref::steal(PyUnicode_FromFormat("\"%s", tail));
    if (!quote || !rest) {
        return nullptr;
    }
    return raise_format_error(f, {quote.get(), name, rest.get()});
}

namespace {

/// The module's own function that `super(klass, self).__init__` would bind
/// (1, `init` set), anything else (0), or -1 on error: super_getattro of
/// Objects/typeobject.c, the classes after `klass` in type(self).__mro__.
int native_base_init(PyObject* klass, PyObject* self, Ref& init) noexcept {
    // Held, as find_name_in_mro holds it: a dict lookup may compare against
    // a key that is not a str, which runs Python code that can replace it.
    Ref mro = Ref::borrow(Py_TYPE(self)->tp_mro);
    if (!mro || !PyType_Check(klass)) {
        return 0;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro.get(), i) != klass) {
        i++;
    }
    for (i++; i < n; i++) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))->tp_dict;
        PyObject* found = dict ? PyDict_GetItemWithError(dict, N.__init__) : nullptr;
        if (found) {
            if (vectorcall_of(found) != function_vectorcall) {
                return 0;
            }
            init = Ref::borrow(found);
            return 1;
        }
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

PyObject* init_of_kind(const Frame& f, Reader flag, const char* tail) noexcept {
    PyObject* self = f.arg(0);
    PyObject* name = f.arg(1);
    PyObject* klass = f.klass();  // borrowed
    if (!klass) {
        return nullptr;
    }
    // `super().__init__(name)`: straight into the base constructor when it is
    // the module's own, else through a real super object.
    Ref done;
    Ref init;
    int native = native_base_init(klass, self, init);
    if (native < 0) {
        return nullptr;
    }
    if (native) {
        PyObject* argv[] = {self, name};
        done = Ref::steal(vectorcall(init.get(), argv, 2));
    } else {
        Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), klass, self);
        Ref bound = sup ? getattr(sup.get(), N.__init__) : Ref();
        done = bound ? call(bound.get(), name) : Ref();
    }
    Ref kind = done ? flag(self) : Ref();
    int ok = kind ? truth(kind.get()) : -1;
    if (ok < 0) {
        return nullptr;
    }
    if (!ok) {
        return raise_not_a_kind(f, name, tail);
    }
    Py_RETURN_NONE;
}

}  // namespace kelvo
