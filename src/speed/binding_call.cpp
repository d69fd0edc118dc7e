// The binding calls of binding_call.h.
//
// GDAL's binding is made by SWIG: each function's argument conversion takes
// a SWIG object (`SwigPyObject`) as it is and looks anything else up as
// `arg.this`, then takes that (SWIG_Python_GetSwigThis). The proxies of
// osgeo.gdal keep the SWIG object as the instance attribute `this`, so the
// lookup is an attribute read of a Python class's instance, the dearest part
// of a short binding call. Read here from the instance's inline values (no
// code runs, nothing can raise) and handed over, it gives the conversion
// what its own lookup would have found; where it cannot be read that way
// the proxy goes to the binding as it is.
//
// Holds: call_binding_on and call_binding. May touch: the public C API (builtin functions,
// module definitions), the ground floor, src/runtime's calls and names, and
// the speed layer's instance lookup.
#include "speed/binding_call.h"

#include <cstring>

#include "ground/config.h"
#include "runtime/calls.h"
#include "runtime/messages.h"
#include "runtime/names.h"
#include "speed/hits.h"
#include "speed/lookup_cache.h"

namespace kelvo {

namespace {

constexpr std::size_t kMaxArgs = 4;

/// Whether `fn` is a builtin of SWIG's `_gdal` module: its definition is
/// recognised by name once, then by address (static data of the binding's
/// library, loaded for the life of the process).
bool is_binding_function(PyObject* fn) noexcept {
    static PyModuleDef* binding = nullptr;
    if (!kRemember || !PyCFunction_CheckExact(fn)) {
        return false;
    }
    PyObject* module = PyCFunction_GET_SELF(fn);
    if (module == nullptr || !PyModule_CheckExact(module)) {
        return false;
    }
    PyModuleDef* def = PyModule_GetDef(module);
    if (def == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (def == binding) {
        return true;
    }
    if (binding == nullptr && def->m_name != nullptr && std::strcmp(def->m_name, "_gdal") == 0) {
        binding = def;
        return true;
    }
    return false;
}

/// The SWIG object to hand the binding for `handle`: `handle.this` when it
/// is one, read without running code; else `handle` itself.
PyObject* swig_object(PyObject* handle) noexcept {
    // SWIG's runtime type, static in the binding's library, recognised by
    // name once.
    static PyTypeObject* swig_type = nullptr;
    if (Py_TYPE(handle) == swig_type) {
        return handle;
    }
    PyObject* inner = peek_inline_attribute(handle, N.this_);  // borrowed
    if (inner == nullptr) {
        return handle;
    }
    PyTypeObject* tp = Py_TYPE(inner);
    if (tp == swig_type) {
        hits::hit(hits::binding_this);
        return inner;
    }
    if (swig_type == nullptr && !(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
        std::strcmp(tp->tp_name, "SwigPyObject") == 0) {
        swig_type = tp;
        return inner;
    }
    return handle;
}

/// cfunction_vectorcall_O and cfunction_call of Objects/methodobject.c for
/// the two kinds of function the binding makes (METH_O, METH_VARARGS),
/// without the dispatch, as the eval loop's PRECALL_NO_KW_BUILTIN_O enters
/// the first; any other kind, and every call without the internals, takes
/// the generic call.
PyObject* call_builtin(PyObject* fn, PyObject* const* args, std::size_t nargs) noexcept {
#if KELVO_CPYTHON_INTERNALS
    const int flags = PyCFunction_GET_FLAGS(fn);
    PyCFunction meth = PyCFunction_GET_FUNCTION(fn);
    PyObject* self = PyCFunction_GET_SELF(fn);
    if (flags == METH_O && nargs == 1) {
        RecursionGuard guard;
        if (guard.enter(" while calling a Python object") < 0) {
            return nullptr;
        }
        hits::hit(hits::binding_direct);
        PyObject* result = meth(self, args[0]);
        guard.leave();
        return checked_result(fn, result);
    }
    if (flags == METH_VARARGS) {
        Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(nargs)));
        if (!tuple) {
            return nullptr;
        }
        for (std::size_t i = 0; i < nargs; i++) {
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(args[i]));
        }
        RecursionGuard guard;
        if (guard.enter(" while calling a Python object") < 0) {
            return nullptr;
        }
        hits::hit(hits::binding_direct);
        PyObject* result = meth(self, tuple.get());
        guard.leave();
        return checked_result(fn, result);
    }
#endif
    return vectorcall(fn, args, nargs);
}

/// `fn(*args)` with `args` laid out from argv[1] (argv[0] free, for
/// PY_VECTORCALL_ARGUMENTS_OFFSET).
Ref call_laid_out(PyObject* fn, bool own, PyObject** argv, std::size_t n) noexcept {
    if (own) {
        return Ref::steal(call_builtin(fn, argv + 1, n));
    }
    return Ref::steal(vectorcall(fn, argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET));
}

}  // namespace

Ref call_binding_on(PyObject* fn, PyObject* handle,
                    std::initializer_list<PyObject*> rest) noexcept {
    if (rest.size() + 1 > kMaxArgs) {
        msg::table_too_small("arguments for a binding call");
        return {};
    }
    PyObject* argv[kMaxArgs + 1];
    std::size_t n = 1;
    const bool own = is_binding_function(fn);
    // Held for the call: the instance's values may drop it meanwhile.
    Ref first = Ref::borrow(own ? swig_object(handle) : handle);
    argv[n++] = first.get();
    for (PyObject* a : rest) {
        argv[n++] = a;
    }
    return call_laid_out(fn, own, argv, n - 1);
}

Ref call_binding(PyObject* fn, std::initializer_list<PyObject*> args) noexcept {
    if (args.size() > kMaxArgs) {
        msg::table_too_small("arguments for a binding call");
        return {};
    }
    PyObject* argv[kMaxArgs + 1];
    std::size_t n = 1;
    for (PyObject* a : args) {
        argv[n++] = a;
    }
    return call_laid_out(fn, is_binding_function(fn), argv, n - 1);
}

}  // namespace kelvo
