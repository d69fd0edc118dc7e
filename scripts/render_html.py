#!/usr/bin/python3
"""Render the notebook HTML views to PNG with headless Chromium, and check them.

    scripts/render_html.py [-o OUT.png] [--html FILE ... | --sample] [--dark]
                           [--expand] [--size WxH] [--notebook lab|classic] [--check]

Without --html or --sample the content is what the compiled extension shows
for a real driver and for the driver registry, then the views of a few
datasets (a raster, a vector source, arrays, a netCDF file's subdatasets, a
closed one). --sample builds the same kind of content with the Python
builders from GDAL's own metadata, for use before the extension is built.
Next to OUT.png the script writes OUT.html, the page that was rendered.
Without --size the picture is as tall as the page, so every view is in it.
--notebook puts the views into a notebook exported with nbconvert's lab or
classic template, which carries that front end's own CSS (JupyterLab's
rules for output areas among it), instead of the plain page. --check also
loads the page with a layout probe and checks the DOM, the console and the
screenshot, and that every summary label sits on one line; it exits 1 if
anything is wrong.

Chromium is $KELVO_CHROMIUM or `chromium` on PATH (scripts/bootstrap.sh
--browser installs it).
"""

import argparse
import collections
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import warnings
import zlib
from html.parser import HTMLParser
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

DEFAULT_SIZE = (1200, 900)

# Roughly JupyterLab's own light and dark output colours, so the block is
# seen against what it will sit on in a notebook.
_THEMES = {
    False: ("light", "#ffffff", "rgba(0,0,0,.87)", "true"),
    True: ("dark", "#111111", "rgba(255,255,255,.87)", "false"),
}

# Runs only in the --check page, never in a screenshot: it records uncaught
# errors, opens every section so that hidden content gets laid out too, and
# writes what it measured into the DOM for --dump-dom to return.
_PROBE_HEAD = ("<script>window.__kelvoErrors=[];window.addEventListener('error',"
               "function(e){window.__kelvoErrors.push(String(e.message));});</script>")
_PROBE_TAIL = r"""<script>(function(){
var out={errors:window.__kelvoErrors,blocks:[],tables:[],details:0,summaries:0,summaryDisplays:[],
 scripts:0,viewport:document.documentElement.clientWidth,
 pageHeight:Math.ceil(document.documentElement.scrollHeight)};
document.querySelectorAll('.kelvo-repr details').forEach(function(d){d.open=true;});
document.querySelectorAll('.kelvo-repr').forEach(function(b){
 var r=b.getBoundingClientRect();
 out.blocks.push({left:r.left,right:r.right,height:r.height,
  styled:getComputedStyle(b).getPropertyValue('--kelvo-line').trim()!==''});
 out.details+=b.querySelectorAll('details').length;
 b.querySelectorAll('details > summary').forEach(function(sm){
  out.summaryDisplays.push(getComputedStyle(sm).display);});
 out.summaries+=b.querySelectorAll('details > summary').length;
 out.scripts+=b.querySelectorAll('script').length;
 b.querySelectorAll('table').forEach(function(t){
  var widths=[];
  for(var i=0;i<t.rows.length;i++){var w=0,c=t.rows[i].cells;
   for(var j=0;j<c.length;j++){w+=c[j].colSpan;} widths.push(w);}
  var r=t.getBoundingClientRect();
  out.tables.push({cls:t.className,rows:t.rows.length,widths:widths,
   head:t.tHead?t.tHead.rows.length:0,firstHead:t.rows.length&&t.rows[0].parentNode.tagName,
   width:r.width,height:r.height});
 });
});
out.labels=[];
document.querySelectorAll('.kelvo-repr dt').forEach(function(dt){
 var range=document.createRange();range.selectNodeContents(dt);
 var lines={};Array.prototype.forEach.call(range.getClientRects(),function(r){
  if(r.width>0){lines[Math.round(r.top)]=1;}});
 out.labels.push({text:dt.textContent,lines:Object.keys(lines).length,
  height:dt.getBoundingClientRect().height,
  lineHeight:parseFloat(getComputedStyle(dt).lineHeight)});
});
var pre=document.createElement('pre');pre.id='kelvo-probe';
pre.textContent=JSON.stringify(out);document.body.appendChild(pre);
})();</script>"""

_CONSOLE_LINE = re.compile(r':CONSOLE[:(][^\]]*\]\s*"(.*)", source: (\S*)')


class RenderError(RuntimeError):
    pass


def find_chromium():
    path = os.environ.get("KELVO_CHROMIUM") or shutil.which("chromium")
    if not path:
        raise RenderError("chromium not found: set KELVO_CHROMIUM or run "
                          "scripts/bootstrap.sh --browser")
    return path


def _flags(user_data_dir):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--hide-scrollbars", "--user-data-dir=%s" % user_data_dir]
    # Chromium refuses to start its sandbox as root; elsewhere keep it.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


def _blocks(html_text):
    return [html_text] if isinstance(html_text, str) else list(html_text)


NOTEBOOK_TEMPLATES = ("lab", "classic")


def notebook_page(html_text, template="lab", dark=False, probe=False):
    """The view blocks as the outputs of a notebook exported by nbconvert's ``template``.

    The lab template inlines JupyterLab's own stylesheets, so the views meet
    the rules JupyterLab applies to every output (bare dl/dt/dd, tables).
    """
    try:
        import nbformat
        from nbconvert import HTMLExporter
    except ImportError as exc:
        raise RenderError("--notebook needs nbconvert and nbformat (Debian: python3-nbconvert, "
                          "python3-nbformat; scripts/bootstrap.sh --notebook)") from exc
    if template not in NOTEBOOK_TEMPLATES:
        raise RenderError("unknown notebook template %r: use lab or classic" % template)
    nb = nbformat.v4.new_notebook()
    for i, block in enumerate(_blocks(html_text)):
        cell = nbformat.v4.new_code_cell("view_%d" % i, execution_count=i + 1)
        cell.outputs = [nbformat.v4.new_output(
            "execute_result", data={"text/html": block, "text/plain": "view %d" % i},
            execution_count=i + 1)]
        nb.cells.append(cell)
    exporter = HTMLExporter(template_name=template, theme="dark" if dark else "light")
    with warnings.catch_warnings():
        # Debian's nbconvert calls an nbformat validator argument that the
        # packaged nbformat deprecates; nothing the page depends on.
        warnings.simplefilter("ignore", DeprecationWarning)
        text, _ = exporter.from_notebook_node(nb)
    if template == "classic":
        # Debian ships the classic template with an empty stylesheet; the
        # classic notebook's own (Bootstrap 3 and the notebook's rules for
        # rendered HTML) comes with the notebook package.
        text = text.replace("<head>", "<head><style>%s</style>" % classic_notebook_css(), 1)
    return _with_probe(text) if probe else text


def classic_notebook_css():
    """The classic notebook's stylesheet, from the installed notebook package."""
    import importlib.util
    spec = importlib.util.find_spec("notebook")
    css = (Path(spec.origin).parent / "static" / "style" / "style.min.css"
           if spec and spec.origin else None)
    if css is None or not css.is_file():
        raise RenderError("--notebook classic needs the classic notebook's stylesheet "
                          "(Debian: python3-notebook; scripts/bootstrap.sh --notebook)")
    return css.read_text(encoding="utf-8")


def _with_probe(text):
    text = text.replace("<head>", "<head>" + _PROBE_HEAD, 1)
    at = text.rindex("</body>")
    return text[:at] + _PROBE_TAIL + text[at:]


def page(html_text, dark=False, probe=False, notebook=None):
    """A full page holding one view block, or a list of them, styled like a notebook.

    ``notebook`` "lab" or "classic" lays them out in an nbconvert export instead.
    """
    if notebook:
        return notebook_page(html_text, notebook, dark=dark, probe=probe)
    scheme, background, color, jp_light = _THEMES[bool(dark)]
    cells = "".join('<div class="kelvo-cell">%s</div>' % b for b in _blocks(html_text))
    return ("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"color-scheme\" content=\"%s\"><title>kelvo view</title>"
            "<style>html{color-scheme:%s}body{margin:0;padding:14px 18px;background:%s;"
            "color:%s;font-family:system-ui,-apple-system,'Segoe UI',Roboto,'DejaVu Sans',"
            "sans-serif;font-size:14px}.kelvo-cell{margin:0 0 18px}</style>%s</head>"
            "<body data-jp-theme-light=\"%s\">%s%s</body></html>"
            % (scheme, scheme, background, color, _PROBE_HEAD if probe else "", jp_light,
               cells, _PROBE_TAIL if probe else ""))


def expand(html_text):
    """Open every collapsible section, to see the sections in a screenshot."""
    # Escaped text cannot hold a literal "<details", so only real tags match.
    return re.sub(r"<details(?=[\s>])", "<details open", html_text)


def _run(args, timeout):
    try:
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, check=False)
    except subprocess.TimeoutExpired as exc:
        raise RenderError("chromium timed out after %ss" % timeout) from exc


def _with_page(page_text, action, page_path=None):
    with tempfile.TemporaryDirectory(prefix="kelvo-render-") as tmp:
        path = Path(page_path) if page_path else Path(tmp, "page.html")
        path.write_text(page_text, encoding="utf-8")
        profile = Path(tmp, "profile")
        profile.mkdir()
        return action(path.resolve().as_uri(), _flags(profile))


def render(html_text, out_png, dark=False, size=DEFAULT_SIZE, expand_all=False, timeout=120,
           notebook=None):
    """Screenshot of `html_text` (a block or a list of blocks); writes OUT.png and OUT.html."""
    out_png = Path(out_png)
    out_png.parent.mkdir(parents=True, exist_ok=True)
    if out_png.exists():
        out_png.unlink()
    text = [expand(b) for b in _blocks(html_text)] if expand_all else html_text
    chromium = find_chromium()

    def shoot(url, flags):
        return _run([chromium] + flags + ["--screenshot=%s" % out_png.resolve(),
                                          "--window-size=%d,%d" % tuple(size), url], timeout)

    proc = _with_page(page(text, dark=dark, notebook=notebook), shoot,
                      page_path=out_png.with_suffix(".html"))
    if proc.returncode != 0 or not out_png.exists():
        raise RenderError("chromium failed (exit %s): %s"
                          % (proc.returncode, proc.stderr.decode(errors="replace")[-2000:]))
    return out_png


def dump_dom(html_text, dark=False, size=DEFAULT_SIZE, timeout=120, notebook=None):
    """(DOM after load, with the probe's findings; console messages of the page)."""
    chromium = find_chromium()

    def dump(url, flags):
        proc = _run([chromium] + flags + ["--enable-logging=stderr", "--v=0", "--dump-dom",
                                          "--window-size=%d,%d" % tuple(size), url], timeout)
        return url, proc

    url, proc = _with_page(page(html_text, dark=dark, probe=True, notebook=notebook), dump)
    if proc.returncode != 0:
        raise RenderError("chromium --dump-dom failed (exit %s): %s"
                          % (proc.returncode, proc.stderr.decode(errors="replace")[-2000:]))
    console = [m.group(1) for m in _CONSOLE_LINE.finditer(proc.stderr.decode(errors="replace"))
               if m.group(2).startswith(url)]
    return proc.stdout.decode("utf-8", errors="replace"), console


class _DomCount(HTMLParser):
    """Counts tags inside the view blocks of a dumped DOM."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.counts = collections.Counter()
        self.probe = None
        self._in_probe = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        inside = any(self.stack)
        starts = "kelvo-repr" in (attrs.get("class") or "").split()
        if inside or starts:
            self.counts[tag] += 1
        if tag == "pre" and attrs.get("id") == "kelvo-probe":
            self._in_probe = True
            self.probe = ""
        if tag not in ("br", "img", "meta", "link", "input", "hr", "col", "wbr"):
            self.stack.append(inside or starts)

    def handle_endtag(self, tag):
        if tag == "pre":
            self._in_probe = False
        if self.stack and tag not in ("br", "img", "meta", "link", "input", "hr", "col", "wbr"):
            self.stack.pop()

    def handle_data(self, data):
        if self._in_probe:
            self.probe += data


def check_layout(html_text, dark=False, size=DEFAULT_SIZE, notebook=None):
    """Load the page with the probe; returns (problems, facts). No problems: all good."""
    dom, console = dump_dom(html_text, dark=dark, size=size, notebook=notebook)
    parser = _DomCount()
    parser.feed(dom)
    problems = ["console: %s" % msg for msg in console]
    if parser.probe is None:
        return problems + ["the layout probe did not run"], {"dom": dom}
    facts = json.loads(parser.probe)
    facts["tags"] = dict(parser.counts)
    problems += ["script error: %s" % e for e in facts["errors"]]
    if not facts["blocks"]:
        problems.append("no view block in the page")
    if parser.counts.get("script") or facts["scripts"]:
        problems.append("a view block holds a <script>")
    for i, block in enumerate(facts["blocks"]):
        if not block["styled"]:
            problems.append("block %d: its stylesheet did not apply" % i)
        if block["right"] > facts["viewport"] + 0.5 or block["left"] < -0.5:
            problems.append("block %d overflows the page (%.0f..%.0f of %d px)"
                            % (i, block["left"], block["right"], facts["viewport"]))
    for i, table in enumerate(facts["tables"]):
        if len(set(table["widths"])) > 1:
            problems.append("table %d (%s) is ragged: row widths %s"
                            % (i, table["cls"], sorted(set(table["widths"]))))
        if table["rows"] and table["height"] <= 0:
            problems.append("table %d (%s) has no height" % (i, table["cls"]))
    if facts["details"] != facts["summaries"]:
        problems.append("%d sections but %d summaries" % (facts["details"], facts["summaries"]))
    shown = set(facts["summaryDisplays"]) - {"list-item"}
    if shown:
        # A summary displayed as a block (Bootstrap's rule) loses its marker.
        problems.append("section summaries displayed as %s, without their marker"
                        % ", ".join(sorted(shown)))
    for label in facts["labels"]:
        if label["lines"] != 1 or label["height"] > 1.5 * label["lineHeight"]:
            problems.append("label %r takes %d lines (%.0f px for a %.0f px line)"
                            % (label["text"], label["lines"], label["height"],
                               label["lineHeight"]))
    return problems, facts


def page_height(html_text, dark=False, width=DEFAULT_SIZE[0], notebook=None):
    """How tall the page is laid out at ``width``: a screenshot that tall shows it all."""
    dom, _ = dump_dom(html_text, dark=dark, size=(width, DEFAULT_SIZE[1]), notebook=notebook)
    parser = _DomCount()
    parser.feed(dom)
    if parser.probe is None:
        raise RenderError("the layout probe did not run")
    return json.loads(parser.probe)["pageHeight"]


def read_png(path):
    """(width, height, channels, rows) of an 8-bit PNG, rows unfiltered, stdlib only."""
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, [], None
    while pos < len(data):
        if pos + 8 > len(data):
            raise ValueError("truncated chunk header")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc_bytes = data[pos + 8 + length:pos + 12 + length]
        if len(body) != length or len(crc_bytes) != 4:
            raise ValueError("truncated %r chunk" % kind)
        if zlib.crc32(kind + body) != struct.unpack(">I", crc_bytes)[0]:
            raise ValueError("bad CRC in %r chunk" % kind)
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        raise ValueError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError("only 8-bit non-interlaced grey/RGB(A) PNGs are read")
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise ValueError("image data has %d bytes, expected %d"
                         % (len(raw), height * (stride + 1)))
    rows, prev = [], bytes(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prev))
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = prev[i]
                c = prev[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        elif kind != 0:
            raise ValueError("bad filter type %d in row %d" % (kind, y))
        prev = bytes(line)
        rows.append(prev)
    return width, height, channels, rows


def png_stats(path):
    """Size, number of colours and share of non-background pixels of a PNG."""
    width, height, channels, rows = read_png(path)
    counts = collections.Counter()
    for row in rows:
        counts.update(row[i:i + channels] for i in range(0, len(row), channels))
    background, count = counts.most_common(1)[0]
    return {"width": width, "height": height, "colours": len(counts),
            "background": tuple(background), "ink": 1.0 - count / float(width * height)}


def check_png(path, size=DEFAULT_SIZE, min_ink=0.002):
    """Problems with a screenshot: wrong size, unreadable, or (nearly) blank."""
    try:
        stats = png_stats(path)
    except (OSError, ValueError, zlib.error) as exc:
        return ["unreadable PNG: %s" % exc], {}
    problems = []
    if (stats["width"], stats["height"]) != tuple(size):
        problems.append("PNG is %dx%d, expected %dx%d"
                        % (stats["width"], stats["height"], size[0], size[1]))
    if stats["colours"] < 2:
        problems.append("PNG is one uniform colour")
    elif stats["ink"] < min_ink:
        problems.append("PNG is nearly blank (%.3f%% ink)" % (100 * stats["ink"]))
    return problems, stats


# --- content -----------------------------------------------------------------

def gdal_catalogue(driver, key):
    """An option catalogue from a GDAL driver's XML option list."""
    import xml.etree.ElementTree as ET
    text = driver.GetMetadataItem(key)
    if not text:
        return {}
    catalogue = {}
    for option in ET.fromstring(text).iter("Option"):
        attrs = dict(option.attrib)
        name = attrs.pop("name", "")
        values = [v.text for v in option.findall("Value")]
        if values:
            attrs["value"] = values
        catalogue[name] = attrs
    return catalogue


def _category(driver):
    kinds = [k for k, cap in (("Raster", "DCAP_RASTER"), ("Vector", "DCAP_VECTOR"),
                              ("Multidim", "DCAP_MULTIDIM_RASTER"))
             if driver.GetMetadataItem(cap) == "YES"]
    return "/".join(kinds) or "Other"


def _creatable(driver):
    return any(driver.GetMetadataItem(k) == "YES" for k in ("DCAP_CREATE", "DCAP_CREATECOPY"))


def sample_driver_html(name="GTiff", current=None):
    """What a driver's view holds, built directly from GDAL's metadata."""
    sys.path.insert(0, str(ROOT))
    from kelvo._algos.geo.gdata import KELVOHTMLDetails
    from osgeo import gdal
    driver = gdal.GetDriverByName(name)
    if driver is None:
        raise RenderError("GDAL has no driver %r" % name)
    sections = {"Creation Options": gdal_catalogue(driver, "DMD_CREATIONOPTIONLIST"),
                "Open Options": gdal_catalogue(driver, "DMD_OPENOPTIONLIST")}
    for section, values in (current or {}).items():
        for option, value in values.items():
            if option in sections.get(section, {}):
                sections[section][option]["current"] = value
    view = KELVOHTMLDetails()
    view.set_base_info({"Name": driver.ShortName, "Category": _category(driver),
                        "Creatable": _creatable(driver),
                        "Extension": driver.GetMetadataItem("DMD_EXTENSION") or ""})
    view.add_details(sections)
    return view.to_html()


def sample_registry_html(head=5, tail=5):
    """What the registry's view holds: the first and last drivers, counts above."""
    sys.path.insert(0, str(ROOT))
    from kelvo._algos.geo.gdata import KELVOHTMLTable
    from osgeo import gdal
    fields = ["Name", "Long name", "Category", "Creatable", "Extensions"]
    drivers = [gdal.GetDriver(i) for i in range(gdal.GetDriverCount())]
    view = KELVOHTMLTable(len(fields), 1, 0, False)
    view.set_base_info({
        "Rasters": sum(d.GetMetadataItem("DCAP_RASTER") == "YES" for d in drivers),
        "Vectors": sum(d.GetMetadataItem("DCAP_VECTOR") == "YES" for d in drivers),
        "Total": len(drivers)})
    shown = list(range(len(drivers)))
    if len(drivers) > head + tail:
        shown = list(range(head)) + [None] + list(range(len(drivers) - tail, len(drivers)))
    for i in shown:
        if i is None:
            view.add_row(["..."] * (1 + len(fields)))
            continue
        d = drivers[i]
        view.add_row([i, d.ShortName, d.LongName, _category(d), _creatable(d),
                      d.GetMetadataItem("DMD_EXTENSIONS") or ""])
    view.add_head([""] + fields)
    return view.to_html()


def dataset_html():
    """The dataset views: a raster, a vector source, arrays, a netCDF file's subdatasets, a closed one.

    The datasets are made for the occasion (in memory, the netCDF file in a
    temporary folder) and gone afterwards.
    """
    sys.path.insert(0, str(ROOT))
    from kelvo._algos.geo.geodatabase import GeoDatabase, open_dataset
    from osgeo import gdal, ogr, osr
    folder = "/vsimem/kelvo-render"
    utm, wgs84 = osr.SpatialReference(), osr.SpatialReference()
    utm.ImportFromEPSG(32633)
    wgs84.ImportFromEPSG(4326)

    raster = gdal.GetDriverByName("GTiff").Create(
        folder + "/elevation.tif", 400, 300, 3, gdal.GDT_Int16,
        ["TILED=YES", "COMPRESS=DEFLATE", "INTERLEAVE=BAND"])
    raster.SetSpatialRef(utm)
    raster.SetGeoTransform((500000.0, 10.0, 0.0, 4650000.0, 0.0, -10.0))
    for i, (text, unit, colour) in enumerate([("elevation", "m", gdal.GCI_GrayIndex),
                                              ("slope", "degree", gdal.GCI_Undefined),
                                              ("aspect", "degree", gdal.GCI_Undefined)], 1):
        band = raster.GetRasterBand(i)
        band.SetDescription(text)
        band.SetUnitType(unit)
        band.SetColorInterpretation(colour)
    raster.GetRasterBand(1).SetNoDataValue(-9999)

    vector = gdal.GetDriverByName("GPKG").Create(folder + "/places.gpkg", 0, 0, 0,
                                                 gdal.GDT_Unknown)
    cities = vector.CreateLayer("cities", wgs84, ogr.wkbPoint)
    cities.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    cities.CreateField(ogr.FieldDefn("population", ogr.OFTInteger64))
    for x, y in ((13.4, 52.5), (2.35, 48.86), (12.5, 41.9)):
        feature = ogr.Feature(cities.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (%s %s)" % (x, y)))
        cities.CreateFeature(feature)
    vector.CreateLayer("roads", wgs84, ogr.wkbLineString)

    arrays = gdal.GetDriverByName("MEM").CreateMultiDimensional("climate")
    root = arrays.GetRootGroup()
    dims = [root.CreateDimension(n, None, None, size)
            for n, size in (("time", 12), ("lat", 180), ("lon", 360))]
    temperature = root.CreateMDArray("temperature", dims,
                                     gdal.ExtendedDataType.Create(gdal.GDT_Float32))
    temperature.SetNoDataValueDouble(-999.0)
    temperature.SetUnit("K")
    temperature.CreateAttribute("long_name", [], gdal.ExtendedDataType.CreateString()).Write(
        "air temperature")
    root.CreateMDArray("time", dims[:1], gdal.ExtendedDataType.Create(gdal.GDT_Float64))

    closed = GeoDatabase(gdal.GetDriverByName("GTiff").Create(folder + "/old.tif", 2, 2, 1))
    closed.close()
    views = [GeoDatabase(ds) for ds in (raster, vector, arrays)]
    del raster, vector, cities, arrays, root, dims, temperature, band
    with tempfile.TemporaryDirectory(prefix="kelvo-render-") as tmp:
        try:
            if gdal.GetDriverByName("netCDF") is not None:
                path = os.path.join(tmp, "climate.nc")
                nc = gdal.GetDriverByName("netCDF").CreateMultiDimensional(path)
                group = nc.GetRootGroup()
                grid = [group.CreateDimension(n, None, None, size)
                        for n, size in (("y", 90), ("x", 180))]
                for name in ("temperature", "precipitation"):
                    group.CreateMDArray(name, grid,
                                        gdal.ExtendedDataType.Create(gdal.GDT_Float32))
                del group, grid, nc
                views.append(open_dataset(path))
            return [v._repr_html_() for v in views] + [closed._repr_html_()]
        finally:
            for v in views:
                v.close()
            gdal.RmdirRecursive(folder)


def sample_html():
    return [sample_driver_html(current={"Creation Options": {"COMPRESS": "LZW", "TILED": True}}),
            sample_registry_html()] + dataset_html()


def module_html():
    """A real driver's view, the registry's and the dataset views, from the compiled extension."""
    sys.path.insert(0, str(ROOT))
    try:
        from kelvo._algos.geo.driver import DriveStatistics, Driver
    except ImportError as exc:
        raise RenderError("the extension kelvo._algos.geo.driver is not built (%s); "
                          "use --sample or --html FILE" % exc) from exc
    return [Driver("GTiff")._repr_html_(), DriveStatistics()._repr_html_()] + dataset_html()


def _size(text):
    m = re.fullmatch(r"(\d+)[x,](\d+)", text)
    if not m:
        raise argparse.ArgumentTypeError("size is WIDTHxHEIGHT, e.g. 1200x900")
    return int(m.group(1)), int(m.group(2))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    src = ap.add_mutually_exclusive_group()
    src.add_argument("--html", metavar="FILE", nargs="+", type=Path,
                     help="HTML fragments (as _repr_html_ returns them) to render")
    src.add_argument("--sample", action="store_true",
                     help="build the content with the Python builders from GDAL's metadata")
    ap.add_argument("-o", "--out", type=Path,
                    help="PNG to write (default out/render.png, out/render-dark.png with --dark)")
    ap.add_argument("--dark", action="store_true", help="render on a dark notebook theme")
    ap.add_argument("--expand", action="store_true", help="open all collapsible sections")
    ap.add_argument("--size", type=_size, metavar="WxH",
                    help="window and screenshot size (default %d wide, as tall as the page)"
                    % DEFAULT_SIZE[0])
    ap.add_argument("--notebook", choices=NOTEBOOK_TEMPLATES,
                    help="lay the views out in a notebook exported with this nbconvert template")
    ap.add_argument("--check", action="store_true",
                    help="also check DOM, console and screenshot; exit 1 on a problem")
    args = ap.parse_args(argv)
    out = args.out or ROOT / "out" / ("render-dark.png" if args.dark else "render.png")
    try:
        if args.html:
            content = [p.read_text(encoding="utf-8") for p in args.html]
        elif args.sample:
            content = sample_html()
        else:
            content = module_html()
        size = args.size
        if size is None:
            shown = [expand(b) for b in _blocks(content)] if args.expand else content
            size = (DEFAULT_SIZE[0], page_height(shown, dark=args.dark, notebook=args.notebook))
        render(content, out, dark=args.dark, size=size, expand_all=args.expand,
               notebook=args.notebook)
        print("wrote %s and %s (%dx%d)" % (out, out.with_suffix(".html"), size[0], size[1]))
        if not args.check:
            return 0
        problems, facts = check_layout(content, dark=args.dark, size=size, notebook=args.notebook)
        png_problems, stats = check_png(out, size)
        problems += png_problems
        print("layout: %d blocks, %d tables (%s rows), %d sections; png: %s colours, %.1f%% ink"
              % (len(facts.get("blocks", [])), len(facts.get("tables", [])),
                 "/".join(str(t["rows"]) for t in facts.get("tables", [])),
                 facts.get("details", 0), stats.get("colours", "?"),
                 100 * stats.get("ink", 0.0)))
        for problem in problems:
            print("problem: %s" % problem, file=sys.stderr)
        return 1 if problems else 0
    except RenderError as exc:
        print("render_html: %s" % exc, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
