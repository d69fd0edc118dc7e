"""The shape of kelvo._algos.geo.driver: namespace, classes, members, import.

Expected shapes are written out here rather than read back from the module,
and where CPython itself decides a detail (what a class namespace holds, the
message of a failed from-import) the module is compared with the same thing
done in pure Python.
"""
import builtins
import inspect
import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

MODULE = "kelvo._algos.geo.driver"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BASE_NAMES = ["error", "gdata", "dtypes", "call_gdal_fun", "xet", "env", "mem_temp_path", "_gdal"]
NAMESPACE = BASE_NAMES + [
    "_to_driver_shadow_", "read_xml_to_dict",
    "Driver", "RasterDriver", "VectorDriver", "DriveStatistics",
]
STANDARD_ATTRS = {"__name__", "__doc__", "__package__", "__file__", "__loader__", "__spec__"}

RASTER_INIT_DOC = (
    "\n        Create a raster driver object.\n\n        **Optional\n        ----------\n"
    "        name = str. Default 'GTiff'.\n            A raster driver name.\n        ")
VECTOR_INIT_DOC = (
    "\n        Create a vector driver object.\n\n        **Optional\n        ----------\n"
    "        name = str. Default 'ESRI Shapefile'.\n            A vector driver.\n        ")
OPEN_DOC = (
    "\n        Open a raster file of this driver as a Dataset.\n\n        Parameters\n"
    "        ----------\n        in_src: str\n            name of the file to open\n\n"
    "        **Optional\n        ----------\n        sibling_files: list, default = None.\n"
    "            A list of filenames that are auxiliary to the main filename.\n\n"
    "        Returns\n        -------\n        Dataset\n\n        ")
RASTER_CREATE_DOC = (
    "\n        Create a new Dataset with this driver.\n\n        Parameters\n"
    "        ----------\n        out_dst: str.\n            Path of the dataset to create. None for memory.\n\n"
    "        xsize: int.\n            Width of created raster in pixels. \n\n"
    "        ysize: int.\n            Height of created raster in pixels. \n\n"
    "        bands: int.\n            Number of bands. \n\n"
    "        **Optional\n        ----------\n"
    "        dtype: int. str or RaterDataType, default = 'Float32'.\n"
    "            Raster data type. Set to `dtypes.RaterDataType` for raster datasets.\n\n"
    "        Returns\n        -------\n        Dataset    \n\n        ")
VECTOR_CREATE_DOC = (
    "\n        Create a new GeoDatabase with this driver.\n\n        Parameters\n"
    "        ----------\n        out_dst: str.\n"
    "            Path of the geo database to create. None for memory.\n\n"
    "        Returns\n        -------\n        GeoDatabase    \n\n        ")
# The generic constructor's first line is ours to word; what it documents is fixed.
OWN_DOC = object()

# (member, "method" signature or None for a property, docstring), in class-body order.
MEMBERS = {
    "Driver": [
        ("__init__", "(self, name)", OWN_DOC),
        ("__repr__", "(self)", None),
        ("__str__", "(self)", None),
        ("_get_metadata_item_", "(self, psz)", None),
        ("_repr_html_", "(self)", None),
        ("_set_creation_options_info_", "(self, raster=None)", "creation options. --> list"),
        ("_set_open_options_info_", "(self, raster=None)", "open options. --> list"),
        ("_set_opts_", "(self, opts, **kwargs)", None),
        ("category", None, "Driver category. --> str"),
        ("creatable", None, "Whether the target drive supports creation. --> bool"),
        ("creation_options", None, "Creation options. --> dict"),
        ("creation_options_info", None, "Creation options info. --> list"),
        ("extension", None, "Driver extension. --> str"),
        ("extensions", None, "Driver extensions. --> list"),
        ("is_raster", None, "Is a raster driver. --> bool"),
        ("is_vector", None, "Is a vector driver. --> bool"),
        ("long_name", None, "Driver long name. --> str"),
        ("name", None, "Driver name. --> str"),
        ("open", "(self, in_src, sibling_files=[])", OPEN_DOC),
        ("open_options", None, "Open options. --> dict"),
        ("open_options_info", None, "Open options info. --> list"),
        ("set_creation_options", "(self, **kwargs)",
         "Set create options! For more, see ~.creation_options_info!"),
        ("set_open_options", "(self, **kwargs)",
         "Set open options! For more, see ~.open_options_info!"),
        ("updatable", None, "Whether the target driver can be modified/updated. --> bool"),
        ("virtualio", None, "Whether the raster driver supports virtual dataset. --> bool"),
    ],
    "RasterDriver": [
        ("__init__", "(self, name='GTiff')", RASTER_INIT_DOC),
        ("_create_", "(self, out_dst, bands, ysize, xsize, dtype='Float32')", None),
        ("category", None, "Driver category. --> str"),
        ("compress_modes", None, "The compression methods supported by the raster driver.--> list"),
        ("coordinate_epoch", None, "Whether the raster driver supports georeferencing. --> bool"),
        ("copyable", None, "Whether the target drive supports copy. --> bool"),
        ("create", "(self, out_dst, xsize, ysize, bands, dtype='Float32')", RASTER_CREATE_DOC),
        ("creation_dtypes", None, "Supported data storage types.--> list"),
        ("creation_options_info", None, "creation options. --> list"),
        ("open_options_info", None, "open options. --> list"),
        ("sub_datasets", None, "Whether the raster driver supports sub dataset. --> bool"),
        ("transformable", None, "Whether the raster driver supports transformable. --> bool"),
    ],
    "VectorDriver": [
        ("__init__", "(self, name='ESRI Shapefile')", VECTOR_INIT_DOC),
        ("_create_", "(self, out_dst)", None),
        ("category", None, "Driver category. --> str"),
        ("create", "(self, out_dst)", VECTOR_CREATE_DOC),
        ("creation_ftypes", None, "Supported field storage types.--> list"),
        ("creation_options_info", None, "creation options. --> list"),
        ("dimension", None, "Get the dimension vector driver. --> str"),
        ("multi_layers", None, "Whether the vector driver supports multi layers. --> bool"),
        ("open_options_info", None, "open options. --> list"),
        ("sql_dialects", None, "The vector driver support's sql dialects. --> list"),
        ("transformable", None, "Whether the vector driver supports transformable. --> bool"),
    ],
    "DriveStatistics": [
        ("__init__", "(self)", None),
        ("__getitem__", "(self, indices)", None),
        ("__len__", "(self)", None),
        ("_repr_html_", "(self)", "HTML style for Jupyter NoteBook."),
        ("creatables", None, "List of supported drivers that can be created. --> list"),
        ("rasters", None, "List of supported drivers that can be raster. --> list"),
        ("updatables", None, "List of supported drivers that can be updatables. --> list"),
        ("vectors", None, "List of supported drivers that can be vector. --> list"),
        ("virtualios", None, "List of supported drivers that can be virtualios. --> list"),
    ],
}
CLASSES = {
    # name: (base name or None, docstring)
    "Driver": (None, "A kelvo Driver object."),
    "RasterDriver": ("Driver", "Raster driver object."),
    "VectorDriver": ("Driver", "Vector driver object."),
    "DriveStatistics": (None, "Drive statistics object."),
}
DEFAULTS = {
    ("_to_driver_shadow_",): (True,),
    ("read_xml_to_dict",): None,
    ("Driver", "_set_creation_options_info_"): (None,),
    ("Driver", "_set_open_options_info_"): (None,),
    ("RasterDriver", "__init__"): ("GTiff",),
    ("RasterDriver", "_create_"): ("Float32",),
    ("RasterDriver", "create"): ("Float32",),
    ("VectorDriver", "__init__"): ("ESRI Shapefile",),
}
# Driver.open's default is checked on its own: it must be one shared list.

METHODS = [(cls, name, sig, doc) for cls, rows in MEMBERS.items()
           for name, sig, doc in rows if sig is not None]
PROPERTIES = [(cls, name, doc) for cls, rows in MEMBERS.items()
              for name, sig, doc in rows if sig is None]


def member_id(row):
    return f"{row[0]}.{row[1]}"


# --- namespace ----------------------------------------------------------------

def test_namespace_holds_the_fourteen_names_in_binding_order(drv):
    # Read in a fresh interpreter: other tests rebind globals, which moves
    # them to the end of this process's namespace.
    names = run_python("""
        import kelvo._algos.geo.driver as m
        print(json.dumps(list(vars(m))))
    """)
    assert [n for n in names if not n.startswith("__")] == NAMESPACE
    assert {n for n in names if n.startswith("__")} == STANDARD_ATTRS
    assert drv.__name__ == MODULE
    assert drv.__package__ == "kelvo._algos.geo"
    assert drv.__doc__ is None
    assert drv.__spec__.name == MODULE
    assert os.path.samefile(drv.__file__, drv.__spec__.origin)


def test_base_names_are_the_very_objects_of_base(drv):
    from kelvo._algos.geo import base
    for name in BASE_NAMES:
        assert vars(drv)[name] is getattr(base, name), name


def test_from_import_form_gives_the_same_module(drv):
    from kelvo._algos.geo import driver
    assert driver is drv is sys.modules[MODULE]


# --- classes ------------------------------------------------------------------

@pytest.mark.parametrize("cls_name", list(CLASSES))
def test_class_identity(drv, cls_name):
    base_name, doc = CLASSES[cls_name]
    cls = getattr(drv, cls_name)
    assert type(cls) is type
    expected_bases = (getattr(drv, base_name),) if base_name else (object,)
    assert cls.__bases__ == expected_bases
    assert cls.__mro__ == ((cls, *expected_bases[0].__mro__) if base_name else (cls, object))
    assert (cls.__doc__, cls.__module__, cls.__qualname__, cls.__name__) == (
        doc, MODULE, cls_name, cls_name)
    assert "__slots__" not in vars(cls)
    instance = object.__new__(cls)
    instance.anything = 1          # an ordinary instance dictionary
    assert vars(instance) == {"anything": 1}


@pytest.mark.parametrize("cls_name", list(CLASSES))
def test_class_namespace_order_matches_a_class_statement(drv, cls_name):
    # Build the same namespace in Python and let type() do what a class
    # statement does; the two namespaces must list the same keys in order.
    base_name, doc = CLASSES[cls_name]
    ns = {"__module__": MODULE, "__qualname__": cls_name, "__doc__": doc}
    ns.update((name, property(lambda self: None) if sig is None else (lambda self: None))
              for name, sig, _ in MEMBERS[cls_name])
    bases = (type(base_name, (), {}),) if base_name else ()
    twin = type(cls_name, bases, ns)
    assert list(vars(getattr(drv, cls_name))) == list(vars(twin))


def test_subclasses_inherit_and_override_exactly_their_table(drv):
    for sub in (drv.RasterDriver, drv.VectorDriver):
        own = {name for name, _, _ in MEMBERS[sub.__name__]}
        for name, _, _ in MEMBERS["Driver"]:
            if name not in own:
                assert name not in vars(sub)
                assert getattr(sub, name) is getattr(drv.Driver, name), name
    assert drv.RasterDriver.is_raster is drv.Driver.is_raster
    assert vars(drv.RasterDriver)["category"] is not vars(drv.Driver)["category"]
    assert isinstance(drv.RasterDriver.category, property)
    for raster_only in ("compress_modes", "coordinate_epoch", "copyable",
                        "creation_dtypes", "sub_datasets"):
        assert not hasattr(drv.VectorDriver, raster_only)


# --- members ------------------------------------------------------------------

@pytest.mark.parametrize("row", PROPERTIES, ids=member_id)
def test_property_members(drv, row):
    cls_name, name, doc = row
    cls = getattr(drv, cls_name)
    prop = vars(cls)[name]
    assert type(prop) is property
    assert prop.fset is None and prop.fdel is None
    assert prop.__doc__ == doc
    getter = prop.fget
    assert type(getter) is type(drv.read_xml_to_dict)
    assert (getter.__name__, getter.__qualname__, getter.__module__, getter.__doc__) == (
        name, f"{cls_name}.{name}", MODULE, doc)
    assert str(inspect.signature(getter)) == "(self)"
    assert getter.__defaults__ is None and getter.__kwdefaults__ is None


@pytest.mark.parametrize("row", PROPERTIES, ids=member_id)
def test_assigning_or_deleting_a_property_fails_naming_it(drv, row):
    cls_name, name, _ = row
    obj = object.__new__(getattr(drv, cls_name))
    with pytest.raises(AttributeError) as exc:
        setattr(obj, name, 1)
    assert str(exc.value) == f"property {name!r} of {cls_name!r} object has no setter"
    with pytest.raises(AttributeError) as exc:
        delattr(obj, name)
    assert str(exc.value) == f"property {name!r} of {cls_name!r} object has no deleter"
    assert name not in vars(obj)


def test_assigning_name_on_a_real_driver(drv):
    d = drv.Driver("GTiff")
    with pytest.raises(AttributeError, match=r"^property 'name' of 'Driver' object has no setter$"):
        d.name = "x"
    assert d.name == "GTiff"


def as_compiled(doc):
    """A docstring as a `def` on this interpreter keeps it: from 3.13 on the
    compiler removes the common indentation."""
    ns = {}
    exec(f"def f():\n    {doc!r}\n", ns)
    return ns["f"].__doc__


INDENT = len(as_compiled("\n        x\n        ").split("\n")[1]) - 1


def check_section_docstring(doc, indent=INDENT):
    """The house layout of multi-line docstrings, with the indentation a
    `def` keeps (`indent`)."""
    assert doc.startswith("\n")
    lines = doc.split("\n")[1:]
    assert all(line == "" or line.startswith(" " * indent) for line in lines), lines
    body = [line[indent:] for line in lines]
    assert body[0] and not body[0][0].isspace()
    titles = [i for i, line in enumerate(body) if line.startswith("-")]
    assert titles
    for i in titles:
        assert set(body[i]) == {"-"} and len(body[i]) == len(body[i - 1]), body[i - 1: i + 1]
        assert body[i - 1] in ("Parameters", "**Optional", "Returns")
    return body


def test_generic_constructor_docstring(drv):
    doc = drv.Driver.__init__.__doc__
    body = check_section_docstring(doc)
    assert "Parameters" in body
    i = body.index("name: str.")
    assert body[i + 1] == "    A driver name."


@pytest.mark.parametrize("doc", [RASTER_INIT_DOC, VECTOR_INIT_DOC, OPEN_DOC,
                                 RASTER_CREATE_DOC, VECTOR_CREATE_DOC])
def test_given_docstrings_follow_the_same_layout(doc):
    # Guards the transcriptions above: a typo in them would fail here too.
    check_section_docstring(doc, 8)


@pytest.mark.parametrize("row", METHODS, ids=member_id)
def test_method_members(drv, row):
    cls_name, name, sig, doc = row
    func = vars(getattr(drv, cls_name))[name]
    assert type(func) is type(drv.read_xml_to_dict)
    assert not isinstance(func, (property, staticmethod, classmethod))
    assert (func.__name__, func.__qualname__, func.__module__) == (
        name, f"{cls_name}.{name}", MODULE)
    if doc is not OWN_DOC:
        assert func.__doc__ == as_compiled(doc)
    assert str(inspect.signature(func)) == sig
    assert func.__kwdefaults__ is None
    if (cls_name, name) != ("Driver", "open"):
        assert func.__defaults__ == DEFAULTS.get((cls_name, name))
        if func.__defaults__:  # exact types, not just equal values
            assert [type(v) for v in func.__defaults__] == [type(v) for v in DEFAULTS[(cls_name, name)]]


@pytest.mark.parametrize("name, sig", [("_to_driver_shadow_", "(data, allow_error=True)"),
                                       ("read_xml_to_dict", "(xlm_str)")])
def test_module_functions(drv, name, sig):
    func = getattr(drv, name)
    assert (func.__name__, func.__qualname__, func.__module__, func.__doc__) == (
        name, name, MODULE, None)
    assert str(inspect.signature(func)) == sig
    assert func.__defaults__ == DEFAULTS[(name,)]
    if func.__defaults__:
        assert func.__defaults__[0] is True
    assert func.__kwdefaults__ is None


def test_member_kinds_table_covers_every_class_member(drv):
    for cls_name, rows in MEMBERS.items():
        own = [k for k in vars(getattr(drv, cls_name))
               if k not in ("__module__", "__doc__", "__dict__", "__weakref__")]
        assert own == [name for name, _, _ in rows]


def test_no_parameter_is_positional_or_keyword_only(drv):
    funcs = [drv._to_driver_shadow_, drv.read_xml_to_dict]
    funcs += [vars(getattr(drv, c))[n] for c, n, _, _ in METHODS]
    funcs += [vars(getattr(drv, c))[n].fget for c, n, _ in PROPERTIES]
    kinds = {p.kind for f in funcs for p in inspect.signature(f).parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.VAR_KEYWORD}
    var_kw = [f.__qualname__ for f in funcs
              for p in inspect.signature(f).parameters.values() if p.kind is p.VAR_KEYWORD]
    assert var_kw == ["Driver._set_opts_", "Driver.set_creation_options", "Driver.set_open_options"]
    assert all(p.name == "kwargs" for f in funcs for p in inspect.signature(f).parameters.values()
               if p.kind is p.VAR_KEYWORD)


# --- defaults -----------------------------------------------------------------

def test_constructors_defaults(drv):
    with pytest.raises(TypeError, match=r"^Driver\.__init__\(\) missing 1 required positional argument: 'name'$"):
        drv.Driver()
    assert drv.RasterDriver().name == "GTiff"
    assert drv.VectorDriver().name == "ESRI Shapefile"


@pytest.fixture
def opened(monkeypatch):
    """Replaces geodatabase.open_file with a recorder; returns its call list."""
    import kelvo._algos.geo.geodatabase as geodatabase
    calls = []

    def open_file(*args, **kwargs):
        calls.append((args, kwargs))
        return ("dataset", len(calls))
    monkeypatch.setattr(geodatabase, "open_file", open_file)
    return calls


def test_open_default_is_one_shared_list(drv, opened):
    default = drv.Driver.open.__defaults__[0]
    assert type(drv.Driver.open.__defaults__) is tuple and len(drv.Driver.open.__defaults__) == 1
    assert type(default) is list and default == []
    assert drv.Driver.open.__defaults__[0] is default
    d = drv.Driver("GTiff")
    assert d.open("a.tif") == ("dataset", 1)
    assert drv.RasterDriver("GTiff").open(in_src="b.tif") == ("dataset", 2)
    mine = []
    d.open("c.tif", mine)
    d.open("d.tif", sibling_files=mine)
    (a, ka), (b, kb), (c, kc), (e, ke) = opened
    assert ka == kb == kc == ke == {}
    assert a[4] is default and b[4] is default
    assert c[4] is mine and e[4] is mine
    assert a[0] == "a.tif" and a[2] == ["GTiff"]


def test_open_default_keeps_what_is_done_to_it(drv, monkeypatch):
    import kelvo._algos.geo.geodatabase as geodatabase
    default = drv.Driver.open.__defaults__[0]
    seen = []

    def open_file(in_src, flags, drivers, open_ops, sibling_files):
        seen.append(list(sibling_files))
        sibling_files.append(in_src)
    monkeypatch.setattr(geodatabase, "open_file", open_file)
    try:
        d = drv.Driver("GTiff")
        d.open("x")
        d.open("y")
        assert seen == [[], ["x"]]
        assert drv.Driver.open.__defaults__[0] is default and default == ["x", "y"]
    finally:
        default.clear()


# --- import -------------------------------------------------------------------

def run_python(snippet):
    """Runs PRELUDE and snippet in a fresh interpreter; returns its JSON output."""
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(snippet)], cwd=REPO, capture_output=True,
        text=True, timeout=60, env={**os.environ, "PYTHONPATH": REPO})
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Shared by the subprocess snippets: a fake `.base` and a Python twin of the
# module's relative import, executed as if it were the first line of a
# module in the same package.
PRELUDE = """
import json, sys, types, gc
import kelvo._algos.geo
NAMES = %r
TWIN = "from .base import " + ", ".join(NAMES)
MODULE = "kelvo._algos.geo.driver"

def fake_base(**attrs):
    m = types.ModuleType("kelvo._algos.geo.base")
    for k, v in attrs.items():
        setattr(m, k, v)
    sys.modules["kelvo._algos.geo.base"] = m
    return m

def outcome(fn):
    try:
        fn()
        return None
    except BaseException as e:
        return [type(e).__name__, str(e), getattr(e, "name", None), getattr(e, "path", None)]

def twin():
    exec(TWIN, {"__name__": "kelvo._algos.geo.twin", "__package__": "kelvo._algos.geo"})

def real():
    sys.modules.pop(MODULE, None)
    import kelvo._algos.geo.driver
""" % (BASE_NAMES,)


def test_base_missing_a_name_fails_like_a_python_from_import():
    out = run_python("""
    results = []
    for missing in NAMES:
        for path in ("/somewhere/base.py", None):
            attrs = {n: object() for n in NAMES if n != missing}
            if path:
                attrs["__file__"] = path
            fake_base(**attrs)
            results.append([missing, path, outcome(twin), outcome(real), MODULE in sys.modules])
    print(json.dumps(results))
    """)
    assert len(out) == 16
    for missing, path, twin, real, left_loaded in out:
        assert twin[0] == "ImportError"
        assert twin[1] == (f"cannot import name {missing!r} from 'kelvo._algos.geo.base' "
                           f"({path or 'unknown location'})")
        assert real == twin, missing
        assert real[2] == "kelvo._algos.geo.base" and real[3] == path
        assert not left_loaded


def test_base_names_fetched_in_order_and_other_errors_propagate():
    out = run_python("""
    order = []
    def module_getattr(name, fail=None):
        if name.startswith("__"):
            raise AttributeError(name)
        order.append(name)
        if name == fail:
            raise LookupError("base refused " + name)
        return object()
    res = {}
    for label, fail in (("ok", None), ("env", "env")):
        for which, fn in (("twin", twin), ("real", real)):
            m = fake_base()
            m.__getattr__ = lambda name, fail=fail: module_getattr(name, fail)
            del order[:]
            res[label + which] = [outcome(fn), list(order)]
    print(json.dumps(res))
    """)
    assert out["oktwin"] == out["okreal"] == [None, BASE_NAMES]
    failed = [["LookupError", "base refused env", None, None], BASE_NAMES[:6]]
    assert out["envtwin"] == out["envreal"] == failed


def test_base_failing_to_import_propagates_its_exception():
    out = run_python("""
    import importlib.abc, importlib.util
    class Broken(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        def find_spec(self, name, path=None, target=None):
            if name == "kelvo._algos.geo.base":
                return importlib.util.spec_from_loader(name, self)
        def create_module(self, spec):
            return None
        def exec_module(self, module):
            raise RuntimeError("base is broken")
    sys.meta_path.insert(0, Broken())
    sys.modules.pop("kelvo._algos.geo.base", None)
    first = outcome(real)
    second = outcome(real)
    sys.modules["kelvo._algos.geo.base"] = None
    halted = [outcome(twin), outcome(real)]
    print(json.dumps([first, second, halted, MODULE in sys.modules]))
    """)
    first, second, (halted_twin, halted_real), loaded = out
    assert first == second == ["RuntimeError", "base is broken", None, None]
    assert halted_twin[0] == "ModuleNotFoundError" and halted_real == halted_twin
    assert not loaded


def test_import_touches_nothing_it_imports():
    out = run_python("""
    used = []
    class Recorder:
        def __init__(self, label):
            object.__setattr__(self, "label", label)
        def __getattribute__(self, name):
            if name != "label":
                used.append([object.__getattribute__(self, "label"), name])
            return object.__getattribute__(self, name)
        def _use(name):
            def f(self, *a, **k):
                used.append([object.__getattribute__(self, "label"), name])
                return NotImplemented
            return f
        for _n in ("__call__", "__bool__", "__len__", "__iter__", "__eq__", "__ne__", "__hash__",
                   "__repr__", "__str__", "__index__", "__int__", "__getitem__", "__contains__",
                   "__format__", "__instancecheck__", "__subclasscheck__", "__get__",
                   "__set_name__", "__mro_entries__", "__class_getitem__"):
            locals()[_n] = _use(_n)
        del _n, _use
    fakes = {n: Recorder(n) for n in NAMES}
    fake_base(**fakes)
    real()
    m = sys.modules[MODULE]
    same = [vars(m)[n] is fakes[n] for n in NAMES]
    print(json.dumps([used, same]))
    """)
    used, same = out
    assert used == []
    assert same == [True] * 8


def test_a_second_import_is_an_independent_module():
    out = run_python("""
    import kelvo._algos.geo.driver as m1
    del sys.modules[MODULE]
    import kelvo._algos.geo.driver as m2
    r = {}
    r["distinct"] = [m1 is not m2] + [getattr(m1, c) is not getattr(m2, c) for c in
        ("Driver", "RasterDriver", "VectorDriver", "DriveStatistics", "_to_driver_shadow_",
         "read_xml_to_dict")]
    r["open_defaults"] = m1.Driver.open.__defaults__[0] is not m2.Driver.open.__defaults__[0]
    r["globals"] = [m1.read_xml_to_dict.__globals__ is vars(m1),
                    m2.read_xml_to_dict.__globals__ is vars(m2)]
    r["bases"] = [m2.RasterDriver.__bases__[0] is m2.Driver, not issubclass(m2.RasterDriver, m1.Driver)]
    # Rebinding a global of one copy leaves the other alone.
    vars(m2)["xet"] = None
    r["m1_parses"] = m1.read_xml_to_dict('<L><O name="A"/></L>')
    r["m1_shadow_of_m2"] = m1._to_driver_shadow_(m2.Driver("GTiff")) is None
    # The first copy keeps working after everything else of it is dropped.
    f, cls = m1.read_xml_to_dict, m1.RasterDriver
    del m1
    gc.collect()
    r["survivor"] = [f('<L><O name="B"/></L>'), cls().name, str(cls("MEM"))]
    # A copy that nothing refers to any more is collected, state and all.
    import weakref
    import kelvo._algos.geo as package
    refs = [weakref.ref(o) for o in (m2, m2.Driver, m2.read_xml_to_dict, type(m2.read_xml_to_dict))]
    vars(m2)["xet"] = f.__globals__["xet"]
    d = m2.RasterDriver("GTiff")
    d.creation_options_info, m2.DriveStatistics()._repr_html_()
    del m2, d, sys.modules[MODULE], package.driver
    gc.collect()
    r["collected"] = [ref() is None for ref in refs]
    r["survivor_after"] = f('<L><O name="C"/></L>')
    print(json.dumps(r))
    """)
    assert out["distinct"] == [True] * 7
    assert out["open_defaults"] is True
    assert out["globals"] == [True, True]
    assert out["bases"] == [True, True]
    assert out["m1_parses"] == {"A": {}}
    assert out["m1_shadow_of_m2"] is True
    assert out["survivor"] == [{"B": {}}, "GTiff", "MEM - Raster"]
    assert out["collected"] == [True] * 4
    assert out["survivor_after"] == {"C": {}}


def test_reload_hands_the_module_back_as_it_is():
    # CPython runs an extension module's body once per module object, so
    # importlib.reload returns it untouched, without an error: what was
    # rebound stays rebound. A fresh copy is a new import.
    out = run_python("""
    import importlib
    import kelvo._algos.geo.driver as m
    from kelvo._algos.geo import base
    names = ("Driver", "RasterDriver", "VectorDriver", "DriveStatistics", "read_xml_to_dict",
             "_to_driver_shadow_", "error")
    before = {n: vars(m)[n] for n in names}
    m._gdal = "rebound"
    again = importlib.reload(m)
    r = {"same": [again is m, sys.modules[MODULE] is m],
         "kept": [m._gdal == "rebound"] + [vars(m)[n] is before[n] for n in names]}
    del sys.modules[MODULE]
    fresh = importlib.import_module(MODULE)
    r["fresh"] = [fresh is not m, fresh._gdal is base._gdal, fresh.Driver is not m.Driver,
                  fresh.Driver("GTiff").name]
    print(json.dumps(r))
    """)
    assert out["same"] == [True, True]
    assert out["kept"] == [True] * 8
    assert out["fresh"] == [True, True, True, "GTiff"]
