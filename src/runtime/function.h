// The module's function object: C++ code that behaves like a Python function.
//
// Like CPython's `function` (Objects/funcobject.c) it carries __name__,
// __qualname__, __module__, __doc__, __defaults__ (read at every call),
// __kwdefaults__ and a __dict__, binds as a method through an instance, and
// reads module globals at call time. Arguments are bound as CPython's own
// `initialize_locals` binds them, with the interpreter's messages.
//
// Holds: Frame, FuncDef and the function's constructors. May touch: the public
// C API, the rest of src/runtime and the ground floor; never
// a remembered lookup or a CPython internal.
#pragma once

#include "runtime/imports.h"
#include "ground/ref.h"

namespace kelvo {

struct KFunction;
struct FuncDef;

/// Arguments of one call, bound to the parameters of the function.
struct Frame {
    KFunction* fn;          ///< the function being run (borrowed)
    PyObject* const* args;  ///< one borrowed value per named parameter
    PyObject* kwargs;       ///< the `**kwargs` dict, or nullptr (borrowed)

    PyObject* arg(int i) const noexcept { return args[i]; }
    /// The namespace the function reads its globals from (a dict, borrowed).
    inline PyObject* globals() const noexcept;
    /// The builtins it falls back on (a dict, borrowed).
    inline PyObject* builtins() const noexcept;
    /// Where an import statement in the function's body runs.
    ImportScope import_scope() const noexcept;
    /// Item `i` of the function's closure tuple (borrowed).
    PyObject* closure(int i) const noexcept;
    /// A nested function, as a `def` inside this function's body makes one:
    /// same type, namespace and builtins, the given closure, no defaults.
    Ref make_inner(const FuncDef& def, PyObject* qualname_prefix,
                   PyObject* closure) const noexcept;
    /// The class of zero-argument super(), or nullptr with RuntimeError.
    PyObject* klass() const noexcept;
};

/// A member's implementation: a new reference, or nullptr with an exception.
using Impl = PyObject* (*)(Frame&) noexcept;

inline constexpr int kMaxParams = 8;

/// Static description of one function: what `def` would say about it.
struct FuncDef {
    const char* name;
    Impl impl;
    const char* const* params;  ///< positional-or-keyword parameter names
    int nparams;
    bool varkw;       ///< takes `**kwargs`
    const char* doc;  ///< nullptr: no docstring
};

/// Makes a new function. `qualname_prefix` is prepended with a dot (or nullptr
/// for a module-level function). `defaults` may be nullptr (no defaults) and
/// `closure` nullptr (no free variables). `globals` is the module namespace.
Ref make_function(PyObject* function_type, const FuncDef& def, PyObject* qualname_prefix,
                  PyObject* globals, PyObject* builtins, PyObject* defaults,
                  PyObject* closure) noexcept;

/// Ties a function to its class for zero-argument super().
void set_function_class(PyObject* fn, PyObject* klass) noexcept;

/// Creates the function type for a module (PEP 630 heap type).
Ref make_function_type(PyObject* module) noexcept;

}  // namespace kelvo

// Frame's accessors read the function object, whose layout is defined there.
#include "runtime/function_object.h"
