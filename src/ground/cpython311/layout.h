/* Where CPython 3.11 keeps what the call protocol and the speed layer read
   past the public API, as computed by the compiler from the interpreter's own
   internal headers in layout.c. One of them, pycore_runtime.h, does not
   compile as C++ (pycore_atomic.h uses C11's <stdatomic.h> names), and the
   rest need Py_BUILD_CORE, which would change what the public headers declare
   for every C++ file that saw it: so the C++ code reads these addresses and
   offsets instead of including them. No number here is typed by hand.

   Holds: declarations shared by layout.c and internals.h. May touch: nothing
   but standard C. */
#ifndef KELVO_CPYTHON311_LAYOUT_H
#define KELVO_CPYTHON311_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* &_PyRuntime.gilstate.tstate_current: the thread state holding the GIL,
   a pointer-sized atomic. */
extern void* const kelvo311_tstate_current;
/* &_PyRuntime.ceval.signals_pending: the int the eval loop tests for
   signals. */
extern void* const kelvo311_signals_pending;
/* offsetof(PyModuleObject, md_dict). */
extern const size_t kelvo311_module_md_dict;
/* offsetof(PyDictKeysObject, ...): its kind, the log2 of its index bytes,
   its count of entries and its index table (the entries follow that). */
extern const size_t kelvo311_keys_kind;
extern const size_t kelvo311_keys_log2_index_bytes;
extern const size_t kelvo311_keys_nentries;
extern const size_t kelvo311_keys_indices;
/* DICT_KEYS_GENERAL: the kind of keys that are not all exact str. */
extern const unsigned char kelvo311_keys_general;

#ifdef __cplusplus
}
#endif

#endif
