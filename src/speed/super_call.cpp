// `super().name(...)` without the super object and the bound method, when
// what it would bind is one of the module's own functions.
//
// Holds: call_super. May touch: the public C API, the ground floor and
// src/runtime's calls and pyops.
#include "speed/super_call.h"

#include "runtime/calls.h"
#include "runtime/messages.h"
#include "runtime/pyops.h"

namespace kelvo {

namespace {

constexpr std::size_t kMaxArgs = 4;

/// The module's own function that `super(klass, self).name` would bind (1,
/// `found` set), anything else (0), or -1 on error: super_getattro of
/// Objects/typeobject.c, the classes after `klass` in type(self).__mro__.
int own_function_after(PyObject* klass, PyObject* self, PyObject* name, Ref& found) noexcept {
    // Held, as find_name_in_mro holds it: a dict lookup may compare against
    // a key that is not a str, which runs Python code that can replace it.
    Ref mro = Ref::borrow(Py_TYPE(self)->tp_mro);
    if (!mro || !PyType_Check(klass)) {
        return 0;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro.get(), i) != klass) {
        i++;
    }
    for (i++; i < n; i++) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))->tp_dict;
        PyObject* value = dict ? PyDict_GetItemWithError(dict, name) : nullptr;  // borrowed
        if (value) {
            if (!is_own_function(value)) {
                return 0;
            }
            found = Ref::borrow(value);
            return 1;
        }
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

Ref call_super(PyObject* klass, PyObject* self, PyObject* name,
               std::initializer_list<PyObject*> args) noexcept {
    if (args.size() + 1 > kMaxArgs) {
        msg::table_too_small("arguments for a super() call");
        return {};
    }
    Ref function;
    int own = own_function_after(klass, self, name, function);
    if (own < 0) {
        return {};
    }
    PyObject* argv[kMaxArgs + 1];
    std::size_t n = 1;
    argv[n++] = self;
    for (PyObject* a : args) {
        argv[n++] = a;
    }
    if (own) {
        return Ref::steal(vectorcall(function.get(), argv + 1, n - 1));
    }
    Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), klass, self);
    Ref bound = sup ? getattr(sup.get(), name) : Ref();
    return bound ? Ref::steal(vectorcall(bound.get(), argv + 2, (n - 2) |
                                                                   PY_VECTORCALL_ARGUMENTS_OFFSET))
                 : Ref();
}

}  // namespace kelvo
