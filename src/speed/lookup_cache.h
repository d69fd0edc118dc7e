// Remembered lookups: the caches behind speed/access.h.
//
// Holds: one kind of cache per kind of lookup (module globals, attributes of
// module objects, instance attributes, properties, C getters, methods,
// isinstance answers), the test that tells an entry is still right, and the
// full lookup that fills it. May touch: the public C API, speed/calls.h and,
// with KELVO_CPYTHON_INTERNALS, cpython311/internals.h. Member code never
// sees these types: it names what it reads, through speed/access.h.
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

#include "runtime/names.h"
#include "runtime/ref.h"
#include "speed/calls.h"
#include "speed/config.h"
#include "speed/hits.h"

namespace kelvo {

// ---- module globals and module attributes ----------------------------------

inline std::uint64_t version_tag([[maybe_unused]] PyObject* dict) noexcept {
    if constexpr (kDictVersionTags) {
#if PY_VERSION_HEX < 0x030C0000
        return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
    }
    return 0;
}

/// Whether every key of the dict is an exact str, so that no lookup in it
/// can run Python code.
bool str_keys_only(PyObject* dict) noexcept;

/// The module dict of an object of exactly the module type.
inline PyObject* module_dict(PyObject* module) noexcept {
#if KELVO_CPYTHON_INTERNALS
    return cpython311::module_dict(module);
#else
    return PyModule_GetDict(module);
#endif
}

/// A module global: the namespace, then the builtins.
struct GlobalCache {
    std::uint64_t globals_tag = 0;
    std::uint64_t builtins_tag = 0;  ///< 0 when found in the namespace itself
    PyObject* value = nullptr;
};

/// The full lookup, remembered in `cache`.
Ref lookup_global_slow(GlobalCache& cache, PyObject* globals, PyObject* builtins,
                       PyObject* name) noexcept;

/// The global `name` as LOAD_GLOBAL finds it: the namespace, then the
/// builtins, else NameError.
inline Ref lookup_global(GlobalCache& cache, PyObject* globals, PyObject* builtins,
                         PyObject* name) noexcept {
    if (kDictVersionTags && cache.value && version_tag(globals) == cache.globals_tag &&
        (cache.builtins_tag == 0 || version_tag(builtins) == cache.builtins_tag)) {
        KELVO_HIT(global);
        return Ref::borrow(cache.value);
    }
    return lookup_global_slow(cache, globals, builtins, name);
}

/// `obj.name` for a plain module object.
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
    if (kDictVersionTags && cache.value && Py_IS_TYPE(obj, &PyModule_Type) &&
        version_tag(module_dict(obj)) == cache.dict_tag) {
        KELVO_HIT(module_attribute);
        return Ref::borrow(cache.value);
    }
    return lookup_attribute_slow(cache, obj, name);
}

// ---- what a name means on a class: one entry per class ---------------------

inline constexpr int kWays = 4;

/// A few entries keyed by a class's version tag (0: empty), the latest first.
template <class Entry>
struct PerClass {
    Entry entries[kWays] = {};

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
        for (int i = kWays - 1; i > 0; i--) {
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

Ref load_instance_slow(InstanceCache& cache, PyObject* obj, PyObject* name) noexcept;
int store_instance_slow(InstanceCache& cache, PyObject* obj, PyObject* name,
                        PyObject* value) noexcept;

/// `obj.name`, for an attribute that instances normally hold themselves.
inline Ref load_instance(InstanceCache& cache, PyObject* obj, PyObject* name) noexcept {
#if KELVO_CPYTHON_INTERNALS
    if (const InstanceEntry* e = cache.find(Py_TYPE(obj)->tp_version_tag)) {
        if (cpython311::DictValues* values = cpython311::inline_values(obj)) {
            if (PyObject* v = values->values[e->index]) {
                KELVO_HIT(instance_load);
                return Ref::borrow(v);
            }
        }
    }
#endif
    return load_instance_slow(cache, obj, name);
}

/// `obj.name = value`, for an attribute that instances normally hold.
inline int store_instance(InstanceCache& cache, PyObject* obj, PyObject* name,
                          PyObject* value) noexcept {
#if KELVO_CPYTHON_INTERNALS
    if (const InstanceEntry* e = cache.find(Py_TYPE(obj)->tp_version_tag)) {
        if (cpython311::DictValues* values = cpython311::inline_values(obj)) {
            KELVO_HIT(instance_store);
            PyObject* old = values->values[e->index];
            values->values[e->index] = Py_NewRef(value);
            if (old == nullptr) {
                cpython311::add_to_insertion_order(values, e->index);
            } else {
                Py_DECREF(old);
            }
            return 0;
        }
    }
#endif
    return store_instance_slow(cache, obj, name, value);
}

/// The `property` a name resolves to on a class. Its getter is read at
/// every use, since `property.__init__` may replace it in place.
struct PropertyEntry {
    unsigned int type_version = 0;
    PyObject* property = nullptr;  ///< borrowed: held by the class while the tag holds
};
using PropertyCache = PerClass<PropertyEntry>;

Ref read_property_slow(PropertyCache& cache, PyObject* obj, PyObject* name) noexcept;

/// `obj.name` for a name that is normally a property of obj's class.
inline Ref read_property(PropertyCache& cache, PyObject* obj, PyObject* name) noexcept {
    if (const PropertyEntry* e = cache.find(Py_TYPE(obj)->tp_version_tag)) {
        // property_descr_get: `fget(obj)`, the property held meanwhile (the
        // getter holds itself while it runs, as functions do).
        Ref property = Ref::borrow(e->property);
#if KELVO_CPYTHON_INTERNALS
        if (PyObject* fget = cpython311::property_getter(property.get())) {
            KELVO_HIT(property);
            PyObject* argv[] = {nullptr, obj};
            return Ref::steal(vectorcall(fget, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET));
        }
#else
        KELVO_HIT(property);
        return Ref::steal(Py_TYPE(property.get())
                              ->tp_descr_get(property.get(), obj,
                                             reinterpret_cast<PyObject*>(Py_TYPE(obj))));
#endif
    }
    return read_property_slow(cache, obj, name);
}

/// The C getter (a `getset_descriptor` of a type written in C) a name
/// resolves to. Such a descriptor is a data descriptor, so no instance
/// attribute can hide it.
struct GetSetEntry {
    unsigned int type_version = 0;
    PyGetSetDef* getset = nullptr;  ///< the descriptor's, held by the class while the tag holds
};
using GetSetCache = PerClass<GetSetEntry>;

Ref read_getset_slow(GetSetCache& cache, PyObject* obj, PyObject* name) noexcept;

/// `obj.name` for a name that is normally a C getter of obj's type.
inline Ref read_getset(GetSetCache& cache, PyObject* obj, PyObject* name) noexcept {
    if (const GetSetEntry* e = cache.find(Py_TYPE(obj)->tp_version_tag)) {
        // getset_get of Objects/descrobject.c; the type test it makes holds,
        // as the descriptor was found on obj's own type.
        KELVO_HIT(getset);
        return Ref::steal(e->getset->get(obj, e->getset->closure));
    }
    return read_getset_slow(cache, obj, name);
}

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

Ref call_method_slow(MethodCache& cache, PyObject* obj, PyObject* name, PyObject* const* args,
                     size_t nargs, PyObject* kwargs) noexcept;

/// `obj.name(*args, **kwargs)` where `args[0]` is obj and `nargs` counts it;
/// `kwargs` is a dict or nullptr.
inline Ref call_method(MethodCache& cache, PyObject* obj, PyObject* name, PyObject* const* args,
                       size_t nargs, PyObject* kwargs = nullptr) noexcept {
#if KELVO_CPYTHON_INTERNALS
    PyTypeObject* tp = Py_TYPE(obj);
    if (const MethodEntry* e = cache.find(tp->tp_version_tag)) {
        if (cpython311::inline_values(obj) != nullptr &&
            cpython311::shared_key_count(tp) == e->key_count) {
            KELVO_HIT(method);
            Ref function = Ref::borrow(e->function);
            return Ref::steal(kwargs ? call_with_kwargs(function.get(), args, nargs, kwargs)
                                     : vectorcall(function.get(), args, nargs));
        }
    }
#endif
    return call_method_slow(cache, obj, name, args, nargs, kwargs);
}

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

struct InstanceCheckCache {
    InstanceCheckEntry entries[kWays] = {};
};

int is_instance_slow(InstanceCheckCache& cache, PyObject* inst, PyObject* cls) noexcept;

/// `isinstance(inst, cls)`, as PyObject_IsInstance answers it.
inline int is_instance(InstanceCheckCache& cache, PyObject* inst, PyObject* cls) noexcept {
    // The class asked about is of `type` itself, so it has no
    // __instancecheck__ (PyObject_IsInstance tests exactly this before it
    // looks for one).
    if (kRemember && Py_IS_TYPE(cls, &PyType_Type)) {
        unsigned int type_version = Py_TYPE(inst)->tp_version_tag;
        unsigned int cls_version = reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag;
        for (const InstanceCheckEntry& e : cache.entries) {
            if (e.type_version == type_version && e.cls_version == cls_version &&
                type_version != 0 && cls_version != 0) {
                KELVO_HIT(isinstance);
                return e.answer;
            }
        }
    }
    return is_instance_slow(cache, inst, cls);
}

}  // namespace kelvo
