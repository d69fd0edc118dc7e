// class VectorDriver(Driver): a driver that GDAL reports as vector, its
// vector capability queries, and vector datasource creation.
//
// Holds: VectorDriver's members and class table. May touch: src/runtime
// (frame, names, pyops, classes, imports) and speed/access.h, through which it
// names what it reads; never a cache type or a CPython internal.
#include "members/definitions.h"
#include "members/creation.h"

namespace kelvo {

namespace {

// Only is_vector is tested, after the base constructor has run. A driver that reports both kinds
// passes this check and the one in RasterDriver too.
PyObject* init(Frame& f) noexcept {
    return init_of_kind(f, property_value<id::is_vector>, " is not a vector driver!");
}

// Values chosen through creation_options are not read here. The vector form of that catalogue is
// built from the layer creation list, while this call makes only the datasource and passes an
// empty option list.
PyObject* create_(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    // A datasource has no size and no type; layers come later.
    Ref options = Ref::steal(PyList_New(0));
    Ref path = options ? creation_path(f, self, f.arg(1)) : Ref();
    Ref zero = path ? Ref::steal(PyLong_FromLong(0)) : Ref();
    if (!zero) {
        return nullptr;
    }
    // The argument order is the one RasterDriver uses: width, height, band count, type, options.
    // One zero object fills the first four places, and zero keeps it alive until the call returns.
    return gdal_create(f, self, path.get(),
                       {zero.get(), zero.get(), zero.get(), zero.get(), options.get()});
}

// _create_ is called through the object, so an override applies. With a single argument there is
// no order to swap, and it can go by position.
PyObject* create(Frame& f) noexcept {
    Ref handle = callmethod(f.arg(0), N._create_, f.arg(1));
    return handle ? wrap_dataset(f, handle.get()) : nullptr;
}

// In Driver.open this word selects the vector flag 4, or 5 when the driver is creatable.
PyObject* category(Frame&) noexcept { return Py_NewRef(N.t_Vector); }

PyObject* creation_ftypes(Frame& f) noexcept {
    return metadata_list(f.arg(0), N.t_DMD_CREATIONFIELDDATATYPES);
}

// Py_False is an explicit vector request and differs from Py_None, under which a driver that is
// also raster would get the raster form. It leads to the layer creation option list and the
// defaults in VectorConfig.
PyObject* creation_options_info(Frame& f) noexcept {
    return call_method<id::_set_creation_options_info_>(f.arg(0), Py_False).release();
}

// Starts from "XY" and adds a letter for each capability whose metadata says yes, giving "XY",
// "XYZ", "XYM" or "XYZM".
PyObject* dimension(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    Ref result = Ref::borrow(N.t_XY);
    // The order of the rows is the order of the letters, so Z has to stay ahead of M.
    const std::pair<PyObject*, PyObject*> axes[] = {{N.t_DCAP_Z_GEOMETRIES, N.t_Z},
                                                    {N.t_DCAP_MEASURED_GEOMETRIES, N.t_M}};
    for (auto [item, letter] : axes) {
        // metadata_flag returns a new reference as a bare pointer, so it is stolen into a Ref to
        // be released on each pass. A null flag becomes -1 below, the same path as a failed truth
        // test.
        Ref flag = Ref::steal(metadata_flag(self, item));
        int yes = flag ? truth(flag.get()) : -1;
        if (yes < 0) {
            return nullptr;
        }
        if (yes) {
            // Concatenation makes a new string, so the shared "XY" name is left unchanged.
            result = Ref::steal(PyUnicode_Concat(result.get(), letter));
            if (!result) {
                return nullptr;
            }
        }
    }
    return result.release();
}

PyObject* multi_layers(Frame& f) noexcept {
    return metadata_flag(f.arg(0), N.t_DCAP_MULTIPLE_VECTOR_LAYERS);
}

// Only the defaults depend on the vector request; the open option list is the same one a raster
// request reads.
PyObject* open_options_info(Frame& f) noexcept {
    return call_method<id::_set_open_options_info_>(f.arg(0), Py_False).release();
}

// GDAL publishes the dialects as "DMD_SUPPORTED_SQL_DIALECTS"; no driver has
// an item named "SQL_DIALECTS".
PyObject* sql_dialects(Frame& f) noexcept {
    return metadata_list(f.arg(0), N.t_DMD_SUPPORTED_SQL_DIALECTS);
}

// Depends on creatable alone, unlike the raster version, which also accepts copyable.
PyObject* transformable(Frame& f) noexcept { return getattr(f.arg(0), N.creatable).release(); }

const char* const init_params[] = {"self", "name"};
// Shared by _create_ and create, so a parameter added here reaches both, and the count of 2 in
// both table rows has to follow.
const char* const create_params[] = {"self", "out_dst"};

const char init_doc[] =
    "\n"
    "        Create a vector driver object.\n"
    "\n"
    "        **Optional\n"
    "        ----------\n"
    "        name = str. Default 'ESRI Shapefile'.\n"
    "            A vector driver.\n"
    "        ";

const char create_doc[] =
    "\n"
    "        Create a new GeoDatabase with this driver.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        out_dst: str.\n"
    "            Path of the geo database to create. None for memory.\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        GeoDatabase    \n"
    "\n"
    "        ";

const MemberDef members[] = {
    {Kind::method, {"__init__", init, init_params, 2, false, init_doc}, Default::ESRI_Shapefile,
     true},
    {Kind::method, {"_create_", create_, create_params, 2, false, nullptr}},
    getter("category", category, "Driver category. --> str"),
    {Kind::method, {"create", create, create_params, 2, false, create_doc}},
    getter("creation_ftypes", creation_ftypes, "Supported field storage types.--> list"),
    getter("creation_options_info", creation_options_info, "creation options. --> list"),
    getter("dimension", dimension, "Get the dimension vector driver. --> str"),
    getter("multi_layers", multi_layers,
                 "Whether the vector driver supports multi layers. --> bool"),
    getter("open_options_info", open_options_info, "open options. --> list"),
    getter("sql_dialects", sql_dialects,
                 "The vector driver support's sql dialects. --> list"),
    getter("transformable", transformable,
                 "Whether the vector driver supports transformable. --> bool"),
};

}  // namespace

// The row count is computed from the array, so a new member needs only its row in the table.
const ClassDef vector_driver_class = {"VectorDriver", "Vector driver object.", "Driver", members,
                                      sizeof(members) / sizeof(members[0])};

}  // namespace kelvo
