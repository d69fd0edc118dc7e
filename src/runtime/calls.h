// Calls as the runtime makes them: the module's own functions are entered
// directly, everything else goes through the ground floor's call protocol.
//
// Holds: vectorcall and the declarations of the function type's two entry
// points (defined in function.cpp). May touch: the ground floor.
#pragma once

#include "ground/call_protocol.h"

namespace kelvo {

/// The module's own function type's vectorcall.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept;

/// Whether `f` is one of the module's own functions.
inline bool is_own_function(PyObject* f) noexcept {
    return vectorcall_of(f) == function_vectorcall;
}

/// PyObject_Vectorcall. The module's own functions are entered directly, as
/// their results need no check.
inline PyObject* vectorcall(PyObject* f, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames = nullptr) noexcept {
    vectorcallfunc func = vectorcall_of(f);
    if (func == function_vectorcall) {
        return function_vectorcall(f, args, nargsf, kwnames);
    }
    return vectorcall_with(func, f, args, nargsf, kwnames);
}

/// `f(*args, **kwargs)` with `kwargs` a dict: one of the module's own
/// functions taking exactly these positional arguments and `**kwargs` gets a
/// copy of the dict as its own, without the keywords being unpacked and
/// bound again; anything else is called through PyObject_VectorcallDict.
PyObject* call_with_kwargs(PyObject* f, PyObject* const* args, size_t nargs,
                           PyObject* kwargs) noexcept;

}  // namespace kelvo
