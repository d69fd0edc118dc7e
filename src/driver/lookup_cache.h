// Remembered lookups: the one place where the module takes a shortcut past a
// lookup the interpreter would make at every call.
//
// Every entry here is a pure cache: it answers exactly what the full lookup
// would answer at this moment, and is dropped as soon as anything that could
// change the answer changes. In CPython 3.11 every insertion, deletion and
// assignment in a dict gives it a new version tag from one process-wide
// counter, so an unchanged tag means the same dict in the same state. A
// rebinding, a `del`, a monkeypatch or a write through a module's `__dict__`
// is therefore seen by the very next call. (Python 3.12 deprecates the tag in
// favour of dict watchers; moving to them touches this file only.)
//
// Entries hold borrowed pointers: a value is only used while the tag says the
// dict that holds it is unchanged, and is handed out as a new reference.
#pragma once

#include <cstdint>

#include "names.h"
#include "ref.h"

namespace kelvo {

/// One call site's memory of a module global: the namespace, then builtins.
struct GlobalCache {
    std::uint64_t globals_tag = 0;
    std::uint64_t builtins_tag = 0;  ///< 0 when found in the namespace itself
    PyObject* value = nullptr;
};

/// The full lookup, remembered in `cache`.
Ref lookup_global_slow(GlobalCache& cache, PyObject* globals, PyObject* builtins,
                       PyObject* name) noexcept;

inline std::uint64_t version_tag(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

/// The global `name` as LOAD_GLOBAL finds it: the namespace, then the
/// builtins, else NameError.
inline Ref lookup_global(GlobalCache& cache, PyObject* globals, PyObject* builtins,
                         PyObject* name) noexcept {
    if (cache.value && version_tag(globals) == cache.globals_tag &&
        (cache.builtins_tag == 0 || version_tag(builtins) == cache.builtins_tag)) {
        return Ref::borrow(cache.value);
    }
    return lookup_global_slow(cache, globals, builtins, name);
}

/// One call site's memory of `obj.name` for a plain module object.
struct AttributeCache {
    std::uint64_t dict_tag = 0;
    PyObject* value = nullptr;
};

/// `obj.name`. For an object of exactly the module type the answer comes
/// from the module's dict while it is unchanged; any other object, a name
/// the module type itself defines, or a name the dict lacks (a module
/// `__getattr__`, an AttributeError) takes the full attribute lookup.
Ref lookup_attribute_slow(AttributeCache& cache, PyObject* obj, PyObject* name) noexcept;

inline Ref lookup_attribute(AttributeCache& cache, PyObject* obj, PyObject* name) noexcept {
    if (cache.value && Py_IS_TYPE(obj, &PyModule_Type) &&
        version_tag(PyModule_GetDict(obj)) == cache.dict_tag) {
        return Ref::borrow(cache.value);
    }
    return lookup_attribute_slow(cache, obj, name);
}

/// `lookup_attribute(obj, N.<name>)` with a cache of its own for this call site.
#define KELVO_ATTRIBUTE(obj, name)                                             \
    ([&]() noexcept {                                                          \
        static ::kelvo::AttributeCache cache_;                                 \
        return ::kelvo::lookup_attribute(cache_, (obj), ::kelvo::N.name);      \
    }())

}  // namespace kelvo

