/* Offsets into CPython 3.11 structures that are not public API, shared by the
   C++ code that reads them (lookup_cache.h) and cpython311_layout.c, which
   checks them against the interpreter's own internal headers at build time:
   those headers are C only, so the C++ code cannot include them. */
#ifndef KELVO_CPYTHON311_LAYOUT_H
#define KELVO_CPYTHON311_LAYOUT_H

/* _PyRuntime.gilstate.tstate_current: the thread state holding the GIL. */
#define KELVO_RUNTIME_TSTATE_CURRENT 576
/* _PyRuntime.ceval.signals_pending: the flag the eval loop tests for signals. */
#define KELVO_RUNTIME_SIGNALS_PENDING 352
/* PyModuleObject.md_dict. */
#define KELVO_MODULE_MD_DICT 16
/* PyDictKeysObject.dk_kind, .dk_log2_index_bytes, .dk_nentries, .dk_indices. */
#define KELVO_DICTKEYS_LOG2_INDEX_BYTES 9
#define KELVO_DICTKEYS_KIND 10
#define KELVO_DICTKEYS_NENTRIES 24
#define KELVO_DICTKEYS_INDICES 32

#endif
