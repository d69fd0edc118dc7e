"""HTML builders for the notebook views of the GDAL driver objects.

The extension module fills these builders from C++ and returns ``to_html()``
from its ``_repr_html_`` methods, so the builders take whatever the caller
hands them (GDAL metadata, user values) and must neither raise on odd data
nor let any of it become markup.  The text of any one value is bounded, and
a value that contains itself shows as ``[...]``, as Python's own repr does.

The output is one self-contained block: an inline ``<style>`` scoped under
the ``kelvo-repr`` class (``gdata.css`` beside this module), no script, no
external resource.  Jupyter front ends differ in theme, so colours are
inherited or mixed with ``currentColor`` and backgrounds are translucent
greys; JupyterLab's CSS variables are used where it defines them, with
fallbacks everywhere else.

The builders know nothing of GDAL.  What a driver's view or the registry's
table adds (which chosen option values GDAL would refuse, which flag columns
GDAL does not publish) is handed in: ``KELVOHTMLDetails(problems=...)`` and
``KELVOHTMLTable(..., unknown_when_false=...)``.  The extension makes its
builders without either, and gets :mod:`.driver_html`'s, which ``base``
loads with the extension (looked up then, not imported from here).
"""

from __future__ import annotations

import itertools
import operator
import sys
from collections.abc import Callable, Iterable, Mapping

# Not typing's: the extension imports this module as it loads, and typing
# would cost that import more than all the rest of it.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator, Sequence
    from typing import Any, TypeGuard

    # What a view shows item by item; anything else is shown by its text.
    _Sequence = list[Any] | tuple[Any, ...] | set[Any] | frozenset[Any]

__all__ = [
    "KELVOHTMLDetails",
    "KELVOHTMLSections",
    "KELVOHTMLTable",
    "ProblemFinder",
    "RowsLeftOut",
]

# (summary, section title, catalogue) -> {option name: what is wrong with its value}
ProblemFinder = Callable[[Mapping[object, object], object, object], Mapping[str, str]]

_ELLIPSIS_TEXTS = ("...", "\u2026")

# Bounds on what one value may become, whatever it is: a view stays readable
# and quick with a megabyte string or a list of a million items in it.
_MAX_TEXT = 2000  # characters of one value's text
_MAX_ITEMS = 200  # items of one sequence, nested ones included
_MAX_DEPTH = 8  # sequences inside sequences
_CUT = "\u2026"
_SELF = "[...]"  # a sequence met again inside itself


_STYLE: list[str] = []  # the one <style> element, once read


def _style() -> str:
    """The ``<style>`` element of every view, read from the package once."""
    if _STYLE:
        return _STYLE[0]
    # Imported here: importlib.resources costs a few milliseconds, paid by
    # the first view rather than by every import of the package.
    from importlib.resources import files

    css = files(__package__).joinpath("gdata.css").read_text(encoding="utf-8")
    _STYLE.append(f"<style>\n{css}</style>")
    return _STYLE[0]


def _text(value: object) -> str:
    """str() that cannot raise and is at most ``_MAX_TEXT`` characters long.

    A broken ``__str__`` (or one recursing without end) must not break the
    whole view: the object's default repr stands in.
    """
    try:
        text = str(value)
    except Exception:
        text = object.__repr__(value)
    if len(text) > _MAX_TEXT:
        return text[:_MAX_TEXT - 1] + _CUT
    return text


def _escape(text: str, quote: bool = True) -> str:
    # html (with its table of entities) is imported by the first view, not
    # by the import of the extension; the import rebinds this very name.
    global _escape
    from html import escape as _escape

    return _escape(text, quote=quote)


def _esc(value: object) -> str:
    return _escape(_text(value), quote=True)


def _bool_html(flag: object) -> str:
    # Symbol plus word: colour alone would be lost on colour-blind readers
    # and in a monochrome print of the notebook.
    if flag:
        return '<span class="kelvo-yes">\u2713 Yes</span>'
    return '<span class="kelvo-no">\u2717 No</span>'


def _is_sequence(value: object) -> TypeGuard[_Sequence]:
    return isinstance(value, (list, tuple, set, frozenset))


def _value_html(value: object) -> str:
    """Markup for one user-facing value of arbitrary Python type.

    Sequences show their items joined by commas, nested ones flattened, up
    to ``_MAX_ITEMS`` items in all and ``_MAX_DEPTH`` levels down.
    """
    budget = [_MAX_ITEMS]
    return _flat_html(value, budget, (), 0)


def _flat_html(value: object, budget: list[int], inside: tuple[int, ...], depth: int) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return _bool_html(value)
    if not _is_sequence(value):
        return _esc(value)
    if id(value) in inside:
        return _SELF
    if depth >= _MAX_DEPTH:
        return _CUT
    parts = []
    for item in value:
        if budget[0] <= 0:
            parts.append(_CUT)
            break
        budget[0] -= 1
        parts.append(_flat_html(item, budget, (*inside, id(value)), depth + 1))
    return ", ".join(parts)


def _info_list(info: Mapping[object, object], css_class: str) -> str:
    if not info:
        return ""
    parts = [f'<dl class="{css_class}">']
    for label, value in info.items():
        parts.append(f"<div><dt>{_esc(label)}</dt><dd>{_value_html(value)}</dd></div>")
    parts.append("</dl>")
    return "".join(parts)


def _as_info(base_info: object) -> dict[Any, Any]:
    if base_info is None:
        return {}
    if not isinstance(base_info, Mapping):
        raise TypeError(f"base info must be a mapping, not {type(base_info).__name__}")
    return dict(base_info)


def _cells(row: object) -> list[Any]:
    """A row as a list of cells: None is no cells, a str or a scalar one cell."""
    if row is None:
        return []
    if isinstance(row, (str, bytes)) or not isinstance(row, Iterable):
        return [row]
    return list(row)


def _driver_views() -> Any:
    """The module of what GDAL adds to the driver views, when it is loaded; else None.

    Looked up, not imported: the builders sit below everything that knows
    GDAL.  The driver extension loads it (through ``base``) before it makes
    a builder, so the views it draws always have it; a builder made by
    anyone else before that gets nothing added.
    """
    return sys.modules.get(f"{__package__}.driver_html")


def _driver_problems(info: Mapping[Any, Any], title: Any, catalogue: Any) -> Mapping[str, str]:
    views = _driver_views()
    if views is None:
        return {}
    found: Mapping[str, str] = views.option_problems(info, title, catalogue)
    return found


def _bounded(values: Iterable[Any]) -> Iterator[Any]:
    """At most ``_MAX_ITEMS`` of ``values``: an endless iterable must not hang a view."""
    return itertools.islice(values, _MAX_ITEMS)


class KELVOHTMLDetails:
    """Summary rows plus one collapsible section per option catalogue.

    ``set_base_info`` replaces the summary; ``add_details`` appends sections,
    in call order, so the same title given twice gives two sections.

    ``problems(summary, title, catalogue)`` says, by option name, what is
    wrong with a chosen ("current") value; such a value is marked and the
    reason shown beside it.  A finder that raises marks nothing.  Without
    one, :func:`.driver_html.option_problems` checks the values as GDAL
    would, once that module is loaded (the driver extension loads it).
    """

    # Attributes that have their own column; everything else goes to "Other".
    _OWN_COLUMNS = ("type", "default", "current", "value", "description")

    def __init__(self, *, problems: ProblemFinder | None = None) -> None:
        self._info: dict[Any, Any] = {}
        self._sections: list[tuple[Any, Any]] = []
        self._problems = problems

    def set_base_info(self, base_info: Mapping[Any, Any] | None) -> None:
        self._info = _as_info(base_info)

    def add_details(self, data: Mapping[Any, Any] | None) -> None:
        if data is None:
            return
        if not isinstance(data, Mapping):
            raise TypeError(f"details must be a mapping of section title to options, "
                            f"not {type(data).__name__}")
        for title, catalogue in data.items():
            self._sections.append((title, catalogue))

    def to_html(self) -> str:
        parts = ['<div class="kelvo-repr kelvo-details">', _style(),
                 _info_list(self._info, "kelvo-info")]
        for title, catalogue in self._sections:
            parts.append(self._section_html(title, catalogue,
                                            self._problems_of(title, catalogue)))
        parts.append("</div>")
        return "".join(parts)

    def _problems_of(self, title: object, catalogue: object) -> Mapping[str, str]:
        find = self._problems if self._problems is not None else _driver_problems
        try:
            found = find(self._info, title, catalogue)
            return found if isinstance(found, Mapping) else {}
        except Exception:
            # A value whose text cannot even be taken fails only its own check:
            # the view still shows the driver.
            return {}

    @staticmethod
    def _entries(catalogue: object) -> list[tuple[Any, dict[Any, Any]]]:
        """(name, attributes) pairs of a catalogue, whatever shape it came in."""
        if catalogue is None:
            return []
        items: Iterable[tuple[Any, Any]]
        if isinstance(catalogue, Mapping):
            items = catalogue.items()
        elif _is_sequence(catalogue):
            # A bare list of option names: show them, there is nothing else.
            items = ((name, None) for name in catalogue)
        else:
            items = [(catalogue, None)]
        entries = []
        for name, entry in items:
            if isinstance(entry, Mapping):
                attrs = dict(entry)
            elif entry is None:
                attrs = {}
            else:
                # Something that is not an attribute dict still says something
                # about the option; keep it readable instead of dropping it.
                attrs = {"description": entry}
            entries.append((name, attrs))
        return entries

    def _section_html(self, title: object, catalogue: object,
                      problems: Mapping[str, str]) -> str:
        entries = self._entries(catalogue)
        count = len(entries)
        label = "no options" if count == 0 else ("1 option" if count == 1 else f"{count} options")
        if problems:
            label += ", 1 problem" if len(problems) == 1 else f", {len(problems)} problems"
        parts = [f'<details class="kelvo-section"><summary>{_esc(title)}'
                 f'<span class="kelvo-count">{label}</span></summary>']
        if not entries:
            parts.append('<p class="kelvo-note">no options</p></details>')
            return "".join(parts)
        extras = [[(k, v) for k, v in attrs.items() if _text(k) not in self._OWN_COLUMNS]
                  for _, attrs in entries]
        with_other = any(extras)
        parts.append('<div class="kelvo-scroll"><table class="kelvo-opts"><thead><tr>'
                     '<th>Option</th><th>Type</th><th>Default</th><th>Current</th>'
                     '<th>Values</th><th>Description</th>')
        if with_other:
            parts.append("<th>Other</th>")
        parts.append("</tr></thead><tbody>")
        for (name, attrs), extra in zip(entries, extras):
            parts.append(self._option_row(name, attrs, extra if with_other else None,
                                          problems.get(_text(name))))
        parts.append("</tbody></table></div></details>")
        return "".join(parts)

    @staticmethod
    def _option_row(name: object, attrs: Mapping[Any, Any],
                    extra: Sequence[tuple[Any, Any]] | None, problem: str | None) -> str:
        default = attrs.get("default")
        current = attrs.get("current")
        has_current = current is not None
        kind = "" if attrs.get("type") is None else _esc(attrs["type"])
        cells = [f'<td class="kelvo-name">{_esc(name)}</td>',
                 f'<td><span class="kelvo-type">{kind}</span></td>',
                 f'<td class="kelvo-code">{_value_html(default)}</td>']
        if has_current and problem:
            # Marked by the warning sign and the words as well as the colour.
            cells.append(f'<td><span class="kelvo-current kelvo-bad" title="{_esc(problem)}">'
                         f'{_value_html(current)}</span>'
                         f'<span class="kelvo-problem">\u26a0 {_esc(problem)}</span></td>')
        elif has_current:
            cells.append(f'<td><span class="kelvo-current">{_value_html(current)}</span></td>')
        else:
            cells.append("<td></td>")
        values = KELVOHTMLDetails._values_html(attrs.get("value"), default,
                                               current if has_current else None)
        cells.append(f'<td class="kelvo-vals">{values}</td>')
        cells.append(f'<td class="kelvo-desc">{_value_html(attrs.get("description"))}</td>')
        if extra is not None:
            pairs = "".join(f'<span class="kelvo-kv"><span class="kelvo-k">{_esc(k)}</span> '
                            f'{_value_html(v)}</span>' for k, v in extra)
            cells.append(f"<td>{pairs}</td>")
        return "<tr>" + "".join(cells) + "</tr>"

    @staticmethod
    def _values_html(values: object, default: object, current: object) -> str:
        if values is None:
            return ""
        listed: Iterable[Any] = (
            [values] if isinstance(values, str) or not isinstance(values, Iterable) else values)
        chosen: set[str] = set()
        if current is not None:
            if _is_sequence(current):
                chosen = {_text(c) for c in _bounded(current)}
            else:
                chosen = {_text(current)}
        default_text = None if default is None else _text(default)
        chips = []
        for item in _bounded(listed):
            if item is None or (isinstance(item, str) and item == ""):
                chips.append('<span class="kelvo-chip kelvo-blank" title="empty value">'
                             '(empty)</span>')
                continue
            text = _text(item)
            classes = ["kelvo-chip"]
            notes = []
            if text == default_text:
                classes.append("kelvo-default")
                notes.append("default")
            if text in chosen:
                classes.append("kelvo-chosen")
                notes.append("current")
            title = f' title="{", ".join(notes)}"' if notes else ""
            chips.append(f'<span class="{" ".join(classes)}"{title}>{_esc(text)}</span>')
        return "".join(chips)


class RowsLeftOut:
    """A row standing for ``count`` rows left out, e.g. ``RowsLeftOut(34, "bands")``.

    Shown as one cell across the table: the ellipsis and how many it hides.
    """

    def __init__(self, count: object, noun: object = "rows") -> None:
        self.count = count
        self.noun = noun

    def text(self) -> str:
        return f"{_text(self.count)} {_text(self.noun)} not shown"


class KELVOHTMLTable:
    """A rectangular table: ``l_info`` leading info columns, ``l_fields`` fields.

    ``KELVOHTMLTable(l_fields, l_info, field_offset=0, collapsed=False)``

    Every row (body or header) is laid onto ``l_info + l_fields`` columns: its
    first ``l_info`` cells are the info cells; then ``field_offset`` cells are
    skipped and the next ``l_fields`` cells are the fields. The rest is cut,
    missing cells are padded empty. ``field_offset`` thus pages through rows
    wider than the view; 0 shows the first fields.

    ``collapsed`` puts the table in a closed ``<details>`` whose summary shows
    the base info; False shows the table directly.

    A row whose cells are all ``"..."`` (or ``"\u2026"`` or ``Ellipsis``) marks
    rows left out, and renders as one cell spanning the whole width; between
    two rows whose first cells are positions it says how many it hides. The
    header may be set before or after the rows; it is always on top.

    ``unknown_when_false`` maps a field column's heading to a note: a False
    in that column stands for "the source does not say", shown as unknown
    with the note as its tooltip.  Without it, the registry's
    (:func:`.driver_html.unknown_when_false`) apply, as the table is drawn,
    once that module is loaded (the driver extension loads it).
    """

    def __init__(self, l_fields: int, l_info: int, field_offset: int = 0,
                 collapsed: bool = False, *,
                 unknown_when_false: Mapping[str, str] | None = None) -> None:
        self._fields = self._count(l_fields, "l_fields")
        self._info_cols = self._count(l_info, "l_info")
        self._offset = self._count(field_offset, "field_offset")
        self._collapsed = bool(collapsed)
        self._unknown_when_false = unknown_when_false
        self._base: dict[Any, Any] = {}
        self._head: list[Any] | None = None
        self._rows: list[list[Any]] = []

    @staticmethod
    def _count(value: Any, what: str) -> int:
        # operator.index takes numpy integers too, and refuses 2.5 or "3".
        try:
            number = operator.index(value)
        except TypeError:
            raise TypeError(f"{what} must be an integer, not {value!r}") from None
        if number < 0:
            raise ValueError(f"{what} must not be negative, got {number}")
        return number

    @property
    def width(self) -> int:
        return self._info_cols + self._fields

    def set_base_info(self, base_info: Mapping[Any, Any] | None) -> None:
        self._base = _as_info(base_info)

    def add_row(self, row: object) -> None:
        self._rows.append(_cells(row))

    def add_head(self, head: object) -> None:
        self._head = _cells(head)

    @staticmethod
    def _is_ellipsis(cells: Sequence[object]) -> bool:
        return bool(cells) and all(
            c is Ellipsis or (isinstance(c, str) and c.strip() in _ELLIPSIS_TEXTS) for c in cells)

    def _fit(self, cells: Sequence[Any]) -> list[Any]:
        """The row's cells laid onto exactly `width` columns."""
        info = list(cells[:self._info_cols])
        start = self._info_cols + self._offset
        fields = list(cells[start:start + self._fields])
        info += [None] * (self._info_cols - len(info))
        fields += [None] * (self._fields - len(fields))
        return info + fields

    @staticmethod
    def _cell(tag: str, value: object, scope: str = "") -> str:
        numeric = isinstance(value, (int, float)) and not isinstance(value, bool)
        attrs = ' class="kelvo-num"' if numeric else ""
        return f"<{tag}{scope}{attrs}>{_value_html(value)}</{tag}>"

    def _unknown_columns(self) -> dict[int, str]:
        """Field columns in which False stands for "cannot say", with their notes."""
        if self._head is None:
            return {}
        notes = self._unknown_when_false
        if notes is None:
            views = _driver_views()
            notes = {} if views is None else views.unknown_when_false()
        head = self._fit(self._head)
        return {i: notes[head[i]] for i in range(self._info_cols, self.width)
                if isinstance(head[i], str) and head[i] in notes}

    @staticmethod
    def _position(cells: Sequence[object]) -> int | None:
        first = cells[0] if cells else None
        return first if isinstance(first, int) and not isinstance(first, bool) else None

    def _counted_gaps(self) -> Iterator[list[Any]]:
        """The rows, an ellipsis row between two numbered rows saying how many
        it hides: the registry hands over positions, so the gap is theirs."""
        rows = self._rows
        for k, cells in enumerate(rows):
            if 0 < k < len(rows) - 1 and self._is_ellipsis(cells):
                before, after = self._position(rows[k - 1]), self._position(rows[k + 1])
                if before is not None and after is not None and after - before > 1:
                    cells = [RowsLeftOut(after - before - 1)]
            yield cells

    def _row_html(self, cells: Sequence[Any], unknown: Mapping[int, str]) -> str:
        if len(cells) == 1 and isinstance(cells[0], RowsLeftOut):
            text = _esc(cells[0].text())
            return (f'<tr class="kelvo-ell-row"><td class="kelvo-ell" colspan="{self.width}" '
                    f'title="{text}">\u22ee<span class="kelvo-ell-n">{text}</span></td></tr>')
        if self._is_ellipsis(cells):
            return (f'<tr class="kelvo-ell-row"><td class="kelvo-ell" colspan="{self.width}" '
                    f'title="rows left out">\u22ee</td></tr>')
        out = []
        for i, value in enumerate(self._fit(cells)):
            if i < self._info_cols:
                out.append(self._cell("th", value, scope=' scope="row"'))
            elif i in unknown and value is False:
                out.append(f'<td><span class="kelvo-unknown" title="{_esc(unknown[i])}">'
                           f'? unknown</span></td>')
            else:
                out.append(self._cell("td", value))
        return "<tr>" + "".join(out) + "</tr>"

    def to_html(self) -> str:
        parts = ['<div class="kelvo-repr kelvo-table">', _style()]
        body = self.grid_html()
        if self._collapsed:
            # <summary> takes phrasing content only, so the counts go inline.
            summary = " \u00b7 ".join(
                f'{_esc(k)} <span class="kelvo-count">{_value_html(v)}</span>'
                for k, v in self._base.items()) or "Table"
            parts.append(f'<details class="kelvo-section"><summary>{summary}</summary>'
                         f'{body}</details>')
        else:
            parts.append(_info_list(self._base, "kelvo-counts"))
            parts.append(body)
        parts.append("</div>")
        return "".join(parts)

    def grid_html(self) -> str:
        """The table alone, without the style and the base info: for a view
        that places several tables (:class:`KELVOHTMLSections`)."""
        if self.width == 0:
            return '<p class="kelvo-note">no columns</p>'
        parts = ['<div class="kelvo-scroll"><table class="kelvo-grid">']
        if self._head is not None:
            parts.append("<thead><tr>")
            parts.extend(self._cell("th", v, scope=' scope="col"') for v in self._fit(self._head))
            parts.append("</tr></thead>")
        parts.append("<tbody>")
        if not self._rows:
            parts.append(f'<tr><td class="kelvo-note" colspan="{self.width}">no rows</td></tr>')
        unknown = self._unknown_columns()
        parts.extend(self._row_html(cells, unknown) for cells in self._counted_gaps())
        parts.append("</tbody></table></div>")
        return "".join(parts)


class KELVOHTMLSections:
    """Summary rows, an optional state note, then titled tables.

    Each table sits in its own collapsible section, open unless it was
    added with ``collapsed=True``. Rows go through :class:`KELVOHTMLTable`,
    so an all-``"..."`` row marks rows left out and numbers align right;
    ``row_header=True`` makes the first column a muted row header (for an
    index, not for a name worth reading).
    """

    def __init__(self) -> None:
        self._info: dict[Any, Any] = {}
        self._state: str | None = None
        self._sections: list[tuple[object, object, bool, KELVOHTMLTable]] = []

    def set_base_info(self, base_info: Mapping[Any, Any] | None) -> None:
        self._info = _as_info(base_info)

    def set_state(self, text: object) -> None:
        """A word shown above everything, e.g. "closed"; None for none."""
        self._state = None if text is None else _text(text)

    def add_table(self, title: object, head: object, rows: Iterable[object] | None,
                  count: object = None, collapsed: bool = False,
                  row_header: bool = False) -> None:
        """A section titled ``title`` (``count`` beside it) over a table.

        ``head`` names the columns; every row is cut or padded to them.
        """
        heads = _cells(head)
        info = 1 if row_header and heads else 0
        # A dataset's columns are its own: no registry rule applies to them.
        table = KELVOHTMLTable(len(heads) - info, info, unknown_when_false={})
        for row in rows or ():
            table.add_row(row)
        table.add_head(heads)
        self._sections.append((title, count, bool(collapsed), table))

    def to_html(self) -> str:
        parts = ['<div class="kelvo-repr kelvo-sections">', _style()]
        if self._state is not None:
            parts.append(f'<p class="kelvo-state">{_esc(self._state)}</p>')
        parts.append(_info_list(self._info, "kelvo-info"))
        for title, count, collapsed, table in self._sections:
            parts.append(f'<details class="kelvo-section"{"" if collapsed else " open"}>'
                         f'<summary>{_esc(title)}')
            if count is not None:
                parts.append(f'<span class="kelvo-count">{_esc(count)}</span>')
            parts.append(f"</summary>{table.grid_html()}</details>")
        parts.append("</div>")
        return "".join(parts)
