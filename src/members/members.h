// Building blocks shared by the member implementations of the driver classes.
//
// Holds: the helpers every driver class shares. May touch: src/runtime (frame,
// names, pyops, classes, imports) and speed/access.h, through which it names
// what it reads; never a cache type or a CPython internal.
#pragma once

#include "runtime/classes.h"
#include "runtime/names.h"
#include "runtime/pyops.h"
#include "speed/access.h"

namespace kelvo {

/// `raise error.FormatError(f"...")` with the f-string of `message_parts`:
/// as in Python, `error.FormatError` is looked up before the message is
/// formatted. Always returns nullptr.
PyObject* raise_format_error(const Frame& f,
                             std::initializer_list<PyObject*> message_parts) noexcept;

/// `self._get_metadata_item_(item)`, through the object so overrides apply.
inline Ref metadata_item(PyObject* self, PyObject* item) noexcept {
    return call_method<id::_get_metadata_item_>(self, item);
}

/// `self._get_metadata_item_(item).upper() == "YES"`.
PyObject* metadata_flag(PyObject* self, PyObject* item) noexcept;

/// `self._get_metadata_item_(item).split()`.
PyObject* metadata_list(PyObject* self, PyObject* item) noexcept;

/// `raise error.FormatError(f'"{name}"' + tail)`: the kind-check failure of
/// the subclass constructors.
PyObject* raise_not_a_kind(const Frame& f, PyObject* name, const char* tail) noexcept;

/// The subclass constructors: `super().__init__(name)`, then
/// `if not self.<flag>: raise error.FormatError(f'"{name}"' + tail)`, where
/// `flag` reads `self.<flag>`.
PyObject* init_of_kind(const Frame& f, Reader flag, const char* tail) noexcept;

}  // namespace kelvo
