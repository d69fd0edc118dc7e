#include "lookup_cache.h"

#include "messages.h"

namespace kelvo {

Ref lookup_global_slow(GlobalCache& cache, PyObject* globals, PyObject* builtins,
                       PyObject* name) noexcept {
    cache.value = nullptr;
    PyObject* v = PyDict_GetItemWithError(globals, name);  // borrowed
    if (v) {
        cache = {version_tag(globals), 0, v};
        return Ref::borrow(v);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    v = PyDict_GetItemWithError(builtins, name);  // borrowed
    if (v) {
        cache = {version_tag(globals), version_tag(builtins), v};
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
    if (Py_IS_TYPE(obj, &PyModule_Type) && _PyType_Lookup(&PyModule_Type, name) == nullptr) {
        PyObject* dict = PyModule_GetDict(obj);                // borrowed
        PyObject* v = PyDict_GetItemWithError(dict, name);     // borrowed
        if (v) {
            cache = {version_tag(dict), v};
            return Ref::borrow(v);
        }
        if (PyErr_Occurred()) {
            return {};
        }
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

}  // namespace kelvo
