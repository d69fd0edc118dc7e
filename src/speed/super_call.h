// `super().name(...)` inside a member, as the interpreter makes it.
//
// Holds: call_super. May touch: the ground floor and src/runtime's calls.
#pragma once

#include "ground/ref.h"

namespace kelvo {

/// `super(klass, self).name(*args)`: straight into the function that
/// super_getattro would bind when it is one of the module's own, else
/// through a real super object and the bound method it gives.
Ref call_super(PyObject* klass, PyObject* self, PyObject* name,
               std::initializer_list<PyObject*> args) noexcept;

}  // namespace kelvo
