"""The notebook view of a GeoDatabase: what the dataset holds, as tables."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

from osgeo import gdal

from . import env
from .base import get_sel
from .dataset_views import Array, Band, Layer, epsg_code
from .gdata import KELVOHTMLSections, RowsLeftOut

if TYPE_CHECKING:
    from .geodatabase import GeoDatabase

__all__ = ["dataset_html"]


def dataset_html(db: GeoDatabase) -> str:
    try:
        with db._using() as h:
            return _open_html(db, h)
    except ValueError:
        if not db.closed:
            raise
    view = KELVOHTMLSections()
    view.set_state("closed")
    view.set_base_info({"Driver": db.driver_name, "Path": db.path, "Mode": db.mode})
    return view.to_html()


def _open_html(db: GeoDatabase, h: gdal.Dataset) -> str:
    view = KELVOHTMLSections()
    drv = h.GetDriver()
    info: dict[str, Any] = {"Driver": f"{drv.ShortName} ({drv.LongName})", "Path": db.path,
                            "Mode": db.mode}
    info["On close"] = "released (an in-memory temporary)" if db.temporary else "kept"
    bands = db.band_count
    if bands:
        info["Raster size"] = f"{h.RasterXSize} \u00d7 {h.RasterYSize} pixels"
        info["Bands"] = bands
        info.update(_raster_structure(db.band(1), h))
        info.update(_georeferencing(h))
    layers = db.layer_names
    if layers:
        info["Layers"] = len(layers)
    root = h.GetRootGroup()
    arrays = db.array_names
    if arrays:
        info["Arrays"] = len(arrays)
    groups = tuple(root.GetGroupNames() or ()) if root is not None else ()
    if groups:
        info["Groups"] = ", ".join(groups)
    subdatasets = db.subdatasets
    if subdatasets:
        info["Subdatasets"] = len(subdatasets)
    if not (bands or layers or arrays or groups or subdatasets):
        view.set_state("empty")
    view.set_base_info(info)
    if bands:
        view.add_table(
            "Bands", ["Band", "Type", "No data", "Colour", "Description", "Unit"],
            _shown(range(1, bands + 1), lambda i: _band_row(db.band(i)), "bands"),
            count=_count(bands, "band"), row_header=True)
    if layers:
        view.add_table(
            "Layers", ["Layer", "Geometry", "Geometry column", "Features", "Coordinate system",
                       "Fields"],
            _shown(layers, lambda name: _layer_row(db.layer(name)), "layers"),
            count=_count(len(layers), "layer"))
    if arrays:
        view.add_table(
            "Arrays", ["Array", "Dimensions", "Type", "No data", "Unit", "Attributes"],
            _shown(arrays, lambda name: _array_row(db.array(name)), "arrays"),
            count=_count(len(arrays), "array"))
    if subdatasets:
        view.add_table(
            "Subdatasets", ["Name", "Description"],
            _shown(subdatasets, list, "subdatasets"),
            count=_count(len(subdatasets), "subdataset"))
    return view.to_html()


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


def _shown(items: Sequence[Any], row: Callable[[Any], list[Any]], noun: str) -> list[Any]:
    """Rows for ``items``, the middle left out past the notebook's row limit."""
    (head, tail), shown = get_sel(len(items), env.JupyterShowMaxShape[0])
    rows: list[Any] = [row(items[i]) for i in range(*head)]
    if shown < len(items):
        rows.append(RowsLeftOut(len(items) - shown, noun))
        rows += [row(items[i]) for i in range(*tail)]
    return rows


def _number(value: float) -> str:
    if value != value or value in (float("inf"), float("-inf")):
        return str(value)
    return str(int(value)) if float(value).is_integer() and abs(value) < 1e15 else repr(value)


def _no_data(value: float | None) -> str:
    return "none" if value is None else _number(value)


def _crs_name(srs: Any) -> str | None:
    if srs is None:
        return None
    name = srs.GetName() or "unnamed"
    code = epsg_code(srs)
    return f"{name} (EPSG:{code})" if code is not None else name


def _raster_structure(first: Band, h: gdal.Dataset) -> dict[str, str]:
    facts = {"Block size": "%d \u00d7 %d" % first.block_size}
    structure = h.GetMetadata("IMAGE_STRUCTURE") or {}
    # Absent both where there is none and where GDAL does not say (a GeoTIFF
    # being created reports its compression only once reopened): no guess.
    if "COMPRESSION" in structure:
        facts["Compression"] = structure["COMPRESSION"]
    if h.RasterCount > 1 and "INTERLEAVE" in structure:
        facts["Interleaving"] = structure["INTERLEAVE"].lower()
    return facts


def _georeferencing(h: gdal.Dataset) -> dict[str, str]:
    facts = {}
    srs = h.GetSpatialRef()
    name = _crs_name(srs)
    if name:
        facts["Coordinate system"] = name
    transform = h.GetGeoTransform(can_return_null=True)
    if transform is not None:
        x0, dx, rx, y0, ry, dy = transform
        facts["Pixel size"] = f"{_number(dx)} \u00d7 {_number(dy)}"
        facts["Origin"] = f"{_number(x0)}, {_number(y0)}"
        if rx or ry:
            facts["Rotation"] = f"{_number(rx)}, {_number(ry)}"
        w, ht = h.RasterXSize, h.RasterYSize
        corners = [(x0 + px * dx + py * rx, y0 + px * ry + py * dy)
                   for px in (0, w) for py in (0, ht)]
        xs, ys = [c[0] for c in corners], [c[1] for c in corners]
        bounds = (f"{_number(min(xs))}, {_number(min(ys))} \u2013 "
                  f"{_number(max(xs))}, {_number(max(ys))}")
        code = epsg_code(srs)
        facts["Bounds"] = bounds + (f" (EPSG:{code})" if code is not None else "")
    return facts


def _band_row(band: Band) -> list[Any]:
    return [band.index, band.dtype.name, _no_data(band.no_data), band.color_interpretation,
            band.description, band.unit]


def _layer_row(layer: Layer) -> list[Any]:
    raw = layer._layer()  # the dataset is held by dataset_html meanwhile
    # Counting may mean reading every feature (a CSV, a GeoJSON): the view
    # only shows a count the format keeps.
    count = raw.GetFeatureCount(force=False)
    crs = _crs_name(raw.GetSpatialRef()) or "none"
    fields = ", ".join(f"{name} ({kind})" for name, kind in layer.fields.items())
    return [layer.name, layer.geometry_type, layer.geometry_column,
            count if count >= 0 else "not counted", crs,
            fields or "none"]


def _array_row(array: Array) -> list[Any]:
    dims = ", ".join(f"{name}: {size}" for name, size in array.dimensions.items())
    attributes = "; ".join(f"{name} = {_attribute(value)}"
                           for name, value in array.attributes.items())
    return [array.name, f"({dims})" if dims else "scalar", array.dtype, _no_data(array.no_data),
            array.unit, attributes]


def _attribute(value: Any) -> str:
    if isinstance(value, (tuple, list)):
        return ", ".join(_attribute(v) for v in value)
    if isinstance(value, float):
        return _number(value)
    return str(value)
