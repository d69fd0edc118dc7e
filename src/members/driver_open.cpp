// Driver.open: opens a source with exactly this driver. The flags follow the
// driver's category and whether it can create datasets; the opening itself is
// the package's `geodatabase.open_file`.
//
// Holds: Driver.open. May touch: src/runtime (frame, names, pyops, classes,
// imports) and speed/access.h, through which it names what it reads; never a
// cache type or a CPython internal.
#include "members/driver_members.h"
#include "runtime/imports.h"
#include "members/members.h"

namespace kelvo::driver {

const char open_doc[] =
    "\n"
    "        Open a raster file of this driver as a Dataset.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        in_src: str\n"
    "            name of the file to open\n"
    "\n"
    "        **Optional\n"
    "        ----------\n"
    "        sibling_files: list, default = None.\n"
    "            A list of filenames that are auxiliary to the main filename.\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        Dataset\n"
    "\n"
    "        ";

namespace {

// GDAL's open flags.
constexpr long kUpdate = 1;
constexpr long kVector = 4;
constexpr long kRasterKinds = 2 | 8 | 16;  // raster, GNM and multidimensional raster

/// 1 when `self.category == word`, 0 when not, -1 on error.
int category_is(PyObject* self, PyObject* word) noexcept {
    Ref category = getattr(self, N.category);
    return category ? equals(category.get(), word) : -1;
}

}  // namespace

PyObject* open(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    PyObject* in_src = f.arg(1);
    PyObject* sibling_files = f.arg(2);

    Ref open_ops = getattr(self, N.open_options);
    if (!open_ops) {
        return nullptr;
    }
    long flags = 0;
    int raster = category_is(self, N.t_Raster);
    if (raster < 0) {
        return nullptr;
    }
    if (raster) {
        flags = kRasterKinds;
    } else {
        int vector = category_is(self, N.t_Vector);
        if (vector < 0) {
            return nullptr;
        }
        flags = vector ? kVector : 0;
    }
    Ref creatable = getattr(self, N.creatable);
    int update = creatable ? truth(creatable.get()) : -1;
    if (update < 0) {
        return nullptr;
    }
    if (update) {
        flags += kUpdate;
    }
    Ref open_file = import_name(f.import_scope(), N.t_geodatabase, N.open_file);
    Ref flag_value = open_file ? Ref::steal(PyLong_FromLong(flags)) : Ref();
    Ref name = flag_value ? getattr(self, N.name) : Ref();
    Ref allowed = name ? Ref::steal(PyList_New(1)) : Ref();
    if (!allowed) {
        return nullptr;
    }
    PyList_SET_ITEM(allowed.get(), 0, name.release());
    return call(open_file.get(), in_src, flag_value.get(), allowed.get(), open_ops.get(),
                sibling_files)
        .release();
}

}  // namespace kelvo::driver
