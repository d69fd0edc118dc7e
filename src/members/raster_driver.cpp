// class RasterDriver(Driver): a driver that GDAL reports as raster, its
// raster capability queries, and raster dataset creation.
//
// Holds: RasterDriver's members and class table. May touch: src/runtime
// (frame, names, pyops, classes, imports) and speed/access.h, through which it
// names what it reads; never a cache type or a CPython internal.
#include "members/definitions.h"
#include "members/creation.h"

namespace kelvo {

namespace {

// The base constructor has to succeed before is_raster is read from the object. A false flag then
// raises FormatError with the name in quotes, as in "GML" is not a raster driver!, and the
// half-made object is left to the caller to drop.
PyObject* init(Frame& f) noexcept {
    return init_of_kind(f, property_value<id::is_raster>, " is not a raster driver!");
}

// Returns the handle from gdal_create unwrapped; create is the method that turns it into a
// Dataset. Each Ref in the chain is made only if the one before it holds a value, so the single
// test of code catches a failure at any step with its Python error still set.
PyObject* create_(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    // Option values first, then the path, then the type: an early failure
    // leaves nothing created.
    Ref options = getattr(self, N.creation_options);
    Ref path = options ? creation_path(f, self, f.arg(1)) : Ref();
    Ref dtypes = path ? global<id::dtypes>(f) : Ref();
    Ref code = dtypes ? callmethod(dtypes.get(), N.get_raster_dtype_code, f.arg(5)) : Ref();
    if (!code) {
        return nullptr;
    }
    // GDAL takes width, height, band count: the reverse of the parameters.
    return gdal_create(f, self, path.get(), {f.arg(4), f.arg(3), f.arg(2), code.get(),
                                             options.get()});
}

// Looks _create_ up on the object, so a subclass that overrides it is used here as well. The
// result is wrapped only after _create_ has succeeded.
PyObject* create(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    Ref method = getattr(self, N._create_);
    if (!method) {
        return nullptr;
    }
    // create takes the sizes as GDAL does (width, height, band count),
    // _create_ the other way round; each reaches it under its own name.
    PyObject* argv[] = {f.arg(1), f.arg(4), f.arg(3), f.arg(2), f.arg(5)};
    // These names must stay in the same order as argv, since a value is matched to its name by
    // position alone. For create("a.tif", 100, 50, 3), argv holds "a.tif", 3, 50, 100 and the
    // dtype, so bands is 3, ysize 50 and xsize 100, and _create_ hands GDAL 100, 50, 3 again.
    Ref kwnames = Ref::steal(PyTuple_Pack(5, N.out_dst, N.bands, N.ysize, N.xsize, N.dtype));
    if (!kwnames) {
        return nullptr;
    }
    // The count of positional arguments is 0, so all five values are read as keywords. self is not
    // among them because the method was fetched from the object and is already bound.
    Ref handle = Ref::steal(PyObject_Vectorcall(method.get(), argv, 0, kwnames.get()));
    return handle ? wrap_dataset(f, handle.get()) : nullptr;
}

// Driver.open compares self.category with this same word, and a match gives the flags 2 | 8 | 16 =
// 26, or 27 when the driver is creatable. Changing the word would change how files are opened.
PyObject* category(Frame&) noexcept { return Py_NewRef(N.t_Raster); }

PyObject* compress_modes(Frame& f) noexcept {
    // self.creation_options_info.get("COMPRESS", {}).get("value", [])
    Ref opts = property_value<id::creation_options_info>(f.arg(0));
    // A driver with no COMPRESS option continues with an empty dict, which has no "value" either,
    // so the answer is an empty list and not an error.
    Ref entry = opts ? get_or(opts.get(), N.t_COMPRESS,
                              [] { return Ref::steal(PyDict_New()); })
                     : Ref();
    return entry ? get_or(entry.get(), N.value, [] { return Ref::steal(PyList_New(0)); }).release()
                 : nullptr;
}

PyObject* coordinate_epoch(Frame& f) noexcept {
    return metadata_flag(f.arg(0), N.t_DCAP_COORDINATE_EPOCH);
}

PyObject* copyable(Frame& f) noexcept { return metadata_flag(f.arg(0), N.t_DCAP_CREATECOPY); }

// The metadata text is split on whitespace, so "Byte Int16" becomes ["Byte", "Int16"].
PyObject* creation_dtypes(Frame& f) noexcept {
    return metadata_list(f.arg(0), N.t_DMD_CREATIONDATATYPES);
}

// Py_True asks for the raster form, which takes its defaults from RasterConfig. The argument
// matters only while the stored catalogue is empty: once one is built, later calls return it
// whatever form they ask for.
PyObject* creation_options_info(Frame& f) noexcept {
    return call_method<id::_set_creation_options_info_>(f.arg(0), Py_True).release();
}

// Here the form selects only the configured defaults; the option list is read from the same
// metadata item for both forms.
PyObject* open_options_info(Frame& f) noexcept {
    return call_method<id::_set_open_options_info_>(f.arg(0), Py_True).release();
}

PyObject* sub_datasets(Frame& f) noexcept {
    return metadata_flag(f.arg(0), N.t_DMD_SUBDATASETS);
}

// Both properties are read even when copyable is already true, so an error from creatable is
// raised in either case. The results are joined with the | operator, not with a short-circuiting
// "or".
PyObject* transformable(Frame& f) noexcept {
    Ref copy = property_value<id::copyable>(f.arg(0));
    Ref create = copy ? property_value<id::creatable>(f.arg(0)) : Ref();
    return create ? PyNumber_Or(copy.get(), create.get()) : nullptr;
}

const char* const init_params[] = {"self", "name"};
// Positions here are the indexes passed to f.arg, self being 0. bands, ysize and xsize are
// therefore 2, 3 and 4 in _create_, but 4, 3 and 2 in create; reordering either list means
// changing the function that reads it.
const char* const create__params[] = {"self", "out_dst", "bands", "ysize", "xsize", "dtype"};
const char* const create_params[] = {"self", "out_dst", "xsize", "ysize", "bands", "dtype"};

const char init_doc[] =
    "\n"
    "        Create a raster driver object.\n"
    "\n"
    "        **Optional\n"
    "        ----------\n"
    "        name = str. Default 'GTiff'.\n"
    "            A raster driver name.\n"
    "        ";

const char create_doc[] =
    "\n"
    "        Create a new Dataset with this driver.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        out_dst: str.\n"
    "            Path of the dataset to create. None for memory.\n"
    "\n"
    "        xsize: int.\n"
    "            Width of created raster in pixels. \n"
    "\n"
    "        ysize: int.\n"
    "            Height of created raster in pixels. \n"
    "\n"
    "        bands: int.\n"
    "            Number of bands. \n"
    "\n"
    "        **Optional\n"
    "        ----------\n"
    "        dtype: int. str or RaterDataType, default = 'Float32'.\n"
    "            Raster data type. Set to `dtypes.RaterDataType` for raster datasets.\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        Dataset    \n"
    "\n"
    "        ";

// The number after each parameter array is its length with self counted, and must change along
// with the array.
const MemberDef members[] = {
    {Kind::method, {"__init__", init, init_params, 2, false, init_doc}, Default::GTiff, true},
    {Kind::method, {"_create_", create_, create__params, 6, false, nullptr}, Default::Float32},
    getter("category", category, "Driver category. --> str"),
    getter("compress_modes", compress_modes,
                 "The compression methods supported by the raster driver.--> list"),
    getter("coordinate_epoch", coordinate_epoch,
                 "Whether the raster driver supports georeferencing. --> bool"),
    getter("copyable", copyable, "Whether the target drive supports copy. --> bool"),
    {Kind::method, {"create", create, create_params, 6, false, create_doc}, Default::Float32},
    getter("creation_dtypes", creation_dtypes, "Supported data storage types.--> list"),
    getter("creation_options_info", creation_options_info, "creation options. --> list"),
    getter("open_options_info", open_options_info, "open options. --> list"),
    getter("sub_datasets", sub_datasets,
                 "Whether the raster driver supports sub dataset. --> bool"),
    getter("transformable", transformable,
                 "Whether the raster driver supports transformable. --> bool"),
};

}  // namespace

const ClassDef raster_driver_class = {"RasterDriver", "Raster driver object.", "Driver", members,
                                      sizeof(members) / sizeof(members[0])};

}  // namespace kelvo
