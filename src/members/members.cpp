// The helpers every driver class shares: the module's own errors, metadata
// flags and lists, and the subclass constructors.
//
// Holds: the shared helpers of members.h. May touch: src/runtime (frame,
// names, pyops, classes, imports), speed/access.h, through which it names
// what it reads, and speed/super_call.h, through which it calls the base
// constructor; never a cache type or a CPython internal.
#include "members/members.h"

#include "speed/super_call.h"

namespace kelvo {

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

PyObject* init_of_kind(const Frame& f, Reader flag, const char* tail) noexcept {
    PyObject* self = f.arg(0);
    PyObject* name = f.arg(1);
    PyObject* klass = f.klass();  // borrowed
    if (!klass) {
        return nullptr;
    }
    Ref done = call_super(klass, self, N.__init__, {name});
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
