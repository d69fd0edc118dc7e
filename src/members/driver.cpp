// class Driver: construction, the metadata accessor every query rests on, and
// the identity and capability properties. Every query asks GDAL afresh.
//
// Holds: Driver's construction, metadata and capability members, and its class
// table. May touch: src/runtime (frame, names, pyops, classes, imports),
// speed/access.h, through which it names what it reads, and
// speed/binding_call.h, through which it calls the binding; never a cache
// type or a CPython internal.
#include "members/definitions.h"
#include "members/driver_members.h"
#include "members/members.h"
#include "speed/binding_call.h"

namespace kelvo::driver {

namespace {

/// `self.<name> = other.<name>`
template <Name name>
int copy_attribute(PyObject* self, PyObject* other) noexcept {
    // Both objects then refer to one and the same value. If the read fails, nothing is stored on
    // `self`.
    Ref value = own_attribute<name>(other);
    return value ? set_own_attribute<name>(self, value.get()) : -1;
}

/// `self.<name> = {}`
template <Name name>
int set_empty_dict(PyObject* self) noexcept {
    // Each driver built from scratch gets dicts of its own, so filling one driver's catalogue does
    // not touch another's.
    Ref d = Ref::steal(PyDict_New());
    return d ? set_own_attribute<name>(self, d.get()) : -1;
}

}  // namespace

// Accepts another Driver, a registry index, a driver name or some other object. A Driver hands
// over its three attributes directly. The other inputs are turned into a candidate `dr` and pass
// through `_to_driver_shadow_`, whose result becomes `_driver`, the handle that the metadata and
// name queries below rely on.
PyObject* init(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    PyObject* name = f.arg(1);
    Ref driver_class = global<id::Driver>(f);
    if (!driver_class) {
        return nullptr;
    }
    // The test has three outcomes: -1 when it raised, 1 for a Driver and 0 for anything else.
    int is_driver = is_instance<id::Driver>(name, driver_class.get());
    if (is_driver < 0) {
        return nullptr;
    }
    if (is_driver) {
        // A copy shares the very catalogues of the driver it is made from.
        if (copy_attribute<id::_driver>(self, name) < 0 ||
            copy_attribute<id::_open_opts>(self, name) < 0 ||
            copy_attribute<id::_creation_opts>(self, name) < 0) {
            // The attributes are copied one after another, so a failure midway leaves the earlier
            // ones set on `self`.
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    // `self._driver = _to_driver_shadow_(candidate, False)`
    Ref dr;
    // Declared up front because the branches fill it at different moments. For an int the
    // converter is looked up before GDAL is asked, as in a nested call; in the other two branches
    // `dr` is settled first.
    Ref convert;
    // A bool is an int too, so `Driver(True)` takes this branch.
    if (PyLong_Check(name)) {
        convert = global<id::_to_driver_shadow_>(f);
        Ref gdal = convert ? global<id::_gdal>(f) : Ref();
        Ref get = gdal ? module_attribute<id::GetDriver>(gdal.get()) : Ref();
        dr = get ? call_binding(get.get(), {name}) : Ref();
    } else if (PyUnicode_Check(name)) {
        Ref gdal = global<id::_gdal>(f);
        Ref get = gdal ? module_attribute<id::GetDriverByName>(gdal.get()) : Ref();
        dr = get ? call_binding(get.get(), {name}) : Ref();
        // `GetDriverByName` answers None for a name it does not know. That is a result and not an
        // error, so it is told apart from an empty Ref.
        if (dr && dr.get() == Py_None) {
            // The conversion then reports the name as the caller gave it.
            dr = Ref::borrow(name);
        }
        convert = dr ? global<id::_to_driver_shadow_>(f) : Ref();
    } else {
        // Other types are not rejected here; the conversion decides what to do with them.
        dr = Ref::borrow(name);
        convert = global<id::_to_driver_shadow_>(f);
    }
    Ref shadow = (dr && convert) ? call(convert.get(), dr.get(), Py_False) : Ref();
    // Nothing is written to `self` until the conversion has succeeded. The two option dicts start
    // out empty.
    if (!shadow || set_own_attribute<id::_driver>(self, shadow.get()) < 0 ||
        set_empty_dict<id::_open_opts>(self) < 0 ||
        set_empty_dict<id::_creation_opts>(self) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* get_metadata_item(Frame& f) noexcept {
    // Evaluated in the order of `_gdal.MajorObject_GetMetadataItem(self._driver, psz)`.
    Ref gdal = global<id::_gdal>(f);
    Ref fn = gdal ? module_attribute<id::MajorObject_GetMetadataItem>(gdal.get()) : Ref();
    Ref shadow = fn ? own_attribute<id::_driver>(f.arg(0)) : Ref();
    // The binding receives the driver handle first and then the key, `f.arg(1)`.
    Ref metadata = shadow ? call_binding_on(fn.get(), shadow.get(), {f.arg(1)}) : Ref();
    if (!metadata) {
        return nullptr;
    }
    // None and an empty text are both false here and both come back as `N.t_empty`. A caller can
    // thus test the result for truth without handling None separately.
    int present = truth(metadata.get());
    if (present < 0) {
        return nullptr;
    }
    return present ? metadata.release() : Py_NewRef(N.t_empty);
}

PyObject* name(Frame& f) noexcept {
    Ref gdal = global<id::_gdal>(f);
    Ref fn = gdal ? module_attribute<id::Driver_ShortName_get>(gdal.get()) : Ref();
    Ref shadow = fn ? own_attribute<id::_driver>(f.arg(0)) : Ref();
    // The short name is returned as the binding gave it, with no replacement for an empty value.
    // An empty Ref releases as nullptr, which passes the exception on.
    return shadow ? call_binding_on(fn.get(), shadow.get()).release() : nullptr;
}

PyObject* long_name(Frame& f) noexcept {
    return metadata_item(f.arg(0), N.t_DMD_LONGNAME).release();
}

PyObject* extensions(Frame& f) noexcept { return metadata_list(f.arg(0), N.t_DMD_EXTENSIONS); }

// Prefers the single extension entry and falls back to the first of the extension list. If the
// single entry is empty and the list is ["tif", "tiff"], the result is "tif".
PyObject* extension(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    Ref ext = metadata_item(self, N.t_DMD_EXTENSION);
    if (!ext) {
        return nullptr;
    }
    int given = truth(ext.get());
    // Nonzero means either an error (-1) or a usable extension (1), and the next line separates
    // the two.
    if (given) {
        return given < 0 ? nullptr : ext.release();
    }
    // The list is asked for only when the single entry is empty, which saves a second query in the
    // common case.
    Ref exts = property_value<id::extensions>(self);
    if (!exts) {
        return nullptr;
    }
    int any = truth(exts.get());
    if (any < 0) {
        return nullptr;
    }
    // An empty list gives the empty text; without this test the subscript below would raise
    // IndexError.
    if (!any) {
        return Py_NewRef(N.t_empty);
    }
    // `exts[0]`: a subscript, so a mapping keyed by 0 works as in Python.
    Ref zero = Ref::steal(PyLong_FromLong(0));
    return zero ? PyObject_GetItem(exts.get(), zero.get()) : nullptr;
}

PyObject* category(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    // Collects the words in a fixed order, raster before vector. A driver with both flags gives
    // the two words joined by `N.t_slash`, one flag gives a single word without a separator, and
    // no flag gives an empty string.
    Ref kinds = Ref::steal(PyList_New(0));
    if (!kinds) {
        return nullptr;
    }
    auto add_if = [&](Ref value, PyObject* word) noexcept {
        int yes = value ? truth(value.get()) : -1;
        // An empty `value`, a failed truth test and a failed append all give -1. A false flag adds
        // nothing and gives 0.
        return (yes < 0 || (yes && PyList_Append(kinds.get(), word) < 0)) ? -1 : 0;
    };
    // The vector flag is not read if the raster step failed, so the first exception is the one
    // reported.
    if (add_if(property_value<id::is_raster>(self), N.t_Raster) < 0 ||
        add_if(property_value<id::is_vector>(self), N.t_Vector) < 0) {
        return nullptr;
    }
    // DriveStatistics looks for these same two words in the category to build its `rasters` and
    // `vectors`, so a change to them must be made in both places.
    return PyUnicode_Join(N.t_slash, kinds.get());
}

// DriveStatistics reads `creatable`, `updatable` and `virtualio` from each driver for its lists,
// and meets the raster and vector flags through `category`.
PyObject* is_raster(Frame& f) noexcept { return metadata_flag(f.arg(0), N.t_DCAP_RASTER); }
PyObject* is_vector(Frame& f) noexcept { return metadata_flag(f.arg(0), N.t_DCAP_VECTOR); }
PyObject* creatable(Frame& f) noexcept { return metadata_flag(f.arg(0), N.t_DCAP_CREATE); }
PyObject* updatable(Frame& f) noexcept { return metadata_flag(f.arg(0), N.t_DCAP_UPDATE); }
PyObject* virtualio(Frame& f) noexcept { return metadata_flag(f.arg(0), N.t_DCAP_VIRTUALIO); }

namespace {

const char* const init_params[] = {"self", "name"};
const char* const metadata_params[] = {"self", "psz"};
const char* const raster_params[] = {"self", "raster"};
const char* const opts_params[] = {"self", "opts"};
const char* const open_params[] = {"self", "in_src", "sibling_files"};

const char init_doc[] =
    "\n"
    "        Create a driver object from a GDAL driver.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        name: str.\n"
    "            A driver name.\n"
    "        ";

// Bodies that are not defined above, such as `open`, `repr` and `set_opts`, come from
// `driver_members.h`. The number after each parameter array must equal the count of names in it,
// `self` included: 3 for `open_params`, 2 for `init_params`.
const MemberDef members[] = {
    {Kind::method, {"__init__", init, init_params, 2, false, init_doc}},
    {Kind::method, {"__repr__", repr, self_only, 1, false, nullptr}},
    {Kind::method, {"__str__", str, self_only, 1, false, nullptr}},
    {Kind::method, {"_get_metadata_item_", get_metadata_item, metadata_params, 2, false, nullptr}},
    {Kind::method, {"_repr_html_", repr_html, self_only, 1, false, nullptr}},
    {Kind::method,
     {"_set_creation_options_info_", set_creation_options_info, raster_params, 2, false,
      "creation options. --> list"},
     Default::None_},
    {Kind::method,
     {"_set_open_options_info_", set_open_options_info, raster_params, 2, false,
      "open options. --> list"},
     Default::None_},
    {Kind::method, {"_set_opts_", set_opts, opts_params, 2, true, nullptr}},
    getter("category", category, "Driver category. --> str"),
    getter("creatable", creatable, "Whether the target drive supports creation. --> bool"),
    getter("creation_options", creation_options, "Creation options. --> dict"),
    getter("creation_options_info", creation_options_info, "Creation options info. --> list"),
    getter("extension", extension, "Driver extension. --> str"),
    getter("extensions", extensions, "Driver extensions. --> list"),
    getter("is_raster", is_raster, "Is a raster driver. --> bool"),
    getter("is_vector", is_vector, "Is a vector driver. --> bool"),
    getter("long_name", long_name, "Driver long name. --> str"),
    getter("name", name, "Driver name. --> str"),
    {Kind::method, {"open", open, open_params, 3, false, open_doc}, Default::shared_list},
    getter("open_options", open_options, "Open options. --> dict"),
    getter("open_options_info", open_options_info, "Open options info. --> list"),
    {Kind::method,
     {"set_creation_options", set_creation_options, self_only, 1, true,
      "Set create options! For more, see ~.creation_options_info!"}},
    {Kind::method,
     {"set_open_options", set_open_options, self_only, 1, true,
      "Set open options! For more, see ~.open_options_info!"}},
    getter("updatable", updatable,
                 "Whether the target driver can be modified/updated. --> bool"),
    getter("virtualio", virtualio,
                 "Whether the raster driver supports virtual dataset. --> bool"),
};

}  // namespace

}  // namespace kelvo::driver

namespace kelvo {

// The size is taken from the array, so adding or removing a member needs an edit in the table
// alone.
const ClassDef driver_class = {"Driver", "A kelvo Driver object.", nullptr, driver::members,
                               sizeof(driver::members) / sizeof(driver::members[0])};

}  // namespace kelvo
