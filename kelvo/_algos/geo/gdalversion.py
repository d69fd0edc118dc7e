"""What the running GDAL can say about its drivers, decided by its version."""

from __future__ import annotations

from osgeo import gdal

__all__ = ["UPDATE_FLAG_SINCE", "publishes_update", "version_num"]

# GDAL 3.11 is the first release whose drivers publish DCAP_UPDATE; before it
# the item is missing everywhere, so its absence tells nothing.
UPDATE_FLAG_SINCE = 3_11_00_00


def version_num() -> int:
    """The running GDAL's version as GDAL numbers it (3.6.2 -> 3060200)."""
    return int(gdal.VersionInfo("VERSION_NUM"))


def publishes_update() -> bool:
    """Whether a driver without DCAP_UPDATE really cannot update in place."""
    return version_num() >= UPDATE_FLAG_SINCE
