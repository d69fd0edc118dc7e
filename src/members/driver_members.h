// The bodies of the `Driver` members, defined in the file of their concern
// and gathered into the class table in driver.cpp.
//
// Holds: the declarations of Driver's member bodies. May touch: src/runtime
// (frame, names, pyops, classes, imports) and speed/access.h, through which it
// names what it reads; never a cache type or a CPython internal.
#pragma once

#include "runtime/function.h"

namespace kelvo::driver {

// identity and capabilities (driver.cpp)
PyObject* init(Frame& f) noexcept;
PyObject* get_metadata_item(Frame& f) noexcept;
PyObject* category(Frame& f) noexcept;
PyObject* creatable(Frame& f) noexcept;
PyObject* extension(Frame& f) noexcept;
PyObject* extensions(Frame& f) noexcept;
PyObject* is_raster(Frame& f) noexcept;
PyObject* is_vector(Frame& f) noexcept;
PyObject* long_name(Frame& f) noexcept;
PyObject* name(Frame& f) noexcept;
PyObject* updatable(Frame& f) noexcept;
PyObject* virtualio(Frame& f) noexcept;

// option catalogues and values (driver_options.cpp)
PyObject* set_creation_options_info(Frame& f) noexcept;
PyObject* set_open_options_info(Frame& f) noexcept;
PyObject* set_opts(Frame& f) noexcept;
PyObject* creation_options(Frame& f) noexcept;
PyObject* creation_options_info(Frame& f) noexcept;
PyObject* open_options(Frame& f) noexcept;
PyObject* open_options_info(Frame& f) noexcept;
PyObject* set_creation_options(Frame& f) noexcept;
PyObject* set_open_options(Frame& f) noexcept;

// opening datasets (driver_open.cpp)
PyObject* open(Frame& f) noexcept;
extern const char open_doc[];

// text and HTML (driver_present.cpp)
PyObject* repr(Frame& f) noexcept;
PyObject* str(Frame& f) noexcept;
PyObject* repr_html(Frame& f) noexcept;

}  // namespace kelvo::driver
