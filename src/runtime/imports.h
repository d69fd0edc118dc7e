// `from .module import name`, as the interpreter runs it.
//
// Holds: ImportScope and the import helpers. May touch: the public C API, the
// rest of src/runtime and the ground floor; never a
// remembered lookup or a CPython internal.
#pragma once

#include "ground/ref.h"

namespace kelvo {

/// Where an import statement runs: its namespace, the builtins it finds
/// `__import__` in, and its locals (None inside a function, the namespace
/// itself at module level).
struct ImportScope {
    PyObject* globals;
    PyObject* builtins;
    PyObject* locals;
};

/// Imports the sibling `module` (level 1, resolved from the scope's globals)
/// asking for the names of `fromlist`, through `__import__` of the scope's
/// builtins as the import statement does, and returns what it returns.
Ref import_sibling(const ImportScope& scope, PyObject* module, PyObject* fromlist) noexcept;

/// Fetches `name` from an imported module as IMPORT_FROM does, with its
/// "cannot import name" ImportError.
Ref import_from(PyObject* module, PyObject* name) noexcept;

/// Both steps for one name: `from .module import name`.
Ref import_name(const ImportScope& scope, PyObject* module, PyObject* name) noexcept;

}  // namespace kelvo
