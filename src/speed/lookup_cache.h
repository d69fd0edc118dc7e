// Remembered lookups: the caches behind speed/access.h.
//
// Holds: one kind of cache per kind of lookup (module globals, attributes of
// module objects, instance attributes, properties, C getters, methods,
// isinstance answers), the test that tells an entry is still right, and the
// full lookup that fills it. May touch: the ground floor and src/runtime
// (calls, names). The lookups themselves are in lookup_cache.cpp, the one
// file that reads CPython 3.11's object layouts (with KELVO_CPYTHON_INTERNALS);
// the build's link-time optimisation inlines them where members call them.
// Member code never sees these types: it names what it reads, through
// speed/access.h.
//
// Every entry is a pure cache: it answers exactly what the full lookup would
// answer at this moment, and is dropped as soon as anything that could
// change the answer changes. What tells that nothing changed:
//  * a dict's version tag (CPython 3.11: every change of any dict takes a new
//    tag from one process-wide counter), for globals and module attributes,
//    remembered only from dicts whose keys are all exact str, as the
//    interpreter's own caches insist (a key of another kind may run its
//    __eq__ at every lookup);
//  * a class's version tag, given once per process and dropped by any
//    change to the class or its bases, for what a name means on a class.
// Entries hold borrowed pointers: a value is only used while the tag says the
// dict or class that holds it is unchanged, and is handed out as a new
// reference. An entry never identifies an object by its address alone.
//
// The caches of class attributes keep one entry per class (a few classes per
// name), so the classes passing through one member, RasterDriver and
// VectorDriver through every inherited property, do not evict each other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ground/config.h"
#include "ground/ref.h"

namespace kelvo {

// ---- module globals and module attributes ----------------------------------

/// A module global: the namespace, then the builtins.
struct GlobalCache {
    std::uint64_t globals_tag = 0;
    std::uint64_t builtins_tag = 0;  ///< 0 when found in the namespace itself
    PyObject* value = nullptr;
};

/// The global `name` as LOAD_GLOBAL finds it: the namespace, then the
/// builtins, else NameError.
Ref lookup_global(GlobalCache& cache, PyObject* globals, PyObject* builtins,
                  PyObject* name) noexcept;

/// `obj.name` for a plain module object.
struct AttributeCache {
    std::uint64_t dict_tag = 0;
    PyObject* value = nullptr;
};

/// `obj.name`. For an object of exactly the module type the answer comes
/// from the module's dict while it is unchanged; any other object, a name
/// the module type itself defines, or a name the dict lacks (a module
/// `__getattr__`, an AttributeError) takes the full attribute lookup.
Ref lookup_attribute(AttributeCache& cache, PyObject* obj, PyObject* name) noexcept;

// ---- what a name means on a class: one entry per class ---------------------

/// The class's version tag while it stands for the class's present state,
/// else 0. Up to 3.12 that takes Py_TPFLAGS_VALID_VERSION_TAG as well: code
/// may clear the flag and keep the tag (SWIG's wrappers do, on every proxy
/// object they make), and a class changed meanwhile keeps the tag too, as
/// PyType_Modified leaves a class without the flag alone; the next lookup
/// through it gives it a new tag. 3.13 keeps no such flag: a tag of 0
/// alone says "none".
inline unsigned int valid_version(PyTypeObject* tp) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return tp->tp_version_tag;
#else
    return (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? tp->tp_version_tag : 0;
#endif
}

inline constexpr int kWays = 4;

/// A few entries keyed by a class's version tag (0: empty), the latest first.
template <class Entry, int ways = kWays>
struct PerClass {
    Entry entries[ways] = {};

    Entry* find(unsigned int version) noexcept {
        if (!kRemember) {
            return nullptr;
        }
        for (Entry& e : entries) {
            if (e.type_version == version && version != 0) {
                return &e;
            }
        }
        return nullptr;
    }
    void forget(unsigned int version) noexcept {
        if (Entry* e = find(version)) {
            *e = Entry{};
        }
    }
    void remember(const Entry& entry) noexcept {
        forget(entry.type_version);
        for (int i = ways - 1; i > 0; i--) {
            entries[i] = entries[i - 1];
        }
        entries[0] = entry;
    }
};

/// Where instances of a class keep an attribute inline (CPython 3.11's
/// inline values, as LOAD_ATTR_INSTANCE_VALUE and STORE_ATTR_INSTANCE_VALUE
/// of Python/ceval.c read and write them). Without the internals nothing is
/// remembered and every access is the full one.
struct InstanceEntry {
    unsigned int type_version = 0;
    Py_ssize_t index = 0;
};
using InstanceCache = PerClass<InstanceEntry>;

/// `obj.name`, for an attribute that instances normally hold themselves.
Ref load_instance(InstanceCache& cache, PyObject* obj, PyObject* name) noexcept;

/// `obj.name = value`, for an attribute that instances normally hold.
int store_instance(InstanceCache& cache, PyObject* obj, PyObject* name,
                   PyObject* value) noexcept;

/// `obj.name` (borrowed) where it can be read without running any code and
/// without raising, as the generic attribute lookup reads it: the class
/// (through the interpreter's own type cache) has nothing of that name, and
/// the instance holds it in its inline values. Nothing is remembered, so no
/// version tag is trusted. nullptr otherwise, no exception set; always
/// nullptr without the internals.
PyObject* peek_inline_attribute(PyObject* obj, PyObject* name) noexcept;

/// The `property` a name resolves to on a class. Its getter is read at
/// every use, since `property.__init__` may replace it in place.
struct PropertyEntry {
    unsigned int type_version = 0;
    PyObject* property = nullptr;  ///< borrowed: held by the class while the tag holds
};
using PropertyCache = PerClass<PropertyEntry>;

/// `obj.name` for a name that is normally a property of obj's class.
Ref read_property(PropertyCache& cache, PyObject* obj, PyObject* name) noexcept;

/// The C getter (a `getset_descriptor` of a type written in C) a name
/// resolves to. Such a descriptor is a data descriptor, so no instance
/// attribute can hide it.
struct GetSetEntry {
    unsigned int type_version = 0;
    PyGetSetDef* getset = nullptr;  ///< the descriptor's, held by the class while the tag holds
};
using GetSetCache = PerClass<GetSetEntry>;

/// `obj.name` for a name that is normally a C getter of obj's type.
Ref read_getset(GetSetCache& cache, PyObject* obj, PyObject* name) noexcept;

/// The function a method name resolves to. An instance with inline values
/// can only hold names its class's shared keys hold, and those keys only
/// grow, so an unchanged count of keys means the instance still does not
/// shadow the method (LOAD_METHOD_WITH_VALUES of Python/ceval.c). Without
/// the internals nothing is remembered.
struct MethodEntry {
    unsigned int type_version = 0;
    Py_ssize_t key_count = 0;
    PyObject* function = nullptr;  ///< borrowed: held by the class while the tag holds
};
using MethodCache = PerClass<MethodEntry>;

/// `obj.name(*args, **kwargs)` where `args[0]` is obj and `nargs` counts it;
/// `kwargs` is a dict or nullptr.
Ref call_method(MethodCache& cache, PyObject* obj, PyObject* name, PyObject* const* args,
                size_t nargs, PyObject* kwargs = nullptr) noexcept;

/// An `isinstance` answer that the instance's class alone decided. Both
/// classes are known by their version tags, never by address: a tag is given
/// once per process, so an equal tag means the very class that was asked
/// about, unchanged, where an address may have been freed and taken by a new
/// class since.
struct InstanceCheckEntry {
    unsigned int type_version = 0;  ///< the instance's class
    unsigned int cls_version = 0;   ///< the class asked about
    int answer = 0;
};

/// One entry per pair of classes, the latest first: enough for the kinds of
/// argument a constructor is given in turn (str, int, a driver object of
/// each class, a binding handle, a proxy).
inline constexpr int kInstanceCheckWays = 8;

struct InstanceCheckCache {
    InstanceCheckEntry entries[kInstanceCheckWays] = {};
};

/// `isinstance(inst, cls)`, as PyObject_IsInstance answers it: 1, 0, or -1
/// with the exception set.
int is_instance(InstanceCheckCache& cache, PyObject* inst, PyObject* cls) noexcept;

}  // namespace kelvo
