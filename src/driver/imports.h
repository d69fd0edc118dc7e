// `from .module import name`, as the interpreter runs it.
#pragma once

#include "ref.h"

namespace kelvo {

/// Imports the sibling `module` (level 1, resolved from `globals`) asking for
/// the names of `fromlist`, and returns the module (new reference).
Ref import_sibling(PyObject* globals, PyObject* module, PyObject* fromlist) noexcept;

/// Fetches `name` from an imported module as IMPORT_FROM does, with its
/// "cannot import name" ImportError.
Ref import_from(PyObject* module, PyObject* name) noexcept;

/// Both steps for one name: `from .module import name`.
Ref import_name(PyObject* globals, PyObject* module, PyObject* name) noexcept;

}  // namespace kelvo
