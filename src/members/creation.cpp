// What the raster and vector `create` methods share: the path, the GDAL call
// and the wrapping of the new handle.
//
// Holds: creation_path, gdal_create, wrap_dataset. May touch: src/runtime
// (frame, names, pyops, classes, imports) and speed/access.h, through which it
// names what it reads; never a cache type or a CPython internal.
#include "members/creation.h"

#include "runtime/imports.h"
#include "runtime/messages.h"

namespace kelvo {

Ref creation_path(const Frame& f, PyObject* self, PyObject* out_dst) noexcept {
    if (out_dst != Py_None) {
        return Ref::borrow(out_dst);
    }
    Ref temp_path = global<id::mem_temp_path>(f);
    Ref extension = temp_path ? getattr(self, N.extension) : Ref();
    return extension ? call(temp_path.get(), extension.get()) : Ref();
}

PyObject* gdal_create(const Frame& f, PyObject* self, PyObject* path,
                      std::initializer_list<PyObject*> rest) noexcept {
    Ref call_gdal_fun = global<id::call_gdal_fun>(f);
    Ref gdal = call_gdal_fun ? global<id::_gdal>(f) : Ref();
    Ref create = gdal ? module_attribute<id::Driver_Create>(gdal.get()) : Ref();
    Ref shadow = create ? own_attribute<id::_driver>(self) : Ref();
    if (!shadow) {
        return nullptr;
    }
    PyObject* argv[8];
    size_t n = 0;
    argv[n++] = create.get();
    argv[n++] = shadow.get();
    argv[n++] = path;
    for (PyObject* a : rest) {
        if (n == 8) {
            msg::table_too_small("arguments for Driver_Create");
            return nullptr;
        }
        argv[n++] = a;
    }
    return PyObject_Vectorcall(call_gdal_fun.get(), argv, n, nullptr);
}

PyObject* wrap_dataset(const Frame& f, PyObject* handle) noexcept {
    Ref geodatabase = import_name(f.import_scope(), N.t_geodatabase, N.GeoDatabase);
    return geodatabase ? call(geodatabase.get(), handle).release() : nullptr;
}

}  // namespace kelvo
