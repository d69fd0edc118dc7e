/*
 * Shared helpers that turn metadata items into flags or lists, and run an initializer that rejects
 * objects of the wrong kind. Calls are chained through Ref, so the first empty one skips the rest
 * and its exception reaches the caller with nullptr.
 */
#include "lookup_cache.h"
#include "members.h"

namespace kelvo {

const char* const self_only[1] = {"self"};

// Returns nullptr on both paths: a failure while building the exception is raised in place of the
// FormatError.
PyObject* raise_format_error(const Frame& f,
                             std::initializer_list<PyObject*> message_parts) noexcept {
    Ref error = KELVO_GLOBAL(f, error);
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
    // The name is passed as its own piece, so fstring formats it: name abc and tail " is bad" give
    // "abc" is bad.
    Ref quote = Ref::steal(PyUnicode_FromString("\""));
    Ref rest = Ref::steal(PyUnicode_FromFormat("\"%s", tail));
    if (!quote || !rest) {
        return nullptr;
    }
    return raise_format_error(f, {quote.get(), name, rest.get()});
}

PyObject* init_of_kind(const Frame& f, PyObject* flag, const char* tail) noexcept {
    PyObject* self = f.arg(0);
    PyObject* name = f.arg(1);
    PyObject* klass = f.klass();  // borrowed
    if (!klass) {
        return nullptr;
    }
    // Two-argument super, since native code has no Python frame for the zero-argument form to
    // inspect.
    Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), klass, self);
    Ref init = sup ? getattr(sup.get(), N.__init__) : Ref();
    Ref done = init ? call(init.get(), name) : Ref();
    // Read only after the base initializer has succeeded, as the flag may depend on what it
    // stores.
    Ref kind = done ? getattr(self, flag) : Ref();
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
