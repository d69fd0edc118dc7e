"""The notebook view of the problems ``options.check`` found.

Built with the package's own HTML builders, so it is one self-contained,
escaped block in the house style, readable on light and dark themes alike.
"""

from __future__ import annotations

from collections.abc import Sequence

from .gdata import KELVOHTMLSections

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = ["problems_html"]

_JUDGES = {"gdal": "GDAL's check", "strict": "the package (stricter)",
           "trial": "GDAL, writing a trial"}


def problems_html(problems: Sequence[Any]) -> str:
    """One block: the driver and kind checked, then a table of the problems."""
    view = KELVOHTMLSections()
    driver = getattr(problems, "driver", "") or "?"
    kind = getattr(problems, "kind", "") or "?"
    count = len(problems)
    view.set_base_info({"Driver": driver, "Options": kind,
                        "Problems": count if count else "none"})
    if not count:
        view.set_state("no problems: GDAL takes every value")
    else:
        rows = [(p.option, "" if p.value is None else repr(p.value),
                 _JUDGES.get(p.judge, p.judge), p.message) for p in problems]
        view.add_table("Problems", ("Option", "Value", "Found by", "Problem"), rows,
                       count="1 problem" if count == 1 else f"{count} problems")
    return str(view.to_html())
