// The import-time check of internals.h and runtime_state.h: every accessor
// whose layout no header states is tried on real objects of the running
// interpreter.
//
// Holds: check_layouts. May touch: internals.h, runtime_state.h, ref.h and
// the public C API. Runs once per import, before the module defines
// anything, so a build used with an interpreter whose layouts moved fails
// with an ImportError instead of reading wrong fields.
#include "ground/cpython311/self_check.h"

#include "ground/cpython311/internals.h"
#include "ground/cpython311/runtime_state.h"

#include "ground/ref.h"

namespace kelvo::cpython311 {

namespace {

int moved(const char* what) noexcept {
    PyErr_Format(PyExc_ImportError,
                 "kelvo._algos.geo.driver was built to read CPython 3.11's %s, which this "
                 "interpreter (%s) keeps elsewhere: build the module with "
                 "-DKELVO_CPYTHON_INTERNALS=OFF",
                 what, Py_GetVersion());
    return -1;
}

int check_property() noexcept {
    PyObject* getter = reinterpret_cast<PyObject*>(&PyLong_Type);  // any callable
    Ref property = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type),
                                                  getter));
    if (!property) {
        return -1;
    }
    return property_getter(property.get()) == getter ? 0 : moved("property getter field");
}

int check_inline_values() noexcept {
    Ref name = Ref::steal(PyUnicode_FromString("kelvo_layout_probe"));
    Ref bases = Ref::steal(PyTuple_New(0));
    Ref ns = Ref::steal(PyDict_New());
    Ref cls = (name && bases && ns) ? Ref::steal(PyObject_CallFunctionObjArgs(
                                          reinterpret_cast<PyObject*>(&PyType_Type), name.get(),
                                          bases.get(), ns.get(), nullptr))
                                    : Ref();
    Ref obj = cls ? Ref::steal(PyObject_CallNoArgs(cls.get())) : Ref();
    Ref first = obj ? Ref::steal(PyUnicode_InternFromString("first")) : Ref();
    Ref second = first ? Ref::steal(PyUnicode_InternFromString("second")) : Ref();
    Ref one = second ? Ref::steal(PyLong_FromLong(1001)) : Ref();
    Ref two = one ? Ref::steal(PyLong_FromLong(1002)) : Ref();
    if (!two || PyObject_SetAttr(obj.get(), first.get(), one.get()) < 0 ||
        PyObject_SetAttr(obj.get(), second.get(), two.get()) < 0) {
        return -1;
    }
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.get());
    const void* keys = shared_keys(tp);
    if (keys == nullptr || key_count(keys) != 2 || key_at(keys, 0) != first.get() ||
        key_at(keys, 1) != second.get()) {
        return moved("shared keys of a class");
    }
    DictValues* values = inline_values(obj.get());
    if (values == nullptr || values->values[0] != one.get() || values->values[1] != two.get()) {
        return moved("inline values of an instance");
    }
    // The insertion order: the count, then the indices in order before it.
    const auto* size_ptr = reinterpret_cast<const std::uint8_t*>(values) - 2;
    if (size_ptr[0] != 2 || size_ptr[-1] != 0 || size_ptr[-2] != 1) {
        return moved("insertion order of inline values");
    }
    return 0;
}

int check_runtime_and_dicts() noexcept {
    if (thread_state() != PyThreadState_Get()) {
        return moved("current thread state");
    }
    Ref module = Ref::steal(PyImport_ImportModule("builtins"));
    if (!module) {
        return -1;
    }
    if (module_dict(module.get()) != PyModule_GetDict(module.get())) {
        return moved("module dict field");
    }
    Ref str_keys = Ref::steal(PyDict_New());
    Ref int_keys = Ref::steal(PyDict_New());
    if (!str_keys || !int_keys || PyDict_SetItemString(str_keys.get(), "a", Py_None) < 0 ||
        PyDict_SetItem(int_keys.get(), Py_True, Py_None) < 0) {
        return -1;
    }
    if (!str_keys_only(str_keys.get()) || str_keys_only(int_keys.get())) {
        return moved("kind of dict keys");
    }
    return 0;
}

}  // namespace

int check_layouts() noexcept {
    if (check_property() < 0 || check_inline_values() < 0 || check_runtime_and_dicts() < 0) {
        return -1;
    }
    return 0;
}

}  // namespace kelvo::cpython311
