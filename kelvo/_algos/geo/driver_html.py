"""What GDAL adds to the driver extension's notebook views.

The extension hands the builders of :mod:`.gdata` plain data: a driver's
summary and option catalogues, the registry's rows of flags.  Two things
the data cannot say come from here, and the builders consult them when the
caller gave them nothing else:

- :func:`option_problems`: which chosen option values of a driver's view
  GDAL would refuse, and why;
- :func:`unknown_when_false`: which columns of the registry's table hold a
  flag the running GDAL does not publish, so that its False is a guess.
"""

from __future__ import annotations

from collections.abc import Mapping

from .gdalversion import publishes_update

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = ["option_problems", "unknown_when_false"]

# The registry table's column of DCAP_UPDATE (the driver's `updatable`).
UPDATE_COLUMN = "updatable"
UPDATE_UNSAID = "this GDAL does not say whether a driver can update"


def option_problems(info: Mapping[Any, Any], title: Any, catalogue: Any) -> dict[str, str]:
    """{option: message} for the chosen values of a driver's view GDAL would not take.

    ``info`` is the view's summary (the driver's "Name" and "Category"),
    ``title`` the section's ("Creation Options", "Open Options").
    """
    # Imported here: the checker is only needed once a view is drawn.
    from .option_check import view_problems

    return view_problems(info, title, catalogue)


def unknown_when_false(update_published: bool | None = None) -> dict[str, str]:
    """Column heading -> tooltip, for the registry columns whose False means "GDAL does not say".

    Before GDAL 3.11 no driver publishes DCAP_UPDATE, so the `updatable`
    column's "No" would be a guess.  ``update_published`` None asks the
    running GDAL.
    """
    if update_published is None:
        update_published = publishes_update()
    return {} if update_published else {UPDATE_COLUMN: UPDATE_UNSAID}
