// What the build lets the module use.
//
// Holds: the build switches, as constants. May touch: Python.h only.
//
// KELVO_CPYTHON_INTERNALS (CMake option, on by default on CPython 3.11 and
// only possible there) lets the call protocol and the speed layer read
// CPython 3.11's internal layouts (ground/cpython311/); without it the module
// uses the interpreter's public C API alone and builds on any CPython from
// 3.11 on.
#pragma once

#include <Python.h>

#ifndef KELVO_CPYTHON_INTERNALS
#define KELVO_CPYTHON_INTERNALS 0
#endif

// KELVO_REMEMBER=0 (CMake -DKELVO_REMEMBER=OFF) compiles every remembered
// lookup out, each read then the full one: the baseline bench/alternating.py
// measures the caches against.
#ifndef KELVO_REMEMBER
#define KELVO_REMEMBER 1
#endif

#if KELVO_CPYTHON_INTERNALS && (PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000)
#error "KELVO_CPYTHON_INTERNALS is only possible on CPython 3.11"
#endif

namespace kelvo {

/// Whether a dict's version tag (ma_version_tag) tells an unchanged dict: in
/// 3.11 every change of any dict takes a new tag from one process-wide
/// counter. 3.12 deprecates the field in favour of dict watchers, so later
/// interpreters take the full lookup.
inline constexpr bool kDictVersionTags = KELVO_REMEMBER && PY_VERSION_HEX < 0x030C0000;

/// Whether answers are remembered at all.
inline constexpr bool kRemember = KELVO_REMEMBER;

}  // namespace kelvo
