// What member code reads and calls by name, and the speed layer decides how.
//
// Holds: one function per kind of read. A member says what it reads
// (`global<id::_gdal>(f)`, `own_attribute<id::_driver>(self)`,
// `is_instance<id::Driver>(x, cls)`); each name has a remembered lookup of
// its own for each kind of read, shared by every member that reads it and
// keyed inside by what decides the answer (the dicts' versions, the classes'
// versions), so members and classes that pass through the same name do not
// evict each other. May touch: lookup_cache.h and the runtime's function
// frame and names.
//
// Each returns exactly what the Python expression in its comment returns,
// or raises what it raises.
#pragma once

#include "runtime/function.h"
#include "runtime/names.h"
#include "speed/lookup_cache.h"

namespace kelvo {

/// A module global of the running function (then a builtin), as LOAD_GLOBAL
/// finds it: `name`.
template <Name name>
inline Ref global(const Frame& f) noexcept {
    static GlobalCache cache;
    return lookup_global(cache, f.globals(), f.builtins(), N.*name);
}

/// `obj.name`, where obj is normally a module object (`_gdal.GetDriver`).
template <Name name>
inline Ref module_attribute(PyObject* obj) noexcept {
    static AttributeCache cache;
    return lookup_attribute(cache, obj, N.*name);
}

/// `obj.name`, for an attribute that instances normally hold themselves.
template <Name name>
inline Ref own_attribute(PyObject* obj) noexcept {
    static InstanceCache cache;
    return load_instance(cache, obj, N.*name);
}

/// `obj.name = value`, for an attribute that instances normally hold.
template <Name name>
inline int set_own_attribute(PyObject* obj, PyObject* value) noexcept {
    static InstanceCache cache;
    return store_instance(cache, obj, N.*name, value);
}

/// `obj.name`, where name is normally a property of obj's class.
template <Name name>
inline Ref property_value(PyObject* obj) noexcept {
    static PropertyCache cache;
    return read_property(cache, obj, N.*name);
}

/// `obj.name`, where name is normally a C getter of obj's type (a parsed
/// element's `attrib`).
template <Name name>
inline Ref c_attribute(PyObject* obj) noexcept {
    static GetSetCache cache;
    return read_getset(cache, obj, N.*name);
}

/// `obj.name(a...)`, where name is normally a method of obj's class.
template <Name name, class... A>
inline Ref call_method(PyObject* obj, A... a) noexcept {
    static MethodCache cache;
    PyObject* argv[] = {obj, a...};
    return kelvo::call_method(cache, obj, N.*name, argv, 1 + sizeof...(A));
}

/// `obj.name(*args, **kwargs)` with `args[0]` obj (`nargs` counts it) and
/// `kwargs` a dict.
template <Name name>
inline Ref call_method_kwargs(PyObject* obj, PyObject* const* args, size_t nargs,
                              PyObject* kwargs) noexcept {
    static MethodCache cache;
    return kelvo::call_method(cache, obj, N.*name, args, nargs, kwargs);
}

/// `isinstance(inst, cls)`, where `cls` is normally the module global
/// `cls_name` (`Driver`): 1, 0, or -1 with the exception set.
template <Name cls_name>
inline int is_instance(PyObject* inst, PyObject* cls) noexcept {
    static InstanceCheckCache cache;
    return kelvo::is_instance(cache, inst, cls);
}

/// A reader of one attribute of an object, as the functions above are.
using Reader = Ref (*)(PyObject*) noexcept;

}  // namespace kelvo
