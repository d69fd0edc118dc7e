// Calls of GDAL's binding functions on the binding's proxy objects, made as
// the binding would make the most of them.
//
// Holds: call_binding_on and call_binding. May touch: the ground floor.
#pragma once

#include <initializer_list>

#include "ground/ref.h"

namespace kelvo {

/// `fn(handle, *rest)`, where `fn` is normally a function of GDAL's binding
/// module `_gdal` (`_gdal.Driver_ShortName_get`) and `handle` one of the
/// binding's proxy objects (a driver handle, an `osgeo.gdal.Driver`).
///
/// When `fn` is the binding's own function (a builtin of SWIG's `_gdal`
/// module, not a fake or a Python function bound in its place), it is
/// called directly as the eval loop calls a builtin, and it is handed the
/// SWIG object the proxy holds as `this` when that can be read without
/// running any code: the very object the binding's argument conversion
/// would look up on the proxy itself. Anything else is called with exactly
/// the arguments given.
Ref call_binding_on(PyObject* fn, PyObject* handle,
                    std::initializer_list<PyObject*> rest = {}) noexcept;

/// `fn(*args)`, where `fn` is normally a function of `_gdal` taking no
/// proxy (`_gdal.GetDriver(i)`): the binding's own function called directly
/// as above, anything else with exactly these arguments.
Ref call_binding(PyObject* fn, std::initializer_list<PyObject*> args) noexcept;

}  // namespace kelvo
