// What the module's composition asks of the speed layer when it is imported.
//
// Holds: prepare_speed_layer. May touch: Python.h only.
#pragma once

#include <Python.h>

namespace kelvo {

/// Readies the speed layer at import: with KELVO_CPYTHON_INTERNALS the
/// mirrored layouts are tried on real objects first. -1 with ImportError when
/// this interpreter keeps them elsewhere.
int prepare_speed_layer() noexcept;

}  // namespace kelvo
