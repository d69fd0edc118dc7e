"""Reading GDAL's metadata items the way the driver module reads them.

A capability is present exactly when its item, upper-cased, is "YES"; a
missing item reads as "".  The driver extension applies this rule to its
own flags (``creatable``, ``virtualio``, ...); the package's modules apply
it through :func:`has_flag`, to the package's driver objects and to the
binding's alike.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


__all__ = ["has_flag", "is_yes", "metadata_item"]


def is_yes(value: object) -> bool:
    """Whether a metadata item's text says YES, in any letter case; None (missing) does not."""
    return isinstance(value, str) and value.upper() == "YES"


def metadata_item(source: Any, item: str) -> str:
    """The text of ``item`` of ``source``, "" when it has none.

    ``source`` is a driver object of the package (read through its
    ``_get_metadata_item_``, as its own properties read it) or anything of
    GDAL's binding with ``GetMetadataItem`` (a driver, a dataset, a band).
    """
    read = getattr(source, "_get_metadata_item_", None)
    if read is None:
        read = source.GetMetadataItem
    value = read(item)
    return value if isinstance(value, str) else ""


def has_flag(source: Any, item: str) -> bool:
    """Whether ``source`` sets the capability ``item`` (such as "DCAP_CREATE")."""
    return is_yes(metadata_item(source, item))
