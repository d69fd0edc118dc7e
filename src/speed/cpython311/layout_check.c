/* Build-time check of the CPython 3.11 layouts the C++ code mirrors: if the
   interpreter's headers disagree with cpython311_layout.h, the build stops
   here instead of the module reading the wrong field at run time. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_dict.h>
#include <internal/pycore_moduleobject.h>
#include <internal/pycore_runtime.h>

#include <stddef.h>

#include "speed/cpython311/layout.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "the mirrored layouts are CPython 3.11's"
#endif

_Static_assert(offsetof(_PyRuntimeState, gilstate.tstate_current) == KELVO_RUNTIME_TSTATE_CURRENT,
               "_PyRuntime.gilstate.tstate_current moved");
_Static_assert(offsetof(_PyRuntimeState, ceval.signals_pending) == KELVO_RUNTIME_SIGNALS_PENDING,
               "_PyRuntime.ceval.signals_pending moved");
_Static_assert(sizeof(((_PyRuntimeState*)0)->ceval.signals_pending) == sizeof(int),
               "signals_pending is no longer an int");
_Static_assert(sizeof(((_PyRuntimeState*)0)->gilstate.tstate_current) == sizeof(void*),
               "tstate_current is no longer a pointer");
_Static_assert(offsetof(PyModuleObject, md_dict) == KELVO_MODULE_MD_DICT, "md_dict moved");
_Static_assert(offsetof(PyDictKeysObject, dk_log2_index_bytes) == KELVO_DICTKEYS_LOG2_INDEX_BYTES,
               "dk_log2_index_bytes moved");
_Static_assert(offsetof(PyDictKeysObject, dk_kind) == KELVO_DICTKEYS_KIND, "dk_kind moved");
_Static_assert(offsetof(PyDictKeysObject, dk_nentries) == KELVO_DICTKEYS_NENTRIES,
               "dk_nentries moved");
_Static_assert(offsetof(PyDictKeysObject, dk_indices) == KELVO_DICTKEYS_INDICES,
               "dk_indices moved");
_Static_assert(sizeof(PyDictUnicodeEntry) == 2 * sizeof(PyObject*), "PyDictUnicodeEntry changed");
_Static_assert(DICT_KEYS_GENERAL == 0, "DICT_KEYS_GENERAL changed");

/* ISO C wants a translation unit to declare something. */
typedef int kelvo_cpython311_layout_checked;
