"""User-editable defaults the driver reads when it creates or opens datasets.

``RasterConfig["creation.options"]["GTiff"] = {"COMPRESS": "LZW"}`` makes
LZW the default for new GeoTIFFs; "open.options" works the same for opening.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = ["JupyterShowMaxShape", "RasterConfig", "VectorConfig"]

# {"creation.options" | "open.options": {driver short name: {option: default}}}
RasterConfig: dict[str, dict[str, dict[str, Any]]] = {"creation.options": {}, "open.options": {}}
VectorConfig: dict[str, dict[str, dict[str, Any]]] = {"creation.options": {}, "open.options": {}}

# (rows, columns) a notebook table shows before eliding the middle: enough
# to see a dataset's shape while staying within one screen.
JupyterShowMaxShape: tuple[int, int] = (30, 10)
