/* The addresses and offsets of layout.h, computed from CPython 3.11's own
   internal headers, and the sizes the C++ reads assume, checked there: if the
   interpreter's headers change, either the numbers follow or the build stops
   here, so the module never reads a field where it no longer is.

   Holds: layout.h's definitions. May touch: the interpreter's internal
   headers, which no other file includes. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_dict.h>
#include <internal/pycore_moduleobject.h>
#include <internal/pycore_runtime.h>

#include <stddef.h>

#include "ground/cpython311/layout.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "these layouts are CPython 3.11's: configure with -DKELVO_CPYTHON_INTERNALS=OFF"
#endif

void* const kelvo311_tstate_current = &_PyRuntime.gilstate.tstate_current;
void* const kelvo311_signals_pending = &_PyRuntime.ceval.signals_pending;
const size_t kelvo311_module_md_dict = offsetof(PyModuleObject, md_dict);
const size_t kelvo311_keys_kind = offsetof(PyDictKeysObject, dk_kind);
const size_t kelvo311_keys_log2_index_bytes = offsetof(PyDictKeysObject, dk_log2_index_bytes);
const size_t kelvo311_keys_nentries = offsetof(PyDictKeysObject, dk_nentries);
const size_t kelvo311_keys_indices = offsetof(PyDictKeysObject, dk_indices);
const unsigned char kelvo311_keys_general = DICT_KEYS_GENERAL;

/* What the C++ side reads at those places. */
_Static_assert(sizeof(_PyRuntime.ceval.signals_pending) == sizeof(int),
               "signals_pending is no longer an int");
_Static_assert(sizeof(_PyRuntime.gilstate.tstate_current) == sizeof(void*),
               "tstate_current is no longer a pointer");
_Static_assert(sizeof(((PyDictKeysObject*)0)->dk_kind) == 1, "dk_kind is no longer a byte");
_Static_assert(sizeof(((PyDictKeysObject*)0)->dk_log2_index_bytes) == 1,
               "dk_log2_index_bytes is no longer a byte");
_Static_assert(sizeof(((PyDictKeysObject*)0)->dk_nentries) == sizeof(Py_ssize_t),
               "dk_nentries is no longer a Py_ssize_t");
_Static_assert(sizeof(PyDictUnicodeEntry) == 2 * sizeof(PyObject*),
               "PyDictUnicodeEntry is no longer a key and a value");
_Static_assert(offsetof(PyDictUnicodeEntry, me_key) == 0, "PyDictUnicodeEntry's key moved");
