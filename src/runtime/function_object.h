// Layout of the function object, shared by its type and its argument binder.
//
// Holds: KFunction and the binder's declaration. May touch: the public C API,
// the rest of src/runtime and the ground floor; never a
// remembered lookup or a CPython internal.
#pragma once

#include "runtime/function.h"
#include "runtime/calls.h"

namespace kelvo {

struct KFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // What every call reads comes first, side by side, so that a call
    // touches as few cache lines as it can.
    PyObject* globals;     ///< the module namespace (a dict)
    PyObject* builtins;    ///< the builtins namespace (a dict)
    Impl impl;             ///< def->impl
    Py_ssize_t exact_nargs;  ///< def->nparams, or -1 with **kwargs: the count that needs no binding
    const FuncDef* def;
    PyObject* name;        ///< str
    PyObject* qualname;    ///< str
    PyObject* module;      ///< any object
    PyObject* doc;         ///< any object
    PyObject* defaults;    ///< tuple or nullptr
    PyObject* kwdefaults;  ///< dict or nullptr
    PyObject* dict;        ///< __dict__, made on demand
    PyObject* weakreflist;
    PyObject* params;      ///< tuple of interned parameter names
    PyObject* closure;     ///< tuple or nullptr
    PyObject* klass;       ///< __class__ of zero-argument super(), or nullptr
    PyObject* filename;    ///< str: the defining module's __file__, for tracebacks
    PyObject* tb_code;     ///< code object naming the function in tracebacks, made on demand
};

/// Binds a vectorcall's arguments to `slots` (fn->def->nparams of them, not
/// yet initialised) and
/// `**kwargs`, as CPython's initialize_locals does. `hold_defaults` keeps the
/// defaults tuple alive for the call. -1 with TypeError on a bad call.
int bind_arguments(KFunction* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots, Ref& kwdict, Ref& hold_defaults) noexcept;

inline PyObject* Frame::globals() const noexcept { return fn->globals; }
inline PyObject* Frame::builtins() const noexcept { return fn->builtins; }

}  // namespace kelvo
