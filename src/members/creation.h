// What the raster and vector `create` methods share.
//
// Holds: the declarations of creation.cpp. May touch: src/runtime (frame,
// names, pyops, classes, imports) and speed/access.h, through which it names
// what it reads; never a cache type or a CPython internal.
#pragma once

#include "members/members.h"

namespace kelvo {

/// `mem_temp_path(self.extension)` when `out_dst is None`, else `out_dst`.
Ref creation_path(const Frame& f, PyObject* self, PyObject* out_dst) noexcept;

/// `call_gdal_fun(_gdal.Driver_Create, self._driver, path, *rest)`.
PyObject* gdal_create(const Frame& f, PyObject* self, PyObject* path,
                      std::initializer_list<PyObject*> rest) noexcept;

/// `from .geodatabase import GeoDatabase; return GeoDatabase(handle)`.
PyObject* wrap_dataset(const Frame& f, PyObject* handle) noexcept;

}  // namespace kelvo
