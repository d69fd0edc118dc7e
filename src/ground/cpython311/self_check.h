// The import-time check of the mirrored layouts (self_check.cpp).
//
// Holds: check_layouts. May touch: Python.h only.
#pragma once

#include <Python.h>

namespace kelvo::cpython311 {

/// Tries every accessor of internals.h and runtime_state.h whose layout no
/// header states on real objects of this interpreter. -1 with ImportError
/// when one reads the wrong field.
int check_layouts() noexcept;

}  // namespace kelvo::cpython311
