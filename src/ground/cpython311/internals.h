// CPython 3.11's object layouts, as the remembered lookups read them: module
// objects' dict, dict keys, classes' shared keys, instances' inline values
// and `property`'s getter.
//
// Holds: inline accessors over those layouts. May touch: Python.h and layout.h. Included only
// by the two files that read them, speed/lookup_cache.cpp and self_check.cpp,
// and only in a build with KELVO_CPYTHON_INTERNALS (CPython 3.11 alone).
//
// Where a header states a layout (module objects, dict keys), layout.c takes
// the offset from it when the module is built. What no header states in a
// form the compiler can check, the inline-values pointer before an object,
// the insertion-order bytes before the values and `property`'s getter field
// (Objects/descrobject.c), is tried on real objects when the module is
// imported (self_check.cpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "ground/cpython311/layout.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "KELVO_CPYTHON_INTERNALS mirrors CPython 3.11's layouts: configure with -DKELVO_CPYTHON_INTERNALS=OFF"
#endif

namespace kelvo::cpython311 {

template <class T>
inline T read_at(const void* base, std::size_t offset) noexcept {
    T value;
    __builtin_memcpy(&value, static_cast<const char*>(base) + offset, sizeof(T));
    return value;
}

/// PyModuleObject's dict, as PyModule_GetDict answers for a module.
inline PyObject* module_dict(PyObject* module) noexcept {
    return read_at<PyObject*>(module, kelvo311_module_md_dict);
}

// ---- dict keys (struct _dictkeysobject of Include/internal/pycore_dict.h) ---

/// DK_IS_UNICODE: every key is an exact str, so no lookup runs Python code.
inline bool str_keys_only(PyObject* dict) noexcept {
    const void* keys = reinterpret_cast<PyDictObject*>(dict)->ma_keys;
    return read_at<std::uint8_t>(keys, kelvo311_keys_kind) != kelvo311_keys_general;
}

/// The class's shared keys (of its instances' inline values), or nullptr.
inline const void* shared_keys(PyTypeObject* tp) noexcept {
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        return nullptr;
    }
    const void* keys = reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys;
    return (keys && read_at<std::uint8_t>(keys, kelvo311_keys_kind) != kelvo311_keys_general)
               ? keys
               : nullptr;
}

/// dk_nentries: the count of names the keys have ever held (they only grow).
inline Py_ssize_t key_count(const void* keys) noexcept {
    return read_at<Py_ssize_t>(keys, kelvo311_keys_nentries);
}

/// The count of names in a class's shared keys, or -1 when it shares none.
inline Py_ssize_t shared_key_count(PyTypeObject* tp) noexcept {
    const void* keys = shared_keys(tp);
    return keys ? key_count(keys) : -1;
}

/// Key `i` of str-only keys (DK_UNICODE_ENTRIES: a key and a value each,
/// after the index table), possibly nullptr.
inline PyObject* key_at(const void* keys, Py_ssize_t i) noexcept {
    std::size_t index_bytes = std::size_t{1}
                              << read_at<std::uint8_t>(keys, kelvo311_keys_log2_index_bytes);
    const char* entries = static_cast<const char*>(keys) + kelvo311_keys_indices + index_bytes;
    return read_at<PyObject*>(entries, static_cast<std::size_t>(i) * 2 * sizeof(PyObject*));
}

// ---- inline values (Include/internal/pycore_object.h, pycore_dict.h) -------

/// struct _dictvalues: the value array, preceded by the insertion order
/// bytes (the last of them the count).
struct DictValues {
    PyObject* values[1];
};

/// _PyObject_ValuesPointer: the pointer four words before the object, of a
/// class with Py_TPFLAGS_MANAGED_DICT; nullptr once the values moved into a
/// real dict.
inline DictValues* inline_values(PyObject* obj) noexcept {
    return *(reinterpret_cast<DictValues**>(obj) - 4);
}

/// _PyDictValues_AddToInsertionOrder.
inline void add_to_insertion_order(DictValues* values, Py_ssize_t index) noexcept {
    std::uint8_t* size_ptr = reinterpret_cast<std::uint8_t*>(values) - 2;
    int size = *size_ptr + 1;
    size_ptr[-size] = static_cast<std::uint8_t>(index);
    *size_ptr = static_cast<std::uint8_t>(size);
}

// ---- property (propertyobject of Objects/descrobject.c) --------------------

/// The getter a `property` holds now (property.__init__ may replace it).
inline PyObject* property_getter(PyObject* property) noexcept {
    struct Property {
        PyObject_HEAD
        PyObject* prop_get;
    };
    return reinterpret_cast<Property*>(property)->prop_get;
}

}  // namespace kelvo::cpython311
