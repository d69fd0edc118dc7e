"""Views of one band, layer or array of an open GeoDatabase.

GDAL's band, layer and array objects point into their dataset without
keeping it alive: used after the dataset is closed they read freed memory
and can take the interpreter down.  These views hold no GDAL object at all.
They hold the GeoDatabase and a key (band number, layer name, array name),
and every use holds the GeoDatabase's dataset for the length of the call
(``close()`` from another thread waits for it), raising ValueError once it
is closed, and takes the GDAL object for that one call only.  What they hand out is plain Python or numpy data, copied
out of GDAL, or a cloned coordinate system: nothing that leads back into the
dataset.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from osgeo import gdal, ogr, osr

from .dtypes import RaterDataType
from .error import GDALError
from .gdalcall import call_gdal_fun

if TYPE_CHECKING:
    import numpy

    from .geodatabase import GeoDatabase

__all__ = ["Array", "Band", "Layer", "epsg_code"]


def epsg_code(srs: osr.SpatialReference | None) -> int | None:
    """The EPSG code of ``srs`` where it has one (or GDAL can identify one)."""
    if srs is None:
        return None
    if (srs.GetAuthorityName(None) or "").upper() != "EPSG":
        # A system read from a PROJ string or an .prj often lost its code;
        # GDAL recognises the common ones.  Tried on a copy: identifying
        # writes the code into the object.  With osr's exceptions on, a
        # system GDAL cannot identify raises ("Unsupported SRS") instead of
        # returning an error code: the same answer, no code.
        srs = srs.Clone()
        try:
            found = call_gdal_fun(srs.AutoIdentifyEPSG)
        except (GDALError, RuntimeError):
            return None
        if found != 0 or (srs.GetAuthorityName(None) or "").upper() != "EPSG":
            return None
    code = srs.GetAuthorityCode(None)
    return int(code) if code and code.isdigit() else None


def _clone(srs: osr.SpatialReference | None) -> osr.SpatialReference | None:
    return srs.Clone() if srs is not None else None


class _View:
    __slots__ = ("_db",)

    def __init__(self, db: GeoDatabase) -> None:
        self._db = db

    def _what(self) -> str:
        raise NotImplementedError

    def _dataset(self) -> contextlib.AbstractContextManager[gdal.Dataset]:
        """The dataset, held for the block; ValueError once it is closed."""
        return self._db._using(self._what)

    @contextlib.contextmanager
    def _held(self) -> Iterator[Any]:
        """The GDAL object viewed, with its dataset held for the block.

        Bound to no local name here: a traceback through this frame would
        keep them alive past close().
        """
        with self._dataset():
            yield self._take(self._db._state.handle)

    def _take(self, handle: gdal.Dataset) -> Any:
        raise NotImplementedError

    @property
    def dataset(self) -> GeoDatabase:
        """The GeoDatabase this view belongs to (closed or not)."""
        return self._db

    def __repr__(self) -> str:
        try:
            with self._dataset():
                return f"<{self._what()} of {self._db.path!r}: {self._summary()}>"
        except ValueError:
            return f"<{self._what()} of {self._db.path!r}, closed>"

    def _summary(self) -> str:
        raise NotImplementedError


class Band(_View):
    """Raster band ``index`` (from 1) of a GeoDatabase."""

    __slots__ = ("_index",)

    def __init__(self, db: GeoDatabase, index: int) -> None:
        super().__init__(db)
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError(f"a band number is an int, got {type(index).__name__}")
        count = db.band_count
        if not 1 <= index <= count:
            valid = f"1 to {count}" if count else "none: the dataset has no bands"
            raise IndexError(f"no band {index} in {db.path!r}; band numbers start at 1, "
                             f"valid: {valid}")
        self._index = index

    def _what(self) -> str:
        return f"band {self._index}"

    def _take(self, handle: gdal.Dataset) -> gdal.Band:
        return handle.GetRasterBand(self._index)

    def _summary(self) -> str:
        return f"{self.dtype.name}, no data {self.no_data}"

    @property
    def index(self) -> int:
        """The band number, from 1."""
        with self._dataset():
            return self._index

    @property
    def dtype(self) -> RaterDataType:
        """The band's data type."""
        with self._held() as band:
            return RaterDataType(band.DataType)

    @property
    def size(self) -> tuple[int, int]:
        """(xsize, ysize) in pixels."""
        with self._held() as band:
            return band.XSize, band.YSize

    @property
    def no_data(self) -> float | None:
        """The no-data value, None where the band has none."""
        with self._held() as band:
            value: float | None = band.GetNoDataValue()
            return value

    @property
    def description(self) -> str:
        """The band's description ("" where it has none)."""
        with self._held() as band:
            return band.GetDescription() or ""

    @property
    def unit(self) -> str:
        """The unit of the band's values ("" where none is given)."""
        with self._held() as band:
            return band.GetUnitType() or ""

    @property
    def block_size(self) -> tuple[int, int]:
        """(xsize, ysize) of the blocks GDAL reads and writes the band in."""
        with self._held() as band:
            x, y = band.GetBlockSize()
            return x, y

    @property
    def color_interpretation(self) -> str:
        """What the band's values stand for: "Gray", "Red", "Palette", "Undefined", ..."""
        with self._held() as band:
            return str(gdal.GetColorInterpretationName(band.GetColorInterpretation()))

    def read(
        self, xoff: int = 0, yoff: int = 0, xsize: int | None = None, ysize: int | None = None
    ) -> numpy.ndarray[Any, Any]:
        """The band's pixels (or a window of them) as a new numpy array, rows first."""
        with self._held() as band:
            pixels: numpy.ndarray[Any, Any] = call_gdal_fun(band.ReadAsArray, xoff, yoff, xsize,
                                                            ysize, stacklevel=None)
            return pixels


class Layer(_View):
    """A vector layer of a GeoDatabase, found by name or by index from 0."""

    __slots__ = ("_name",)

    def __init__(self, db: GeoDatabase, key: int | str) -> None:
        super().__init__(db)
        names = db.layer_names
        if isinstance(key, str):
            if key not in names:
                shown = ", ".join(repr(n) for n in names) if names else "none"
                raise KeyError(f"no layer {key!r} in {db.path!r}; layers: {shown}")
            self._name = key
        elif isinstance(key, int) and not isinstance(key, bool):
            if not 0 <= key < len(names):
                valid = f"0 to {len(names) - 1}" if names else "none: the dataset has no layers"
                raise IndexError(f"no layer {key} in {db.path!r}; layer indexes start at 0, "
                                 f"valid: {valid}")
            self._name = names[key]
        else:
            raise TypeError(f"a layer is given by name (str) or index (int), "
                            f"got {type(key).__name__}")

    def _what(self) -> str:
        return f"layer {self._name!r}"

    def _layer(self) -> ogr.Layer:
        """The GDAL layer, for a caller that holds the dataset (``_using``) meanwhile."""
        with self._dataset() as handle:
            return self._take(handle)

    def _take(self, handle: gdal.Dataset) -> ogr.Layer:
        layer = handle.GetLayerByName(self._name)
        if layer is None:
            raise KeyError(f"{self._db.path!r} no longer has a layer {self._name!r}")
        return layer

    def _summary(self) -> str:
        return f"{self.geometry_type}, {len(self.fields)} fields"

    @property
    def name(self) -> str:
        """The layer's name."""
        with self._dataset():
            return self._name

    @property
    def geometry_type(self) -> str:
        """GDAL's name of the geometry type, e.g. "Point", "Multi Polygon", "None"."""
        with self._held() as layer:
            return str(ogr.GeometryTypeToName(layer.GetGeomType()))

    @property
    def geometry_column(self) -> str:
        """The name of the geometry column ("" where the format names none)."""
        with self._held() as layer:
            return layer.GetGeometryColumn() or ""

    @property
    def feature_count(self) -> int:
        """The number of features; counted by reading them where the format keeps no count."""
        with self._held() as layer:
            return int(layer.GetFeatureCount(force=True))

    @property
    def fields(self) -> dict[str, str]:
        """The attribute fields, name to GDAL's type name ("String", "Integer64", ...)."""
        with self._held() as layer:
            defn = layer.GetLayerDefn()
            fields = {}
            for i in range(defn.GetFieldCount()):
                field = defn.GetFieldDefn(i)
                kind = field.GetFieldTypeName(field.GetType())
                sub = field.GetSubType()
                if sub != ogr.OFSTNone:
                    kind += f" ({ogr.GetFieldSubTypeName(sub)})"
                fields[field.GetName()] = kind
            return fields

    @property
    def srs(self) -> osr.SpatialReference | None:
        """A copy of the layer's coordinate system, None where it has none."""
        with self._held() as layer:
            return _clone(layer.GetSpatialRef())


class Array(_View):
    """A multidimensional array of a GeoDatabase, by name in the root group or full name."""

    __slots__ = ("_name",)

    def __init__(self, db: GeoDatabase, name: str) -> None:
        super().__init__(db)
        if not isinstance(name, str):
            raise TypeError(f"an array is given by name (str), got {type(name).__name__}")
        with db._using() as handle:
            names = db.array_names
            known = name in names or (name.startswith("/") and _open_array(handle, name))
        if not known:
            shown = ", ".join(repr(n) for n in names) if names else "none"
            raise KeyError(f"no array {name!r} in {db.path!r}; arrays of the root group: "
                           f"{shown} (arrays of other groups by full name, e.g. '/group/name')")
        self._name = name

    def _what(self) -> str:
        return f"array {self._name!r}"

    def _take(self, handle: gdal.Dataset) -> gdal.MDArray:
        array = _open_array(handle, self._name)
        if array is None:
            raise KeyError(f"{self._db.path!r} no longer has an array {self._name!r}")
        return array

    def _summary(self) -> str:
        dims = ", ".join(f"{k}: {v}" for k, v in self.dimensions.items())
        return f"{self.dtype} ({dims})"

    @property
    def name(self) -> str:
        """The array's name as given."""
        with self._dataset():
            return self._name

    @property
    def dimensions(self) -> dict[str, int]:
        """Dimension name to size, in the array's order."""
        with self._held() as array:
            return {d.GetName(): d.GetSize() for d in array.GetDimensions() or ()}

    @property
    def shape(self) -> tuple[int, ...]:
        """The sizes of the dimensions, as numpy orders them."""
        return tuple(self.dimensions.values())

    @property
    def dtype(self) -> str:
        """GDAL's name of the element type ("Float32", ...), "String", or the compound's name."""
        with self._held() as array:
            return _type_name(array.GetDataType())

    @property
    def unit(self) -> str:
        """The unit of the values ("" where none is given)."""
        with self._held() as array:
            return array.GetUnit() or ""

    @property
    def no_data(self) -> float | None:
        """The no-data value of a numeric array, None where it has none."""
        with self._held() as array:
            if array.GetDataType().GetClass() != gdal.GEDTC_NUMERIC:
                return None
            value: float | None = array.GetNoDataValueAsDouble()
            return value

    @property
    def attributes(self) -> dict[str, Any]:
        """The array's attributes, name to value (a tuple for a multi-valued one)."""
        with self._held() as array:
            return {a.GetName(): a.Read() for a in array.GetAttributes() or ()}

    def read(self) -> Any:
        """The values: a numpy array for numbers, a list of str for a string array."""
        with self._held() as array:
            if array.GetDataType().GetClass() == gdal.GEDTC_NUMERIC:
                return call_gdal_fun(array.ReadAsArray, stacklevel=None)
            return call_gdal_fun(array.Read, stacklevel=None)


def _open_array(handle: gdal.Dataset, name: str) -> gdal.MDArray | None:
    root = handle.GetRootGroup()
    if root is None:
        return None
    opener = root.OpenMDArrayFromFullname if name.startswith("/") else root.OpenMDArray
    try:
        return call_gdal_fun(opener, name, stacklevel=None)
    except GDALError:  # no such array: the caller says which ones there are
        return None


def _type_name(dtype: gdal.ExtendedDataType) -> str:
    kind = dtype.GetClass()
    if kind == gdal.GEDTC_NUMERIC:
        return str(gdal.GetDataTypeName(dtype.GetNumericDataType()))
    if kind == gdal.GEDTC_STRING:
        return "String"
    return dtype.GetName() or "compound"
