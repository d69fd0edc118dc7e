// Calling the module's classes, `Driver("GTiff")`: type_call of
// Objects/typeobject.c, made through vectorcall.
//
// A class statement's class is called through type_call, which packs the
// arguments into a tuple, makes the instance with __new__, then has
// slot_tp_init look __init__ up and unpack the tuple again to call it. For
// the module's classes __new__ is object's own, which ignores the arguments
// once __init__ is overridden, and __init__ is the module's own function: so
// the instance is made and __init__ called with the caller's arguments as
// they are. Whatever differs (a __new__ or an __init__ assigned later, a
// subclass's own) takes type_call itself.
//
// Holds: the classes' vectorcall and use_class_vectorcall. May touch: the
// public C API (type fields, _PyType_Lookup), the ground floor, src/runtime's
// calls, names and messages, and speed/hits.h; nothing of CPython's
// internals.
#include "speed/class_call.h"

#include "ground/config.h"
#include "ground/ref.h"
#include "runtime/calls.h"
#include "runtime/messages.h"
#include "runtime/names.h"
#include "speed/hits.h"

namespace kelvo {

namespace {

/// slot_tp_init, as the classes got it from the `__init__` they define.
initproc slot_init = nullptr;

constexpr Py_ssize_t kStack = 16;

// The path every other class takes: _PyObject_MakeTpCall, then type_call.
PyObject* through_type_call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    }
    Ref kwargs;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs = Ref::steal(_PyStack_AsDict(args + nargs, kwnames));
        if (!kwargs) {
            return nullptr;
        }
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    PyObject* result = PyType_Type.tp_call(callable, tuple.get(), kwargs.get());
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* class_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* init = _PyType_Lookup(type, N.__init__);  // borrowed, as slot_tp_init finds it
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_init != slot_init ||
        init == nullptr || vectorcall_of(init) != function_vectorcall ||
        1 + nargs + nkw > kStack) {
        return through_type_call(callable, args, nargs, kwnames);
    }
    hits::hit(hits::class_call);
    Ref hold_init = Ref::borrow(init);
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref obj = no_args ? Ref::steal(type->tp_new(type, no_args.get(), nullptr)) : Ref();
    if (!obj) {
        return nullptr;
    }
    // `__init__(obj, *args, **kwargs)`
    Ref result;
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        // The caller lets args[-1] be borrowed for the call, as
        // method_vectorcall of Objects/classobject.c borrows it.
        PyObject** with_self = const_cast<PyObject**>(args) - 1;
        PyObject* saved = with_self[0];
        with_self[0] = obj.get();
        result = Ref::steal(function_vectorcall(hold_init.get(), with_self, 1 + nargs, kwnames));
        with_self[0] = saved;
    } else {
        PyObject* stack[kStack];
        stack[0] = obj.get();
        for (Py_ssize_t i = 0; i < nargs + nkw; i++) {
            stack[1 + i] = args[i];
        }
        result = Ref::steal(function_vectorcall(hold_init.get(), stack, 1 + nargs, kwnames));
    }
    if (!result) {
        return nullptr;
    }
    if (result.get() != Py_None) {
        msg::init_returned(result.get());
        return nullptr;
    }
    return obj.release();
}

}  // namespace

void use_class_vectorcall(PyObject* cls) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!kRemember) {
        return;
    }
    // Only a class of `type` itself, whose instances object makes, and whose
    // __init__ is its own: the case the shortcut repeats.
    if (!Py_IS_TYPE(cls, &PyType_Type) || type->tp_new != PyBaseObject_Type.tp_new ||
        type->tp_init == nullptr || type->tp_init == PyBaseObject_Type.tp_init) {
        return;
    }
    if (slot_init == nullptr) {
        slot_init = type->tp_init;
    }
    if (type->tp_init == slot_init) {
        type->tp_vectorcall = class_vectorcall;
    }
}

}  // namespace kelvo
