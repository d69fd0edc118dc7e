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

#include <cstddef>
#include <cstdint>

#include "speed/cpython311/layout.h"
#include "runtime/names.h"
#include "runtime/ref.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "the remembered lookups mirror CPython 3.11's object layouts"
#endif

// Exported for the interpreter's own modules, declared in its internal
// headers only: _PyRuntime, the interpreter's global state, whose type is
// internal too, so only the offsets in cpython311_layout.h are read from it;
// and the slow half of the recursion check (Python/ceval.c).
extern "C" {
PyAPI_DATA(char) _PyRuntime[];
PyAPI_FUNC(int) _Py_CheckRecursiveCall(PyThreadState* tstate, const char* where);
}

namespace kelvo {

// ---- the interpreter's state and the call protocol ------------------------
//
// The eval loop reads the current thread state, the pending-signal flag and
// a callable's vectorcall pointer inline, where the public C API offers
// only out-of-line functions; a member makes several such calls per access,
// so these read the same fields the same way.

namespace cpython311 {

/// _PyThreadState_GET() of Include/internal/pycore_pystate.h: the thread
/// state of the thread holding the GIL (the caller).
inline PyThreadState* thread_state() noexcept {
    return __atomic_load_n(
        reinterpret_cast<PyThreadState**>(_PyRuntime + KELVO_RUNTIME_TSTATE_CURRENT),
        __ATOMIC_RELAXED);
}

/// Whether a signal may be waiting for its handler: the flag the eval loop
/// tests before it calls the handlers (handle_signals of Python/ceval.c).
/// The C signal handler sets it right after the flag PyErr_CheckSignals
/// reads, so a clear flag means PyErr_CheckSignals would do nothing.
inline bool signals_pending() noexcept {
    return __atomic_load_n(reinterpret_cast<int*>(_PyRuntime + KELVO_RUNTIME_SIGNALS_PENDING),
                           __ATOMIC_RELAXED) != 0;
}

/// PyModuleObject's dict, as PyModule_GetDict answers for a module.
inline PyObject* module_dict(PyObject* module) noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(module) + KELVO_MODULE_MD_DICT);
}

}  // namespace cpython311

/// Py_EnterRecursiveCall and Py_LeaveRecursiveCall on a thread state read
/// once (_Py_EnterRecursiveCallTstate of Include/internal/pycore_ceval.h).
class [[nodiscard]] RecursionGuard {
public:
    RecursionGuard() noexcept : tstate_(cpython311::thread_state()) {}
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    /// -1 with RecursionError when the call would go too deep; then leave()
    /// must not be called.
    int enter(const char* where) noexcept {
        return (tstate_->recursion_remaining-- <= 0 && _Py_CheckRecursiveCall(tstate_, where)) ? -1
                                                                                                : 0;
    }
    void leave() noexcept { tstate_->recursion_remaining++; }

private:
    PyThreadState* tstate_;
};

/// The module's own function type's vectorcall (function.cpp).
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept;

/// PyVectorcall_Function, read inline: the callable's vectorcall, or nullptr.
inline vectorcallfunc vectorcall_of(PyObject* f) noexcept {
    PyTypeObject* tp = Py_TYPE(f);
    if (!PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VECTORCALL)) {
        return nullptr;
    }
    return *reinterpret_cast<vectorcallfunc*>(reinterpret_cast<char*>(f) +
                                              tp->tp_vectorcall_offset);
}

/// PyObject_Vectorcall (_PyObject_VectorcallTstate of
/// Include/cpython/abstract.h) with the vectorcall pointer and the thread
/// state read inline; the module's own functions are entered directly, as
/// their results need no check.
inline PyObject* vectorcall(PyObject* f, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames = nullptr) noexcept {
    vectorcallfunc func = vectorcall_of(f);
    if (func == function_vectorcall) {
        return function_vectorcall(f, args, nargsf, kwnames);
    }
    PyThreadState* tstate = cpython311::thread_state();
    if (func == nullptr) {
        return _PyObject_MakeTpCall(tstate, f, args, PyVectorcall_NARGS(nargsf), kwnames);
    }
    PyObject* result = func(f, args, nargsf, kwnames);
    // _Py_CheckFunctionResult: a result with an exception set, or no result
    // and no exception, becomes its SystemError.
    if ((result == nullptr) == (tstate->curexc_type == nullptr)) {
        return _Py_CheckFunctionResult(tstate, f, result, nullptr);
    }
    return result;
}

/// `f(*args, **kwargs)` with `kwargs` a dict: one of the module's own
/// functions taking exactly these positional arguments and `**kwargs` gets a
/// copy of the dict as its own, without the keywords being unpacked and
/// bound again; anything else is called through PyObject_VectorcallDict.
PyObject* call_with_kwargs(PyObject* f, PyObject* const* args, size_t nargs,
                           PyObject* kwargs) noexcept;

/// One call site's memory of a module global: the namespace, then builtins.
struct GlobalCache {
    std::uint64_t globals_tag = 0;
    std::uint64_t builtins_tag = 0;  ///< 0 when found in the namespace itself
    PyObject* value = nullptr;
};

/// Whether every key of the dict is an exact str, so that no lookup in it
/// can run Python code.
bool str_keys_only(PyObject* dict) noexcept;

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
        version_tag(cpython311::module_dict(obj)) == cache.dict_tag) {
        return Ref::borrow(cache.value);
    }
    return lookup_attribute_slow(cache, obj, name);
}

// ---- instance attributes ---------------------------------------------------
//
// Instances of the module's classes keep their attributes in CPython 3.11's
// inline values: an array beside the object, indexed through keys that the
// class shares among its instances. The interpreter's own LOAD_ATTR and
// STORE_ATTR specialisations (LOAD_ATTR_INSTANCE_VALUE,
// STORE_ATTR_INSTANCE_VALUE in Python/ceval.c) read and write that array
// directly, remembering the class's version tag and the index; so do these.
// The tag changes whenever the class or any of its bases changes (a
// descriptor added, `__getattribute__` assigned), and an instance whose
// attributes have moved into a real dict has no inline values any more:
// either sends the access down the full lookup. The layouts involved are
// not public API, so they are mirrored here for 3.11 alone.

namespace cpython311 {

/// Objects/dictobject.c's inline values (struct _dictvalues): the value
/// array, preceded by the insertion order bytes.
struct DictValues {
    PyObject* values[1];
};

/// _PyObject_ValuesPointer of Include/internal/pycore_object.h.
inline DictValues* inline_values(PyObject* obj) noexcept {
    return *(reinterpret_cast<DictValues**>(obj) - 4);
}

/// _PyDictValues_AddToInsertionOrder of Include/internal/pycore_dict.h.
inline void add_to_insertion_order(DictValues* values, Py_ssize_t index) noexcept {
    std::uint8_t* size_ptr = reinterpret_cast<std::uint8_t*>(values) - 2;
    int size = *size_ptr + 1;
    size_ptr[-size] = static_cast<std::uint8_t>(index);
    *size_ptr = static_cast<std::uint8_t>(size);
}

}  // namespace cpython311

/// One call site's memory of where an instance attribute lives.
struct InstanceCache {
    unsigned int type_version = 0;  ///< 0: nothing remembered
    Py_ssize_t index = 0;
};

Ref load_instance_slow(InstanceCache& cache, PyObject* obj, PyObject* name) noexcept;
int store_instance_slow(InstanceCache& cache, PyObject* obj, PyObject* name,
                        PyObject* value) noexcept;

/// `obj.name`, for an attribute that instances normally hold themselves.
inline Ref load_instance(InstanceCache& cache, PyObject* obj, PyObject* name) noexcept {
    if (cache.type_version != 0 && Py_TYPE(obj)->tp_version_tag == cache.type_version) {
        if (cpython311::DictValues* values = cpython311::inline_values(obj)) {
            if (PyObject* v = values->values[cache.index]) {
                return Ref::borrow(v);
            }
        }
    }
    return load_instance_slow(cache, obj, name);
}

/// `obj.name = value`, for an attribute that instances normally hold.
inline int store_instance(InstanceCache& cache, PyObject* obj, PyObject* name,
                          PyObject* value) noexcept {
    if (cache.type_version != 0 && Py_TYPE(obj)->tp_version_tag == cache.type_version) {
        if (cpython311::DictValues* values = cpython311::inline_values(obj)) {
            PyObject* old = values->values[cache.index];
            values->values[cache.index] = Py_NewRef(value);
            if (old == nullptr) {
                cpython311::add_to_insertion_order(values, cache.index);
            } else {
                Py_DECREF(old);
            }
            return 0;
        }
    }
    return store_instance_slow(cache, obj, name, value);
}

/// `load_instance(obj, N.<name>)` with a cache of its own for this call site.
#define KELVO_LOAD(obj, name)                                                  \
    ([&]() noexcept {                                                          \
        static ::kelvo::InstanceCache cache_;                                  \
        return ::kelvo::load_instance(cache_, (obj), ::kelvo::N.name);         \
    }())

/// `store_instance(obj, N.<name>, value)` with a cache of its own.
#define KELVO_STORE(obj, name, value)                                          \
    ([&]() noexcept {                                                          \
        static ::kelvo::InstanceCache cache_;                                  \
        return ::kelvo::store_instance(cache_, (obj), ::kelvo::N.name, (value)); \
    }())

// ---- properties and methods of a class ----------------------------------
//
// What a class attribute is stays the same while the class's version tag
// does, so a call site may remember which `property` or which function a
// name resolves to (LOAD_ATTR_PROPERTY and LOAD_METHOD_WITH_VALUES do the
// same in the interpreter). A property's getter is read from the property
// at every use, since `property.__init__` may replace it in place. For a
// method the instance might shadow it: an instance with inline values can
// only hold names its class's shared keys hold, and those keys only grow,
// so an unchanged count of keys means the name is still absent.

namespace cpython311 {

/// propertyobject of Objects/descrobject.c, up to its getter.
struct Property {
    PyObject_HEAD
    PyObject* prop_get;
};

/// struct _dictkeysobject of Include/internal/pycore_dict.h, up to the
/// hash table; the entries follow it.
struct DictKeys {
    Py_ssize_t dk_refcnt;
    std::uint8_t dk_log2_size;
    std::uint8_t dk_log2_index_bytes;
    std::uint8_t dk_kind;
    std::uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};

constexpr std::uint8_t kKeysGeneral = 0;  ///< DICT_KEYS_GENERAL: not shared keys

// The interpreter's own headers are checked against these numbers too
// (cpython311_layout.c).
static_assert(offsetof(DictKeys, dk_log2_index_bytes) == KELVO_DICTKEYS_LOG2_INDEX_BYTES);
static_assert(offsetof(DictKeys, dk_kind) == KELVO_DICTKEYS_KIND);
static_assert(offsetof(DictKeys, dk_nentries) == KELVO_DICTKEYS_NENTRIES);
static_assert(offsetof(DictKeys, dk_indices) == KELVO_DICTKEYS_INDICES);

/// The class's shared keys, when it has them.
inline const DictKeys* shared_keys(PyTypeObject* tp) noexcept {
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        return nullptr;
    }
    auto* keys = reinterpret_cast<const DictKeys*>(
        reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
    return (keys && keys->dk_kind != kKeysGeneral) ? keys : nullptr;
}

/// The count of names in a class's shared keys, or -1 when it shares none.
inline Py_ssize_t shared_key_count(PyTypeObject* tp) noexcept {
    const DictKeys* keys = shared_keys(tp);
    return keys ? keys->dk_nentries : -1;
}

}  // namespace cpython311

/// One call site's memory of the `property` a name resolves to.
struct PropertyCache {
    unsigned int type_version = 0;
    PyObject* property = nullptr;  ///< borrowed: held by the class while the tag holds
};

Ref read_property_slow(PropertyCache& cache, PyObject* obj, PyObject* name) noexcept;

/// `obj.name` for a name that is normally a property of obj's class.
inline Ref read_property(PropertyCache& cache, PyObject* obj, PyObject* name) noexcept {
    if (cache.type_version != 0 && Py_TYPE(obj)->tp_version_tag == cache.type_version) {
        // As property_descr_get: `fget(obj)`, the property held meanwhile.
        Ref property = Ref::borrow(cache.property);
        PyObject* fget = reinterpret_cast<cpython311::Property*>(cache.property)->prop_get;
        if (fget != nullptr) {
            PyObject* argv[] = {nullptr, obj};
            return Ref::steal(vectorcall(fget, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET));
        }
    }
    return read_property_slow(cache, obj, name);
}

/// One call site's memory of the C getter (a `getset_descriptor` of a type
/// written in C) a name resolves to. Such a descriptor is a data
/// descriptor, so no instance attribute can hide it.
struct GetSetCache {
    unsigned int type_version = 0;
    PyGetSetDef* getset = nullptr;  ///< the descriptor's, held by the class while the tag holds
};

Ref read_getset_slow(GetSetCache& cache, PyObject* obj, PyObject* name) noexcept;

/// `obj.name` for a name that is normally a C getter of obj's type.
inline Ref read_getset(GetSetCache& cache, PyObject* obj, PyObject* name) noexcept {
    if (cache.type_version != 0 && Py_TYPE(obj)->tp_version_tag == cache.type_version) {
        // getset_get of Objects/descrobject.c; the type test it makes holds,
        // as the descriptor was found on obj's own type.
        return Ref::steal(cache.getset->get(obj, cache.getset->closure));
    }
    return read_getset_slow(cache, obj, name);
}

/// `read_getset(obj, N.<name>)` with a cache of its own for this call site.
#define KELVO_GETSET(obj, name)                                                \
    ([&]() noexcept {                                                          \
        static ::kelvo::GetSetCache cache_;                                    \
        return ::kelvo::read_getset(cache_, (obj), ::kelvo::N.name);           \
    }())

/// One call site's memory of the function a method name resolves to.
struct MethodCache {
    unsigned int type_version = 0;
    Py_ssize_t key_count = 0;
    PyObject* function = nullptr;  ///< borrowed: held by the class while the tag holds
};

Ref call_method_slow(MethodCache& cache, PyObject* obj, PyObject* name, PyObject* const* args,
                     size_t nargs, PyObject* kwargs) noexcept;

/// `obj.name(*args, **kwargs)` where `args[0]` is obj and `nargs` counts it;
/// `kwargs` is a dict or nullptr.
inline Ref call_method(MethodCache& cache, PyObject* obj, PyObject* name, PyObject* const* args,
                       size_t nargs, PyObject* kwargs = nullptr) noexcept {
    if (cache.type_version != 0 && Py_TYPE(obj)->tp_version_tag == cache.type_version &&
        cpython311::inline_values(obj) != nullptr &&
        cpython311::shared_key_count(Py_TYPE(obj)) == cache.key_count) {
        Ref function = Ref::borrow(cache.function);
        return Ref::steal(kwargs ? call_with_kwargs(function.get(), args, nargs, kwargs)
                                 : vectorcall(function.get(), args, nargs));
    }
    return call_method_slow(cache, obj, name, args, nargs, kwargs);
}

/// One call site's memory of an `isinstance` answer that the instance's
/// class alone decided. Both classes are known by their version tags, never
/// by address: a tag is given once per process, so an equal tag means the
/// very class that was asked about, unchanged, where an address may have been
/// freed and taken by a new class since.
struct InstanceCheckCache {
    unsigned int type_version = 0;  ///< the instance's class; 0: nothing remembered
    unsigned int cls_version = 0;   ///< the class asked about
    int answer = 0;
};

int is_instance_slow(InstanceCheckCache& cache, PyObject* inst, PyObject* cls) noexcept;

/// `isinstance(inst, cls)`, as PyObject_IsInstance answers it.
inline int is_instance(InstanceCheckCache& cache, PyObject* inst, PyObject* cls) noexcept {
    // The class asked about is of `type` itself, so it has no
    // __instancecheck__ (PyObject_IsInstance tests exactly this before it
    // looks for one); both classes are the ones the answer came from.
    if (cache.type_version != 0 && Py_IS_TYPE(cls, &PyType_Type) &&
        Py_TYPE(inst)->tp_version_tag == cache.type_version &&
        reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag == cache.cls_version) {
        return cache.answer;
    }
    return is_instance_slow(cache, inst, cls);
}

/// `is_instance(inst, cls)` with a cache of its own for this call site.
#define KELVO_IS_INSTANCE(inst, cls)                                           \
    ([&]() noexcept {                                                          \
        static ::kelvo::InstanceCheckCache cache_;                             \
        return ::kelvo::is_instance(cache_, (inst), (cls));                    \
    }())

/// `read_property(obj, N.<name>)` with a cache of its own for this call site.
#define KELVO_PROPERTY(obj, name)                                              \
    ([&]() noexcept {                                                          \
        static ::kelvo::PropertyCache cache_;                                  \
        return ::kelvo::read_property(cache_, (obj), ::kelvo::N.name);         \
    }())

/// `obj.<name>(args...)` with a cache of its own for this call site.
#define KELVO_CALL_METHOD(obj, name, ...)                                      \
    ([&]() noexcept {                                                          \
        static ::kelvo::MethodCache cache_;                                    \
        PyObject* argv_[] = {(obj), __VA_ARGS__};                              \
        return ::kelvo::call_method(cache_, argv_[0], ::kelvo::N.name, argv_,  \
                                    sizeof(argv_) / sizeof(argv_[0]));         \
    }())

/// `lookup_attribute(obj, N.<name>)` with a cache of its own for this call site.
#define KELVO_ATTRIBUTE(obj, name)                                             \
    ([&]() noexcept {                                                          \
        static ::kelvo::AttributeCache cache_;                                 \
        return ::kelvo::lookup_attribute(cache_, (obj), ::kelvo::N.name);      \
    }())

}  // namespace kelvo

