"""HTML builders for the notebook views of the GDAL driver objects.

The extension module fills these builders from C++ and returns ``to_html()``
from its ``_repr_html_`` methods, so the builders take whatever the caller
hands them (GDAL metadata, user values) and must neither raise on odd data
nor let any of it become markup.

The output is one self-contained block: an inline ``<style>`` scoped under
the ``kelvo-repr`` class, no script, no external resource. Jupyter front ends
differ in theme, so colours are inherited or mixed with ``currentColor`` and
backgrounds are translucent greys; JupyterLab's CSS variables are used where
it defines them, with fallbacks everywhere else.
"""

import operator
from collections.abc import Mapping
from html import escape

from .gdalversion import publishes_update

__all__ = ["KELVOHTMLDetails", "KELVOHTMLSections", "KELVOHTMLTable", "RowsLeftOut"]

_ELLIPSIS_TEXTS = ("...", "\u2026")

# Columns whose False only means "not published" while GDAL publishes no such
# flag at all: before 3.11 no driver says DCAP_UPDATE, so "No" would be a guess.
_UNSAID_FLAGS = {"updatable": publishes_update}
_UNKNOWN_HTML = ('<span class="kelvo-unknown" title="this GDAL does not say '
                 'whether a driver can update">? unknown</span>')

# JupyterLab's rendered-HTML rules style bare table/th/td (right alignment,
# fixed layout, centring, zebra rows), hence the table class in every table
# selector: it outranks `.jp-RenderedHTMLCommon td` and friends.  Its output
# area also floats every dt and dd at 20% and 80% of the width, which breaks
# a label such as "Coordinate system" over two lines: the summary lists undo
# the float and the widths.
_STYLE = """
.kelvo-repr{color:inherit;font-size:13px;line-height:1.4;margin:2px 0;
 --kelvo-line:var(--jp-border-color2,rgba(128,128,128,.35));
 --kelvo-tint:rgba(128,128,128,.10);--kelvo-tint2:rgba(128,128,128,.18);
 --kelvo-mono:var(--jp-code-font-family,ui-monospace,SFMono-Regular,Menlo,Consolas,"DejaVu Sans Mono",monospace);
 --kelvo-accent:#0a66c2;--kelvo-yes:#1a7f37;--kelvo-no:#c62828}
@supports (color:color-mix(in srgb,red 50%,blue)){.kelvo-repr{
 --kelvo-accent:color-mix(in srgb,#1f78d1 70%,currentColor);
 --kelvo-yes:color-mix(in srgb,#22a046 70%,currentColor);
 --kelvo-no:color-mix(in srgb,#e0403a 72%,currentColor)}}
.kelvo-repr *{box-sizing:border-box}
.kelvo-repr .kelvo-info{display:grid;grid-template-columns:max-content auto;
 gap:1px 14px;margin:0 0 6px;padding:0}
.kelvo-repr .kelvo-info>div{display:contents}
.kelvo-repr .kelvo-info dt{margin:0;opacity:.7;font-weight:normal;white-space:nowrap}
.kelvo-repr .kelvo-info dd{margin:0;font-weight:600}
.kelvo-repr .kelvo-info dt,.kelvo-repr .kelvo-info dd,
.kelvo-repr .kelvo-counts dt,.kelvo-repr .kelvo-counts dd{float:none;width:auto;padding:0}
.kelvo-repr .kelvo-counts{display:flex;flex-wrap:wrap;gap:4px 16px;margin:0 0 6px;padding:0}
.kelvo-repr .kelvo-counts dt{display:inline;opacity:.7;margin:0}
.kelvo-repr .kelvo-counts dd{display:inline;margin:0 0 0 5px;font-weight:600;
 font-variant-numeric:tabular-nums}
.kelvo-repr .kelvo-counts div{white-space:nowrap}
.kelvo-repr details.kelvo-section{margin:2px 0}
.kelvo-repr details.kelvo-section>summary{display:list-item;list-style-position:inside;
 cursor:pointer;padding:2px 0;font-weight:600}
.kelvo-repr details.kelvo-section>summary~*{margin-left:5px;padding-left:8px;
 border-left:2px solid var(--kelvo-accent)}
.kelvo-repr summary .kelvo-count{font-weight:normal;opacity:.65;margin-left:8px}
.kelvo-repr .kelvo-note{margin:2px 0 6px;opacity:.65;font-style:italic}
.kelvo-repr .kelvo-scroll{overflow-x:auto;max-width:100%}
.kelvo-repr table.kelvo-opts,.kelvo-repr table.kelvo-grid{border-collapse:collapse;
 border-spacing:0;border:none;table-layout:auto;margin:2px 0 6px;color:inherit;
 font-size:inherit;background:transparent}
.kelvo-repr table.kelvo-opts th,.kelvo-repr table.kelvo-opts td,
.kelvo-repr table.kelvo-grid th,.kelvo-repr table.kelvo-grid td{text-align:left;
 vertical-align:top;padding:3px 8px;border:none;border-bottom:1px solid var(--kelvo-line);
 line-height:1.35;white-space:normal;max-width:none;color:inherit;background:transparent}
.kelvo-repr table.kelvo-opts thead th,.kelvo-repr table.kelvo-grid thead th{
 font-weight:600;border-bottom:2px solid var(--kelvo-line);white-space:nowrap;
 background:var(--kelvo-tint)}
.kelvo-repr table.kelvo-opts tbody tr,.kelvo-repr table.kelvo-grid tbody tr{background:transparent}
.kelvo-repr table.kelvo-opts tbody tr:nth-child(even),
.kelvo-repr table.kelvo-grid tbody tr:nth-child(even){background:rgba(128,128,128,.06)}
.kelvo-repr table.kelvo-opts tbody tr:hover,
.kelvo-repr table.kelvo-grid tbody tr:hover{background:var(--kelvo-tint2)}
.kelvo-repr table.kelvo-grid td.kelvo-num,.kelvo-repr table.kelvo-grid th.kelvo-num{
 text-align:right;font-variant-numeric:tabular-nums}
.kelvo-repr table.kelvo-grid tbody th{font-weight:normal;opacity:.65}
.kelvo-repr table.kelvo-grid td.kelvo-ell{text-align:center;padding:0;line-height:1.1;
 font-weight:bold;opacity:.6;letter-spacing:.2em}
.kelvo-repr table.kelvo-grid td.kelvo-ell .kelvo-ell-n{margin-left:.6em;letter-spacing:normal;
 font-weight:normal;font-style:italic}
.kelvo-repr table.kelvo-opts td.kelvo-name{font-family:var(--kelvo-mono);font-weight:600;
 white-space:nowrap}
.kelvo-repr table.kelvo-opts td.kelvo-desc{min-width:16em;max-width:38em}
.kelvo-repr table.kelvo-opts td.kelvo-vals{max-width:24em}
.kelvo-repr .kelvo-type{font-family:var(--kelvo-mono);font-size:.92em;opacity:.8;white-space:nowrap}
.kelvo-repr .kelvo-code{font-family:var(--kelvo-mono);font-size:.95em}
.kelvo-repr .kelvo-current{font-family:var(--kelvo-mono);font-weight:700;color:var(--kelvo-accent)}
.kelvo-repr .kelvo-current.kelvo-bad{color:var(--kelvo-no);text-decoration:underline wavy;
 text-underline-offset:2px}
.kelvo-repr .kelvo-problem{display:block;margin-top:2px;color:var(--kelvo-no);font-size:.9em;
 min-width:14em;max-width:24em;white-space:normal}
.kelvo-repr .kelvo-chip{display:inline-block;font-family:var(--kelvo-mono);font-size:.9em;
 padding:0 4px;margin:1px 3px 1px 0;border:1px solid var(--kelvo-line);border-radius:3px;
 background:var(--kelvo-tint);white-space:normal;overflow-wrap:break-word}
.kelvo-repr .kelvo-chip.kelvo-default{border-color:currentColor}
.kelvo-repr .kelvo-chip.kelvo-chosen{border-color:var(--kelvo-accent);color:var(--kelvo-accent);
 font-weight:700}
.kelvo-repr .kelvo-chip.kelvo-blank{font-style:italic;opacity:.7}
.kelvo-repr .kelvo-kv{display:block;font-size:.9em;white-space:nowrap}
.kelvo-repr .kelvo-kv .kelvo-k{opacity:.65}
.kelvo-repr .kelvo-yes{color:var(--kelvo-yes);font-weight:600}
.kelvo-repr .kelvo-no{color:var(--kelvo-no);font-weight:600}
.kelvo-repr .kelvo-none{opacity:.45}
.kelvo-repr .kelvo-unknown{opacity:.7;font-style:italic}
.kelvo-repr .kelvo-state{display:inline-block;margin:0 0 6px;padding:0 6px;border-radius:3px;
 border:1px solid var(--kelvo-line);background:var(--kelvo-tint);font-weight:600}
"""


def _text(value):
    """str() that cannot raise: a broken __str__ must not break the whole view."""
    try:
        return str(value)
    except Exception:
        return object.__repr__(value)


def _esc(value):
    return escape(_text(value), quote=True)


def _style():
    return "<style>" + _STYLE + "</style>"


def _bool_html(flag):
    # Symbol plus word: colour alone would be lost on colour-blind readers
    # and in a monochrome print of the notebook.
    if flag:
        return '<span class="kelvo-yes">\u2713 Yes</span>'
    return '<span class="kelvo-no">\u2717 No</span>'


def _is_sequence(value):
    return isinstance(value, (list, tuple, set, frozenset))


def _value_html(value):
    """Markup for one user-facing value of arbitrary Python type."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return _bool_html(value)
    if _is_sequence(value):
        return ", ".join(_value_html(v) for v in value)
    return _esc(value)


def _info_list(info, css_class):
    if not info:
        return ""
    parts = ['<dl class="%s">' % css_class]
    for label, value in info.items():
        parts.append("<div><dt>%s</dt><dd>%s</dd></div>" % (_esc(label), _value_html(value)))
    parts.append("</dl>")
    return "".join(parts)


def _as_info(base_info):
    if base_info is None:
        return {}
    if not isinstance(base_info, Mapping):
        raise TypeError("base info must be a mapping, not %s" % type(base_info).__name__)
    return dict(base_info)


class KELVOHTMLDetails:
    """Summary rows plus one collapsible section per option catalogue.

    ``set_base_info`` replaces the summary; ``add_details`` appends sections,
    in call order, so the same title given twice gives two sections.
    """

    # Attributes that have their own column; everything else goes to "Other".
    _OWN_COLUMNS = ("type", "default", "current", "value", "description")

    def __init__(self):
        self._info = {}
        self._sections = []

    def set_base_info(self, base_info):
        self._info = _as_info(base_info)

    def add_details(self, data):
        if data is None:
            return
        if not isinstance(data, Mapping):
            raise TypeError("details must be a mapping of section title to options, not %s"
                            % type(data).__name__)
        for title, catalogue in data.items():
            self._sections.append((title, catalogue))

    def to_html(self):
        parts = ['<div class="kelvo-repr kelvo-details">', _style(),
                 _info_list(self._info, "kelvo-info")]
        for title, catalogue in self._sections:
            parts.append(self._section_html(title, catalogue,
                                            _option_problems(self._info, title, catalogue)))
        parts.append("</div>")
        return "".join(parts)

    @staticmethod
    def _entries(catalogue):
        """(name, attributes) pairs of a catalogue, whatever shape it came in."""
        if catalogue is None:
            return []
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

    def _section_html(self, title, catalogue, problems=None):
        entries = self._entries(catalogue)
        count = len(entries)
        label = "no options" if count == 0 else ("1 option" if count == 1 else "%d options" % count)
        if problems:
            label += ", 1 problem" if len(problems) == 1 else ", %d problems" % len(problems)
        parts = ['<details class="kelvo-section"><summary>%s<span class="kelvo-count">%s</span>'
                 '</summary>' % (_esc(title), label)]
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
                                          (problems or {}).get(_text(name))))
        parts.append("</tbody></table></div></details>")
        return "".join(parts)

    @staticmethod
    def _option_row(name, attrs, extra, problem=None):
        default = attrs.get("default")
        has_current = attrs.get("current") is not None
        current = attrs.get("current")
        cells = ['<td class="kelvo-name">%s</td>' % _esc(name)]
        cells.append('<td><span class="kelvo-type">%s</span></td>'
                     % ("" if attrs.get("type") is None else _esc(attrs["type"])))
        cells.append('<td class="kelvo-code">%s</td>' % _value_html(default))
        if has_current and problem:
            # Marked by the warning sign and the words as well as the colour.
            cells.append('<td><span class="kelvo-current kelvo-bad" title="%s">%s</span>'
                         '<span class="kelvo-problem">\u26a0 %s</span></td>'
                         % (_esc(problem), _value_html(current), _esc(problem)))
        else:
            cells.append('<td>%s</td>' % ('<span class="kelvo-current">%s</span>'
                                          % _value_html(current) if has_current else ""))
        cells.append('<td class="kelvo-vals">%s</td>'
                     % KELVOHTMLDetails._values_html(attrs.get("value"), default,
                                                     current if has_current else None))
        cells.append('<td class="kelvo-desc">%s</td>' % _value_html(attrs.get("description")))
        if extra is not None:
            cells.append("<td>%s</td>" % "".join(
                '<span class="kelvo-kv"><span class="kelvo-k">%s</span> %s</span>'
                % (_esc(k), _value_html(v)) for k, v in extra))
        return "<tr>" + "".join(cells) + "</tr>"

    @staticmethod
    def _values_html(values, default, current):
        if values is None:
            return ""
        if isinstance(values, str) or not hasattr(values, "__iter__"):
            values = [values]
        chosen = set()
        if current is not None:
            chosen = {_text(c) for c in current} if _is_sequence(current) else {_text(current)}
        chips = []
        for item in values:
            if item is None or item == "":
                chips.append('<span class="kelvo-chip kelvo-blank" title="empty value">'
                             '(empty)</span>')
                continue
            text = _text(item)
            classes = ["kelvo-chip"]
            notes = []
            if default is not None and text == _text(default):
                classes.append("kelvo-default")
                notes.append("default")
            if text in chosen:
                classes.append("kelvo-chosen")
                notes.append("current")
            title = ' title="%s"' % ", ".join(notes) if notes else ""
            chips.append('<span class="%s"%s>%s</span>' % (" ".join(classes), title, _esc(text)))
        return "".join(chips)


def _option_problems(info, title, catalogue):
    """{option: message} for the chosen values GDAL would not take."""
    # Imported here: the checker reads the driver module, which imports this one.
    from .options import view_problems
    try:
        return view_problems(info, title, catalogue)
    except Exception:
        # A value whose text cannot even be taken fails only its own check:
        # the view still shows the driver.
        return {}


class RowsLeftOut:
    """A row standing for ``count`` rows left out, e.g. ``RowsLeftOut(34, "bands")``.

    Shown as one cell across the table: the ellipsis and how many it hides.
    """

    def __init__(self, count, noun="rows"):
        self.count = count
        self.noun = noun

    def text(self):
        return "%s %s not shown" % (_text(self.count), _text(self.noun))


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
    """

    def __init__(self, l_fields, l_info, field_offset=0, collapsed=False):
        self._fields = self._count(l_fields, "l_fields")
        self._info_cols = self._count(l_info, "l_info")
        self._offset = self._count(field_offset, "field_offset")
        self._collapsed = bool(collapsed)
        self._base = {}
        self._head = None
        self._rows = []

    @staticmethod
    def _count(value, what):
        # operator.index takes numpy integers too, and refuses 2.5 or "3".
        try:
            value = operator.index(value)
        except TypeError:
            raise TypeError("%s must be an integer, not %r" % (what, value)) from None
        if value < 0:
            raise ValueError("%s must not be negative, got %d" % (what, value))
        return value

    @property
    def width(self):
        return self._info_cols + self._fields

    def set_base_info(self, base_info):
        self._base = _as_info(base_info)

    def add_row(self, row):
        self._rows.append(self._cells(row))

    def add_head(self, head):
        self._head = self._cells(head)

    @staticmethod
    def _cells(row):
        if row is None:
            return []
        if isinstance(row, (str, bytes)) or not hasattr(row, "__iter__"):
            return [row]
        return list(row)

    @staticmethod
    def _is_ellipsis(cells):
        return bool(cells) and all(
            c is Ellipsis or (isinstance(c, str) and c.strip() in _ELLIPSIS_TEXTS) for c in cells)

    def _fit(self, cells):
        """The row's cells laid onto exactly `width` columns."""
        info = cells[:self._info_cols]
        start = self._info_cols + self._offset
        fields = cells[start:start + self._fields]
        info += [None] * (self._info_cols - len(info))
        fields += [None] * (self._fields - len(fields))
        return info + fields

    @staticmethod
    def _cell(tag, value, scope=""):
        numeric = isinstance(value, (int, float)) and not isinstance(value, bool)
        attrs = ' class="kelvo-num"' if numeric else ""
        return "<%s%s%s>%s</%s>" % (tag, scope, attrs, _value_html(value), tag)

    def _unknown_columns(self):
        """Field columns in which False stands for "GDAL cannot say"."""
        if self._head is None:
            return frozenset()
        head = self._fit(self._head)
        return frozenset(
            i for i in range(self._info_cols, self.width)
            if isinstance(head[i], str) and head[i] in _UNSAID_FLAGS
            and not _UNSAID_FLAGS[head[i]]())

    @staticmethod
    def _position(cells):
        first = cells[0] if cells else None
        return first if isinstance(first, int) and not isinstance(first, bool) else None

    def _counted_gaps(self):
        """The rows, an ellipsis row between two numbered rows saying how many
        it hides: the registry hands over positions, so the gap is theirs."""
        rows = self._rows
        for k, cells in enumerate(rows):
            if 0 < k < len(rows) - 1 and self._is_ellipsis(cells):
                before, after = self._position(rows[k - 1]), self._position(rows[k + 1])
                if before is not None and after is not None and after - before > 1:
                    cells = [RowsLeftOut(after - before - 1)]
            yield cells

    def _row_html(self, cells, unknown=frozenset()):
        if len(cells) == 1 and isinstance(cells[0], RowsLeftOut):
            text = _esc(cells[0].text())
            return ('<tr class="kelvo-ell-row"><td class="kelvo-ell" colspan="%d" title="%s">'
                    '\u22ee<span class="kelvo-ell-n">%s</span></td></tr>'
                    % (self.width, text, text))
        if self._is_ellipsis(cells):
            return ('<tr class="kelvo-ell-row"><td class="kelvo-ell" colspan="%d" '
                    'title="rows left out">\u22ee</td></tr>' % self.width)
        out = []
        for i, value in enumerate(self._fit(cells)):
            if i < self._info_cols:
                out.append(self._cell("th", value, scope=' scope="row"'))
            elif i in unknown and value is False:
                out.append("<td>%s</td>" % _UNKNOWN_HTML)
            else:
                out.append(self._cell("td", value))
        return "<tr>" + "".join(out) + "</tr>"

    def to_html(self):
        parts = ['<div class="kelvo-repr kelvo-table">', _style()]
        body = self._table_html()
        if self._collapsed:
            # <summary> takes phrasing content only, so the counts go inline.
            summary = " \u00b7 ".join(
                '%s <span class="kelvo-count">%s</span>' % (_esc(k), _value_html(v))
                for k, v in self._base.items()) or "Table"
            parts.append('<details class="kelvo-section"><summary>%s</summary>%s</details>'
                         % (summary, body))
        else:
            parts.append(_info_list(self._base, "kelvo-counts"))
            parts.append(body)
        parts.append("</div>")
        return "".join(parts)

    def _table_html(self):
        if self.width == 0:
            return '<p class="kelvo-note">no columns</p>'
        parts = ['<div class="kelvo-scroll"><table class="kelvo-grid">']
        if self._head is not None:
            parts.append("<thead><tr>")
            parts.extend(self._cell("th", v, scope=' scope="col"') for v in self._fit(self._head))
            parts.append("</tr></thead>")
        parts.append("<tbody>")
        if not self._rows:
            parts.append('<tr><td class="kelvo-note" colspan="%d">no rows</td></tr>' % self.width)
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

    def __init__(self):
        self._info = {}
        self._state = None
        self._sections = []

    def set_base_info(self, base_info):
        self._info = _as_info(base_info)

    def set_state(self, text):
        """A word shown above everything, e.g. "closed"; None for none."""
        self._state = None if text is None else _text(text)

    def add_table(self, title, head, rows, count=None, collapsed=False, row_header=False):
        """A section titled ``title`` (``count`` beside it) over a table.

        ``head`` names the columns; every row is cut or padded to them.
        """
        head = KELVOHTMLTable._cells(head)
        info = 1 if row_header and head else 0
        table = KELVOHTMLTable(len(head) - info, info)
        for row in rows or ():
            table.add_row(row)
        table.add_head(head)
        self._sections.append((title, count, bool(collapsed), table))

    def to_html(self):
        parts = ['<div class="kelvo-repr kelvo-sections">', _style()]
        if self._state is not None:
            parts.append('<p class="kelvo-state">%s</p>' % _esc(self._state))
        parts.append(_info_list(self._info, "kelvo-info"))
        for title, count, collapsed, table in self._sections:
            parts.append('<details class="kelvo-section"%s><summary>%s' % (
                "" if collapsed else " open", _esc(title)))
            if count is not None:
                parts.append('<span class="kelvo-count">%s</span>' % _esc(count))
            parts.append("</summary>%s</details>" % table._table_html())
        parts.append("</div>")
        return "".join(parts)
