// The call protocol as the module uses it: calls, the recursion check and
// the signal check.
//
// Holds: inline versions of what every call goes through. May touch: the
// public C API and, with KELVO_CPYTHON_INTERNALS, cpython311/runtime_state.h,
// to read inline what the public API offers only as out-of-line calls (the
// current thread state, the pending-signal flag), as the eval loop reads
// them. Without it every helper here is the public call it stands for.
#pragma once

#include <Python.h>

#include "ground/config.h"

#if KELVO_CPYTHON_INTERNALS
#include "ground/cpython311/runtime_state.h"
#endif

namespace kelvo {

/// Py_EnterRecursiveCall and Py_LeaveRecursiveCall; with the internals on a
/// thread state read once (_Py_EnterRecursiveCallTstate of
/// Include/internal/pycore_ceval.h).
class [[nodiscard]] RecursionGuard {
public:
#if KELVO_CPYTHON_INTERNALS
    RecursionGuard() noexcept : tstate_(cpython311::thread_state()) {}
#else
    RecursionGuard() noexcept = default;
#endif
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    /// -1 with RecursionError when the call would go too deep; then leave()
    /// must not be called.
    int enter(const char* where) noexcept {
#if KELVO_CPYTHON_INTERNALS
        return (tstate_->recursion_remaining-- <= 0 && _Py_CheckRecursiveCall(tstate_, where))
                   ? -1
                   : 0;
#else
        return Py_EnterRecursiveCall(where) ? -1 : 0;
#endif
    }
    void leave() noexcept {
#if KELVO_CPYTHON_INTERNALS
        tstate_->recursion_remaining++;
#else
        Py_LeaveRecursiveCall();
#endif
    }

private:
#if KELVO_CPYTHON_INTERNALS
    PyThreadState* tstate_;
#endif
};

/// PyVectorcall_Function, read inline from the type's public fields: the
/// callable's vectorcall, or nullptr.
inline vectorcallfunc vectorcall_of(PyObject* f) noexcept {
    PyTypeObject* tp = Py_TYPE(f);
    if (!PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VECTORCALL)) {
        return nullptr;
    }
    vectorcallfunc func;
    __builtin_memcpy(&func, reinterpret_cast<char*>(f) + tp->tp_vectorcall_offset, sizeof func);
    return func;
}

#if KELVO_CPYTHON_INTERNALS
/// _Py_CheckFunctionResult with the thread state read inline: a result with
/// an exception set, or no result and no exception, becomes its SystemError.
inline PyObject* checked_result(PyObject* f, PyObject* result) noexcept {
    PyThreadState* tstate = cpython311::thread_state();
    if ((result == nullptr) == (tstate->curexc_type == nullptr)) {
        return _Py_CheckFunctionResult(tstate, f, result, nullptr);
    }
    return result;
}
#endif

/// PyObject_Vectorcall: with the internals on, _PyObject_VectorcallTstate of
/// Include/cpython/abstract.h with the thread state read inline, given the
/// callable's vectorcall (`func`, as vectorcall_of found it).
inline PyObject* vectorcall_with(vectorcallfunc func, PyObject* f, PyObject* const* args,
                                 size_t nargsf, PyObject* kwnames) noexcept {
#if KELVO_CPYTHON_INTERNALS
    if (func == nullptr) {
        return _PyObject_MakeTpCall(cpython311::thread_state(), f, args,
                                    PyVectorcall_NARGS(nargsf), kwnames);
    }
    return checked_result(f, func(f, args, nargsf, kwnames));
#else
    (void)func;
    return PyObject_Vectorcall(f, args, nargsf, kwnames);
#endif
}

/// A native loop reacts to Ctrl-C as promptly as a Python loop, whose eval
/// loop runs the signal handlers between bytecodes. -1 when a handler raised.
inline int check_signals() noexcept {
#if KELVO_CPYTHON_INTERNALS
    return cpython311::signals_pending() ? PyErr_CheckSignals() : 0;
#else
    return PyErr_CheckSignals();
#endif
}

}  // namespace kelvo
