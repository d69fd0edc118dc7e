// CPython 3.11's runtime state as the call protocol reads it: the current
// thread state and the pending-signal flag, read inline as the eval loop
// reads them, where the public C API offers them only as calls.
//
// Holds: thread_state, signals_pending and the declaration of the
// recursion check's slow half. May touch: Python.h and layout.h. Included by
// the call protocol (call_protocol.h) only, and only in a build with
// KELVO_CPYTHON_INTERNALS (CPython 3.11 alone). The addresses come from the
// interpreter's own headers at build time (layout.c), and self_check.cpp
// tries them at import.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ground/cpython311/layout.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "KELVO_CPYTHON_INTERNALS mirrors CPython 3.11's layouts: configure with -DKELVO_CPYTHON_INTERNALS=OFF"
#endif

// The slow half of the recursion check (Python/ceval.c), exported for the
// interpreter's own modules and declared in its internal headers only.
extern "C" PyAPI_FUNC(int) _Py_CheckRecursiveCall(PyThreadState* tstate, const char* where);

namespace kelvo::cpython311 {

/// _PyThreadState_GET() of Include/internal/pycore_pystate.h: the thread
/// state of the thread holding the GIL (the caller).
inline PyThreadState* thread_state() noexcept {
    return reinterpret_cast<PyThreadState*>(
        __atomic_load_n(static_cast<std::uintptr_t*>(kelvo311_tstate_current), __ATOMIC_RELAXED));
}

/// Whether a signal may be waiting for its handler: the flag the eval loop
/// tests before it calls the handlers (handle_signals of Python/ceval.c).
/// The C signal handler sets it right after the flag PyErr_CheckSignals
/// reads, so a clear flag means PyErr_CheckSignals would do nothing.
inline bool signals_pending() noexcept {
    return __atomic_load_n(static_cast<int*>(kelvo311_signals_pending), __ATOMIC_RELAXED) != 0;
}

}  // namespace kelvo::cpython311
