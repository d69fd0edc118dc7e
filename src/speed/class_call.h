// Calling the module's classes through vectorcall (class_call.cpp).
//
// Holds: use_class_vectorcall. May touch: Python.h only.
#pragma once

#include <Python.h>

namespace kelvo {

/// Lets calls of a newly made class skip type_call's argument tuple when
/// the class is one whose instances object makes and which initialises
/// them with the module's own `__init__`.
void use_class_vectorcall(PyObject* cls) noexcept;

}  // namespace kelvo
