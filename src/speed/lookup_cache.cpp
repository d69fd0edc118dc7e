// The lookups of lookup_cache.h: the test that a remembered answer still
// holds, the full lookup that answers otherwise, and what each remembers of
// it.
//
// Holds: the definitions of lookup_cache.h. May touch: the ground floor (with
// KELVO_CPYTHON_INTERNALS, cpython311/internals.h: this is the one file that
// reads CPython 3.11's object layouts), src/runtime's calls, pyops and
// messages for the full lookups and their errors, and speed/hits.h.
#include "speed/lookup_cache.h"

#include "runtime/calls.h"
#include "runtime/messages.h"
#include "runtime/names.h"
#include "runtime/pyops.h"
#include "speed/hits.h"

#if KELVO_CPYTHON_INTERNALS
#include "ground/cpython311/internals.h"
#endif

namespace kelvo {

namespace {

inline std::uint64_t version_tag([[maybe_unused]] PyObject* dict) noexcept {
    if constexpr (kDictVersionTags) {
#if PY_VERSION_HEX < 0x030C0000
        return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
    }
    return 0;
}

/// The module dict of an object of exactly the module type.
inline PyObject* module_dict(PyObject* module) noexcept {
#if KELVO_CPYTHON_INTERNALS
    return cpython311::module_dict(module);
#else
    return PyModule_GetDict(module);
#endif
}

/// Whether every key of the dict is an exact str, so that no lookup in it
/// can run Python code.
bool str_keys_only(PyObject* dict) noexcept {
#if KELVO_CPYTHON_INTERNALS
    return cpython311::str_keys_only(dict);
#else
    // The keys' kind is internal: look at the keys themselves. This only runs
    // when an entry is filled, after the dict changed.
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
#endif
}

Ref lookup_global_slow(GlobalCache& cache, PyObject* globals, PyObject* builtins,
                       PyObject* name) noexcept {
    cache.value = nullptr;
    // An answer is only remembered from dicts whose keys are all exact str,
    // as LOAD_GLOBAL's own cache insists: a key of any other kind may run
    // Python code (its __eq__) at every lookup, which a remembered answer
    // would skip.
    PyObject* v = PyDict_GetItemWithError(globals, name);  // borrowed
    if (v) {
        if (kDictVersionTags && str_keys_only(globals)) {
            cache = {version_tag(globals), 0, v};
        }
        return Ref::borrow(v);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    v = PyDict_GetItemWithError(builtins, name);  // borrowed
    if (v) {
        if (kDictVersionTags && str_keys_only(globals) && str_keys_only(builtins)) {
            cache = {version_tag(globals), version_tag(builtins), v};
        }
        return Ref::borrow(v);
    }
    if (!PyErr_Occurred()) {
        msg::name_error(name);
    }
    return {};
}

Ref lookup_attribute_slow(AttributeCache& cache, PyObject* obj, PyObject* name) noexcept {
    cache.value = nullptr;
    // The module type's own attributes (`__dict__`, `__class__`, ...) come
    // before the instance dict; names it does not define are read from the
    // dict. The module type is immutable, so that test never goes stale.
    if (kDictVersionTags && Py_IS_TYPE(obj, &PyModule_Type) &&
        _PyType_Lookup(&PyModule_Type, name) == nullptr) {
        PyObject* dict = module_dict(obj);                  // borrowed
        PyObject* v = PyDict_GetItemWithError(dict, name);  // borrowed
        if (v) {
            // As for globals: only from a dict of exact str keys.
            if (str_keys_only(dict)) {
                cache = {version_tag(dict), v};
            }
            return Ref::borrow(v);
        }
        if (PyErr_Occurred()) {
            return {};
        }
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}


bool has_version(PyTypeObject* tp) noexcept { return valid_version(tp) != 0; }

/// The class's version tag, given to it now if it has none (the type
/// attribute cache of Objects/typeobject.c gives one at the first lookup
/// through the class); 0 when the class cannot have one.
unsigned int version_of(PyTypeObject* tp) noexcept {
    if (tp->tp_version_tag == 0) {
        // Not PyUnstable_Type_AssignVersionTag (3.12 on): a build that links
        // only what 3.11 exports still reaches its own refusal when loaded
        // into an older interpreter than its own.
        (void)_PyType_Lookup(tp, N.__class__);
    }
    return has_version(tp) ? tp->tp_version_tag : 0;
}

#if KELVO_CPYTHON_INTERNALS

/// Where `name` stands in shared keys: its index, -1 when it is absent, or
/// -2 when it was not found but a key that is not interned might equal it.
/// (Keys are unique, so a key found by pointer is the only one equal.)
Py_ssize_t shared_key_index(const void* keys, PyObject* name) noexcept {
    bool unknown = false;
    const Py_ssize_t n = cpython311::key_count(keys);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* key = cpython311::key_at(keys, i);
        if (key == name) {
            return i;
        }
        unknown = unknown || (key && !PyUnicode_CHECK_INTERNED(key));
    }
    return unknown ? -2 : -1;
}

/// The last "no class of the MRO has this name" found by reading the dicts:
/// the dicts' version tags, which any change of any of them renews, say
/// whether it still holds (whichever classes the MRO holds now, the same
/// dicts in the same state give the same answer).
struct AbsentFromClasses {
    static constexpr Py_ssize_t kMax = 4;
    PyObject* name = nullptr;  ///< an interned name, never freed
    Py_ssize_t count = 0;
    std::uint64_t versions[kMax] = {};
};

/// Whether a class of tp's MRO has `name` in its own dict, or may have (a
/// dict that a lookup could run code in counts as having it). The last
/// "no" holds while the dicts keep their versions; else, while the class's
/// tag is vouched for, the interpreter's type cache answers, and otherwise
/// that cache may answer for the class as it was (see valid_version), so
/// the dicts themselves are read.
bool class_defines(PyTypeObject* tp, PyObject* name) noexcept {
    static AbsentFromClasses absent;
    PyObject* mro = tp->tp_mro;  // borrowed; no code runs below
    if (mro == nullptr) {
        return _PyType_Lookup(tp, name) != nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    auto dict_at = [&](Py_ssize_t i) noexcept {
        return reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    };
    if (kDictVersionTags && absent.name == name && absent.count == n) {
        Py_ssize_t i = 0;
        while (i < n && dict_at(i) != nullptr && version_tag(dict_at(i)) == absent.versions[i]) {
            i++;
        }
        if (i == n) {
            return false;
        }
    }
    if (valid_version(tp) != 0) {
        if (_PyType_Lookup(tp, name) != nullptr) {
            return true;
        }
    } else {
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject* dict = dict_at(i);
            if (dict == nullptr || !PyDict_CheckExact(dict) || !cpython311::str_keys_only(dict) ||
                PyDict_GetItemWithError(dict, name) != nullptr) {
                return true;
            }
        }
    }
    bool dicts = true;
    for (Py_ssize_t i = 0; i < n; i++) {
        dicts = dicts && dict_at(i) != nullptr;
    }
    if (kDictVersionTags && dicts && n <= AbsentFromClasses::kMax) {
        absent.name = name;
        absent.count = n;
        for (Py_ssize_t i = 0; i < n; i++) {
            absent.versions[i] = version_tag(dict_at(i));
        }
    }
    return false;
}

/// Where instances of `tp` keep `name` inline, as the specialiser of
/// Python/specialize.c decides it (specialize_dict_access): a class with
/// inline values and the generic attribute protocol, which itself defines
/// nothing of that name, and whose shared keys hold it.
void remember_inline_slot(InstanceCache& cache, PyTypeObject* tp, PyObject* name,
                          bool store) noexcept {
    if ((store ? tp->tp_setattro != PyObject_GenericSetAttr
               : tp->tp_getattro != PyObject_GenericGetAttr) ||
        !PyUnicode_CheckExact(name) || !PyUnicode_CHECK_INTERNED(name)) {
        return;
    }
    const void* keys = cpython311::shared_keys(tp);
    if (keys == nullptr || _PyType_Lookup(tp, name) != nullptr ||
        !has_version(tp)) {
        return;
    }
    Py_ssize_t i = shared_key_index(keys, name);
    if (i >= 0) {
        cache.remember({tp->tp_version_tag, i});
    }
}

#endif

/// The class's version tag when `name` resolves on it, by the generic
/// attribute protocol, to a class attribute of a type `accept` takes: 0
/// otherwise. `descr` is that attribute (borrowed).
template <class Accept>
unsigned int class_attribute(PyTypeObject* tp, PyObject* name, Accept accept,
                             PyObject*& descr) noexcept {
    if (tp->tp_getattro != PyObject_GenericGetAttr) {
        return 0;
    }
    descr = _PyType_Lookup(tp, name);
    if (descr == nullptr || !accept(descr) || !has_version(tp)) {
        return 0;
    }
    return tp->tp_version_tag;
}

/// `obj.name` by the full lookup. When `name` resolves, by the generic
/// protocol, to the same class attribute of a type `accept` takes both before
/// and after the lookup (a getter may change the class), `remember(version,
/// descr)` is called with the class's version tag and that attribute.
template <class Accept, class Remember>
Ref read_descriptor(PyObject* obj, PyObject* name, Accept accept, Remember remember) noexcept {
    PyObject* descr = nullptr;
    unsigned int version = class_attribute(Py_TYPE(obj), name, accept, descr);
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
    // `descr` may be gone by now: it is only compared until the class,
    // unchanged, is seen to hold it still.
    PyObject* again = nullptr;
    if (value && version != 0 &&
        class_attribute(Py_TYPE(obj), name, accept, again) == version && again == descr) {
        remember(version, again);
    }
    return value;
}


Ref read_property_slow(PropertyCache& cache, PyObject* obj, PyObject* name) noexcept {
    return read_descriptor(
        obj, name, [](PyObject* d) { return Py_IS_TYPE(d, &PyProperty_Type); },
        [&](unsigned int version, PyObject* property) { cache.remember({version, property}); });
}

Ref read_getset_slow(GetSetCache& cache, PyObject* obj, PyObject* name) noexcept {
    return read_descriptor(
        obj, name,
        [](PyObject* d) {
            return Py_IS_TYPE(d, &PyGetSetDescr_Type) &&
                   reinterpret_cast<PyGetSetDescrObject*>(d)->d_getset->get != nullptr;
        },
        [&](unsigned int version, PyObject* descr) {
            cache.remember({version, reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset});
        });
}

Ref call_method_slow([[maybe_unused]] MethodCache& cache, PyObject* obj, PyObject* name,
                     PyObject* const* args, size_t nargs, PyObject* kwargs) noexcept {
#if KELVO_CPYTHON_INTERNALS
    // Remembered when `name` on obj is a plain function of its class (a
    // method descriptor, not a data descriptor) that the instance, with its
    // values inline, does not shadow.
    PyTypeObject* tp = Py_TYPE(obj);
    const void* keys = cpython311::shared_keys(tp);
    // A class whose tag stands but is no longer vouched for (see
    // valid_version) can be remembered only once a lookup gives it a new one.
    if (keys != nullptr && cpython311::inline_values(obj) != nullptr && has_version(tp)) {
        PyObject* descr = nullptr;
        unsigned int version = class_attribute(
            tp, name,
            [](PyObject* d) {
                return (Py_TYPE(d)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) &&
                       Py_TYPE(d)->tp_descr_set == nullptr;
            },
            descr);
        if (version != 0 && PyUnicode_CHECK_INTERNED(name) && shared_key_index(keys, name) == -1) {
            cache.remember({version, cpython311::key_count(keys), descr});
        } else {
            cache.forget(tp->tp_version_tag);
        }
    }
#endif
    // The call itself as the interpreter makes it.
    Method method = Method::load(obj, name);
    return method ? method.call(args, nargs, kwargs) : Ref();
}

int is_instance_slow(InstanceCheckCache& cache, PyObject* inst, PyObject* cls) noexcept {
    // With `type` itself as the metaclass no __instancecheck__ can intervene,
    // and an object whose class keeps object's own `__class__` descriptor
    // (a data descriptor, so no instance attribute hides it) reports its
    // real type: then the class alone decides, and the answer is kept for
    // as long as both classes are unchanged (a new base or a `__class__` of
    // its own changes a class's version tag).
    static PyObject* const object_class = _PyType_Lookup(&PyBaseObject_Type, N.__class__);
    if (Py_IS_TYPE(cls, &PyType_Type)) {
        PyTypeObject* tp = Py_TYPE(inst);
        int answer = -1;
        if (PyType_IsSubtype(tp, reinterpret_cast<PyTypeObject*>(cls))) {
            answer = 1;
        } else if (tp == &PyLong_Type || tp == &PyUnicode_Type ||
                   (tp->tp_getattro == PyObject_GenericGetAttr && object_class != nullptr &&
                    _PyType_Lookup(tp, N.__class__) == object_class)) {
            // int and str, the common keys, are immutable and keep object's.
            answer = 0;
        }
        if (answer >= 0) {
            unsigned int type_version = version_of(tp);
            unsigned int cls_version = version_of(reinterpret_cast<PyTypeObject*>(cls));
            if (type_version != 0 && cls_version != 0) {
                for (int i = kInstanceCheckWays - 1; i > 0; i--) {
                    cache.entries[i] = cache.entries[i - 1];
                }
                cache.entries[0] = {type_version, cls_version, answer};
            }
            return answer;
        }
    }
    return PyObject_IsInstance(inst, cls);
}

Ref load_instance_slow([[maybe_unused]] InstanceCache& cache, PyObject* obj,
                       PyObject* name) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
#if KELVO_CPYTHON_INTERNALS
    if (value) {
        remember_inline_slot(cache, Py_TYPE(obj), name, false);
    }
#endif
    return value;
}

int store_instance_slow([[maybe_unused]] InstanceCache& cache, PyObject* obj, PyObject* name,
                        PyObject* value) noexcept {
    // The full store first: the first instance of a class is what adds the
    // name to the keys its instances share.
    if (PyObject_SetAttr(obj, name, value) < 0) {
        return -1;
    }
#if KELVO_CPYTHON_INTERNALS
    remember_inline_slot(cache, Py_TYPE(obj), name, true);
#endif
    return 0;
}

}  // namespace

// ---- the remembered answers, then the full lookups -------------------------
// Members in other files call these: the link-time optimisation inlines them
// there, and the attribute insists on it. GCC doubts it can for a function
// that is not `inline` (it can, across the units it links), hence the pragma.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"

[[gnu::always_inline]] Ref lookup_global(GlobalCache& cache, PyObject* globals, PyObject* builtins,
                  PyObject* name) noexcept {
    if (kDictVersionTags && cache.value && version_tag(globals) == cache.globals_tag &&
        (cache.builtins_tag == 0 || version_tag(builtins) == cache.builtins_tag)) {
        hits::hit(hits::global);
        return Ref::borrow(cache.value);
    }
    return lookup_global_slow(cache, globals, builtins, name);
}

[[gnu::always_inline]] Ref lookup_attribute(AttributeCache& cache, PyObject* obj, PyObject* name) noexcept {
    if (kDictVersionTags && cache.value && Py_IS_TYPE(obj, &PyModule_Type) &&
        version_tag(module_dict(obj)) == cache.dict_tag) {
        hits::hit(hits::module_attribute);
        return Ref::borrow(cache.value);
    }
    return lookup_attribute_slow(cache, obj, name);
}

[[gnu::always_inline]] Ref load_instance(InstanceCache& cache, PyObject* obj, PyObject* name) noexcept {
#if KELVO_CPYTHON_INTERNALS
    if (const InstanceEntry* e = cache.find(valid_version(Py_TYPE(obj)))) {
        if (cpython311::DictValues* values = cpython311::inline_values(obj)) {
            if (PyObject* v = values->values[e->index]) {
                hits::hit(hits::instance_load);
                return Ref::borrow(v);
            }
        }
    }
#endif
    return load_instance_slow(cache, obj, name);
}

PyObject* peek_inline_attribute([[maybe_unused]] PyObject* obj,
                                [[maybe_unused]] PyObject* name) noexcept {
#if KELVO_CPYTHON_INTERNALS
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name) ||
        !PyUnicode_CHECK_INTERNED(name)) {
        return nullptr;
    }
    const void* keys = cpython311::shared_keys(tp);
    cpython311::DictValues* values = keys ? cpython311::inline_values(obj) : nullptr;
    // _PyObject_GenericGetAttrWithDict: a class attribute of that name (a
    // descriptor or not) would have its say first.
    if (values == nullptr || class_defines(tp, name)) {
        return nullptr;
    }
    Py_ssize_t i = shared_key_index(keys, name);
    return i >= 0 ? values->values[i] : nullptr;
#else
    return nullptr;
#endif
}

int store_instance(InstanceCache& cache, PyObject* obj, PyObject* name,
                   PyObject* value) noexcept {
#if KELVO_CPYTHON_INTERNALS
    if (const InstanceEntry* e = cache.find(valid_version(Py_TYPE(obj)))) {
        if (cpython311::DictValues* values = cpython311::inline_values(obj)) {
            hits::hit(hits::instance_store);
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

[[gnu::always_inline]] Ref read_property(PropertyCache& cache, PyObject* obj, PyObject* name) noexcept {
    if (const PropertyEntry* e = cache.find(valid_version(Py_TYPE(obj)))) {
        // property_descr_get: `fget(obj)`, the property held meanwhile (the
        // getter holds itself while it runs, as functions do).
        Ref property = Ref::borrow(e->property);
#if KELVO_CPYTHON_INTERNALS
        if (PyObject* fget = cpython311::property_getter(property.get())) {
            hits::hit(hits::property);
            PyObject* argv[] = {nullptr, obj};
            return Ref::steal(vectorcall(fget, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET));
        }
#else
        hits::hit(hits::property);
        return Ref::steal(Py_TYPE(property.get())
                              ->tp_descr_get(property.get(), obj,
                                             reinterpret_cast<PyObject*>(Py_TYPE(obj))));
#endif
    }
    return read_property_slow(cache, obj, name);
}

[[gnu::always_inline]] Ref read_getset(GetSetCache& cache, PyObject* obj, PyObject* name) noexcept {
    if (const GetSetEntry* e = cache.find(valid_version(Py_TYPE(obj)))) {
        // getset_get of Objects/descrobject.c; the type test it makes holds,
        // as the descriptor was found on obj's own type.
        hits::hit(hits::getset);
        return Ref::steal(e->getset->get(obj, e->getset->closure));
    }
    return read_getset_slow(cache, obj, name);
}

[[gnu::always_inline]] Ref call_method(MethodCache& cache, PyObject* obj, PyObject* name, PyObject* const* args,
                size_t nargs, PyObject* kwargs) noexcept {
#if KELVO_CPYTHON_INTERNALS
    PyTypeObject* tp = Py_TYPE(obj);
    if (const MethodEntry* e = cache.find(valid_version(tp))) {
        if (cpython311::inline_values(obj) != nullptr &&
            cpython311::shared_key_count(tp) == e->key_count) {
            hits::hit(hits::method);
            Ref function = Ref::borrow(e->function);
            return Ref::steal(kwargs ? call_with_kwargs(function.get(), args, nargs, kwargs)
                                     : vectorcall(function.get(), args, nargs));
        }
    }
#endif
    return call_method_slow(cache, obj, name, args, nargs, kwargs);
}

int is_instance(InstanceCheckCache& cache, PyObject* inst, PyObject* cls) noexcept {
    // The class asked about is of `type` itself, so it has no
    // __instancecheck__ (PyObject_IsInstance tests exactly this before it
    // looks for one).
    if (kRemember && Py_IS_TYPE(cls, &PyType_Type)) {
        unsigned int type_version = valid_version(Py_TYPE(inst));
        unsigned int cls_version = valid_version(reinterpret_cast<PyTypeObject*>(cls));
        for (const InstanceCheckEntry& e : cache.entries) {
            if (e.type_version == type_version && e.cls_version == cls_version &&
                type_version != 0 && cls_version != 0) {
                hits::hit(hits::isinstance);
                return e.answer;
            }
        }
    }
    return is_instance_slow(cache, inst, cls);
}

#pragma GCC diagnostic pop

}  // namespace kelvo
