// Interned names and constant texts used across the module.
//
// They are made once per process (like CPython's own static identifiers) and
// never freed, so every file can use them without reference bookkeeping.
//
// Holds: the name table N and the compile-time ids of its entries. May touch:
// the public C API, the rest of src/runtime and the ground floor; never a remembered lookup or a CPython internal.
#pragma once

#include <Python.h>

namespace kelvo {

// Identifiers: the C++ name is the Python text.
#define KELVO_IDENTIFIERS(X)                                                  \
    X(error) X(gdata) X(dtypes) X(call_gdal_fun) X(xet) X(env)                \
    X(mem_temp_path) X(_gdal) X(get_sel) X(open_file) X(GeoDatabase)          \
    X(Driver) X(FormatError) X(_to_driver_shadow_) X(read_xml_to_dict)        \
    X(_driver) X(_open_opts) X(_creation_opts) X(_drivers) X(this_)            \
    X(__repr__) X(__str__) X(__class__) X(__init__) X(__name__) X(__file__) X(__spec__)                \
    X(_initializing) X(__import__) X(fromstring) X(attrib) X(text) X(pop) X(get) X(items)   \
    X(split) X(upper) X(lower) X(append) X(name) X(value) X(current)          \
    X(errors) X(all_sels) X(GetDriver) X(GetDriverByName) X(GetDriverCount)   \
    X(Driver_ShortName_get) X(MajorObject_GetMetadataItem) X(Driver_Create)   \
    X(_get_metadata_item_) X(_set_creation_options_info_)                     \
    X(_set_open_options_info_) X(_set_opts_) X(_create_) X(is_raster)         \
    X(is_vector) X(creatable) X(updatable) X(virtualio) X(copyable)           \
    X(extension) X(extensions) X(category) X(creation_options_info)           \
    X(open_options_info) X(creation_options) X(open_options)                  \
    X(RasterConfig) X(VectorConfig) X(JupyterShowMaxShape)                    \
    X(get_raster_dtype_code) X(KELVOHTMLDetails) X(KELVOHTMLTable)            \
    X(set_base_info) X(add_details) X(add_row) X(add_head) X(to_html)         \
    X(rasters) X(vectors) X(out_dst) X(bands) X(ysize) X(xsize) X(dtype)      \
    X(Parameter) X(Signature) X(POSITIONAL_OR_KEYWORD) X(VAR_KEYWORD)         \
    X(kwargs) X(default_)

// Constant texts that are not identifiers.
#define KELVO_TEXTS(X)                                                        \
    X(t_empty, "")                                                            \
    X(t_marker, "GDALDriverShadow *")                                         \
    X(t_base, "base")                                                         \
    X(t_geodatabase, "geodatabase")                                           \
    X(t_YES, "YES")                                                           \
    X(t_Raster, "Raster")                                                     \
    X(t_Vector, "Vector")                                                     \
    X(t_slash, "/")                                                           \
    X(t_creation_options_key, "creation.options")                             \
    X(t_open_options_key, "open.options")                                     \
    X(t_DMD_LONGNAME, "DMD_LONGNAME")                                         \
    X(t_DMD_EXTENSION, "DMD_EXTENSION")                                       \
    X(t_DMD_EXTENSIONS, "DMD_EXTENSIONS")                                     \
    X(t_DCAP_RASTER, "DCAP_RASTER")                                           \
    X(t_DCAP_VECTOR, "DCAP_VECTOR")                                           \
    X(t_DCAP_CREATE, "DCAP_CREATE")                                           \
    X(t_DCAP_UPDATE, "DCAP_UPDATE")                                           \
    X(t_DCAP_VIRTUALIO, "DCAP_VIRTUALIO")                                     \
    X(t_DCAP_CREATECOPY, "DCAP_CREATECOPY")                                   \
    X(t_DCAP_COORDINATE_EPOCH, "DCAP_COORDINATE_EPOCH")                       \
    X(t_DMD_SUBDATASETS, "DMD_SUBDATASETS")                                   \
    X(t_DMD_CREATIONDATATYPES, "DMD_CREATIONDATATYPES")                       \
    X(t_DMD_CREATIONFIELDDATATYPES, "DMD_CREATIONFIELDDATATYPES")             \
    X(t_DMD_SUPPORTED_SQL_DIALECTS, "DMD_SUPPORTED_SQL_DIALECTS")             \
    X(t_DCAP_MULTIPLE_VECTOR_LAYERS, "DCAP_MULTIPLE_VECTOR_LAYERS")           \
    X(t_DCAP_Z_GEOMETRIES, "DCAP_Z_GEOMETRIES")                               \
    X(t_DCAP_MEASURED_GEOMETRIES, "DCAP_MEASURED_GEOMETRIES")                 \
    X(t_DMD_CREATIONOPTIONLIST, "DMD_CREATIONOPTIONLIST")                     \
    X(t_DS_LAYER_CREATIONOPTIONLIST, "DS_LAYER_CREATIONOPTIONLIST")           \
    X(t_DMD_OPENOPTIONLIST, "DMD_OPENOPTIONLIST")                             \
    X(t_COMPRESS, "COMPRESS")                                                 \
    X(t_XY, "XY")                                                             \
    X(t_Z, "Z")                                                               \
    X(t_M, "M")                                                               \
    X(t_GTiff, "GTiff")                                                       \
    X(t_ESRI_Shapefile, "ESRI Shapefile")                                     \
    X(t_Float32, "Float32")                                                   \
    X(t_ellipsis, "...")                                                      \
    X(t_Name, "Name")                                                         \
    X(t_Category, "Category")                                                 \
    X(t_Creatable, "Creatable")                                               \
    X(t_Extension, "Extension")                                               \
    X(t_Creation_Options, "Creation Options")                                 \
    X(t_Open_Options, "Open Options")                                         \
    X(t_Rasters, "Rasters")                                                   \
    X(t_Vectors, "Vectors")                                                   \
    X(t_Total, "Total")                                                       \
    X(t_f_name, "name")                                                       \
    X(t_f_category, "category")                                               \
    X(t_f_extension, "extension")                                             \
    X(t_f_creatable, "creatable")                                             \
    X(t_f_updatable, "updatable")                                             \
    X(t_f_virtualio, "virtualio")                                             \
    X(t_repr_html_locals, "DriveStatistics._repr_html_.<locals>")

struct Names {
#define KELVO_DECLARE_ID(n) PyObject* n;
#define KELVO_DECLARE_TEXT(n, s) PyObject* n;
    KELVO_IDENTIFIERS(KELVO_DECLARE_ID)
    KELVO_TEXTS(KELVO_DECLARE_TEXT)
#undef KELVO_DECLARE_ID
#undef KELVO_DECLARE_TEXT
};

/// The process-wide table; valid after a successful `names_init()`.
extern Names N;

/// One name of the table, as a compile-time constant: `N.*id::_driver` is
/// `N._driver`. Code that reads a name through the speed layer names it this
/// way (speed/access.h), so each name has remembered lookups of its own.
using Name = PyObject* Names::*;

namespace id {
#define KELVO_NAME_ID(n) inline constexpr Name n = &Names::n;
#define KELVO_TEXT_ID(n, s) inline constexpr Name n = &Names::n;
KELVO_IDENTIFIERS(KELVO_NAME_ID)
KELVO_TEXTS(KELVO_TEXT_ID)
#undef KELVO_NAME_ID
#undef KELVO_TEXT_ID
}  // namespace id

/// Interns every name once per process. -1 with an exception set on failure.
int names_init() noexcept;

}  // namespace kelvo
