"""The module's native functions behave like Python functions.

Most checks are differential: a pure-Python twin with the same qualified
name and signature is called the same way as the real member, and both must
fail with the same exception type and text.  CPython's own argument binder
thus decides what is right, message wording, check order and all.
"""
import builtins
import copy
import ctypes
import functools
import inspect
import itertools
import os
import pickle
import pydoc
import subprocess
import sys
import textwrap
import types
import weakref

import pytest
from osgeo import _gdal

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# One row per signature shape in the module.  "Driver.name" is the getter of
# the property, called directly.
SIGNATURES = {
    "_to_driver_shadow_": "(data, allow_error=True)",
    "read_xml_to_dict": "(xlm_str)",
    "Driver.__init__": "(self, name)",
    "Driver._get_metadata_item_": "(self, psz)",
    "Driver._set_opts_": "(self, opts, **kwargs)",
    "Driver._set_creation_options_info_": "(self, raster=None)",
    "Driver.set_creation_options": "(self, **kwargs)",
    "Driver.open": "(self, in_src, sibling_files=[])",
    "RasterDriver.__init__": "(self, name='GTiff')",
    "RasterDriver._create_": "(self, out_dst, bands, ysize, xsize, dtype='Float32')",
    "RasterDriver.create": "(self, out_dst, xsize, ysize, bands, dtype='Float32')",
    "VectorDriver.create": "(self, out_dst)",
    "DriveStatistics.__init__": "(self)",
    "DriveStatistics.__getitem__": "(self, indices)",
    "Driver.name": "(self)",
}


def real_member(drv, qualname):
    if "." not in qualname:
        return getattr(drv, qualname)
    cls, name = qualname.split(".")
    member = vars(getattr(drv, cls))[name]
    return member.fget if isinstance(member, property) else member


def make_twin(qualname, sig=None, body="return 'bound'"):
    sig = sig or SIGNATURES[qualname]
    ns = {}
    exec(f"def f{sig}:\n    {body}", ns)
    f = ns["f"]
    f.__name__ = qualname.rpartition(".")[2]
    f.__qualname__ = qualname
    return f


def outcome(fn, *args, **kwargs):
    try:
        return ("returned", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the exception is the result
        return (type(exc), str(exc))


class Receiver:
    """What a bound call is bound to; the bad calls never reach the body."""


RECEIVER = Receiver()

# (qualname, how, args, kwargs); how: "call" the function, "bound" through an
# instance, "class" to call the class, whose __init__ the row names.
BAD_CALLS = [
    ("_to_driver_shadow_", "call", (), {}),
    ("_to_driver_shadow_", "call", (1, 2, 3), {}),
    ("_to_driver_shadow_", "call", (1,), {"x": 1}),
    ("_to_driver_shadow_", "call", (1,), {"data": 2}),
    ("_to_driver_shadow_", "call", (), {"allow_error": False}),
    ("_to_driver_shadow_", "call", (1, 2, 3), {"x": 1}),         # keywords are checked first
    ("_to_driver_shadow_", "call", (1, 2, 3), {"data": 1}),
    ("_to_driver_shadow_", "call", (1,), {"allow_error": 1, "data": 1}),
    ("read_xml_to_dict", "call", (), {}),
    ("read_xml_to_dict", "call", ("a", "b"), {}),
    ("read_xml_to_dict", "call", (), {"xml_str": "a"}),        # the parameter is spelled xlm_str
    ("read_xml_to_dict", "call", ("a",), {"xlm_str": "a"}),
    ("Driver.__init__", "call", (), {}),
    ("Driver.__init__", "call", (1,), {}),
    ("Driver.__init__", "call", (1, 2, 3), {}),
    ("Driver.__init__", "call", (), {"name": 1}),
    ("Driver.__init__", "call", (1,), {"self": 1}),
    ("Driver.__init__", "class", (), {}),
    ("Driver.__init__", "class", (1, 2), {}),
    ("Driver.__init__", "class", (), {"self": 1, "name": 2}),
    ("Driver.__init__", "class", (), {"nam": "GTiff"}),
    ("Driver._get_metadata_item_", "bound", (), {}),
    ("Driver._get_metadata_item_", "bound", (1, 2), {}),
    ("Driver._get_metadata_item_", "bound", (), {"self": 1, "psz": 2}),
    ("Driver._get_metadata_item_", "call", (), {"psz": "X"}),
    ("Driver._set_opts_", "call", (), {}),
    ("Driver._set_opts_", "bound", (), {}),
    ("Driver._set_opts_", "bound", ({}, 1), {}),
    ("Driver._set_opts_", "bound", ({},), {"opts": 1}),
    ("Driver._set_opts_", "bound", ({},), {"self": 1}),
    ("Driver._set_opts_", "bound", ({}, 1), {"opts": 1}),
    ("Driver._set_creation_options_info_", "bound", (1, 2), {}),
    ("Driver._set_creation_options_info_", "bound", (), {"rasterr": 1}),
    ("Driver.set_creation_options", "call", (), {}),
    ("Driver.set_creation_options", "call", (), {"COMPRESS": "LZW"}),
    ("Driver.set_creation_options", "bound", (1,), {}),
    ("Driver.set_creation_options", "bound", (1, 2), {"A": 1}),
    ("Driver.set_creation_options", "bound", (), {"self": 1}),
    ("Driver.open", "call", (), {}),
    ("Driver.open", "bound", (), {}),
    ("Driver.open", "bound", (1, 2, 3), {}),
    ("Driver.open", "bound", (), {"sibling_files": []}),
    ("Driver.open", "bound", (1,), {"in_src": 1}),
    ("Driver.open", "bound", (1,), {"siblings": []}),
    ("RasterDriver.__init__", "class", (1, 2), {}),
    ("RasterDriver.__init__", "class", (), {"name": "GTiff", "x": 1}),
    ("RasterDriver.__init__", "class", ("GTiff",), {"name": "GTiff"}),
    ("RasterDriver.__init__", "call", (), {}),
    ("RasterDriver._create_", "call", (), {}),
    ("RasterDriver._create_", "bound", (), {}),
    ("RasterDriver._create_", "bound", (None,), {}),
    ("RasterDriver._create_", "bound", (None, 1), {}),
    ("RasterDriver._create_", "bound", (None, 1, 2), {}),
    ("RasterDriver._create_", "bound", (None, 1, 2, 3, "Byte", 5), {}),
    ("RasterDriver._create_", "bound", (), {"bands": 1, "xsize": 3}),
    ("RasterDriver._create_", "bound", (None, 1, 2, 3), {"bands": 1}),
    ("RasterDriver.create", "bound", (None, 1), {"dtype": "Byte"}),
    ("RasterDriver.create", "bound", (None, 1, 2, 3, 4, 5, 6), {}),
    ("VectorDriver.create", "bound", (), {}),
    ("VectorDriver.create", "bound", (1, 2), {}),
    ("VectorDriver.create", "bound", (), {"out_dst": 1, "path": 2}),
    ("DriveStatistics.__init__", "class", (1,), {}),
    ("DriveStatistics.__init__", "class", (), {"x": 1}),
    ("DriveStatistics.__init__", "call", (), {}),
    ("DriveStatistics.__getitem__", "bound", (), {}),
    ("DriveStatistics.__getitem__", "bound", (1, 2), {}),
    ("DriveStatistics.__getitem__", "call", (), {"indices": 0}),
    ("Driver.name", "call", (), {}),
    ("Driver.name", "call", (1, 2), {}),
    ("Driver.name", "call", (), {"this": 1}),
    ("Driver.name", "bound", (1,), {}),
]


def invoke(func, qualname, how, args, kwargs):
    if how == "call":
        return outcome(func, *args, **kwargs)
    if how == "bound":
        return outcome(func.__get__(RECEIVER, Receiver), *args, **kwargs)
    cls = type(qualname.split(".")[0], (), {"__init__": func})
    return outcome(cls, *args, **kwargs)


def call_id(row):
    qualname, how, args, kwargs = row
    kw = ", ".join(f"{k}=" for k in kwargs)
    return f"{how}-{qualname}({len(args)}{', ' + kw if kw else ''})"


@pytest.mark.parametrize("row", BAD_CALLS, ids=call_id)
def test_bad_call_fails_like_a_python_function(drv, row):
    qualname, how, args, kwargs = row
    expected = invoke(make_twin(qualname), qualname, how, args, kwargs)
    assert expected[0] is TypeError, expected  # the table only holds bad calls
    if how == "class":
        cls = getattr(drv, qualname.split(".")[0])
        got = outcome(cls, *args, **kwargs)
    else:
        got = invoke(real_member(drv, qualname), qualname, how, args, kwargs)
    assert got == expected


def all_functions(drv):
    funcs = [drv._to_driver_shadow_, drv.read_xml_to_dict]
    for cls in (drv.Driver, drv.RasterDriver, drv.VectorDriver, drv.DriveStatistics):
        for member in vars(cls).values():
            if isinstance(member, property):
                funcs.append(member.fget)
            elif type(member) is type(drv.read_xml_to_dict):
                funcs.append(member)
    return funcs


def generated_calls(params):
    """Wrong-arity and wrong-keyword calls for a parameter list."""
    names = [p for p in params if not p.startswith("**")]
    n = len(names)
    yield (), {}
    for k in range(1, n):
        yield tuple(range(k)), {}
    yield tuple(range(n + 1)), {}
    yield tuple(range(n + 2)), {}
    yield (), {"zz": 1}
    yield tuple(range(n + 1)), {"zz": 1}
    for name in names:
        yield tuple(range(n)), {name: 0}
        yield (), {name: 0}
        yield (), {p: 0 for p in names if p != name}


def test_every_function_binds_like_its_twin(drv):
    checked = 0
    for func in all_functions(drv):
        sig = str(inspect.signature(func))
        twin = make_twin(func.__qualname__, sig)
        params = [p.strip().split("=")[0] for p in sig[1:-1].split(",") if p.strip()]
        for args, kwargs in generated_calls(params):
            expected = outcome(twin, *args, **kwargs)
            if expected[0] is not TypeError:
                continue  # binds: the real body would run, which is not what this is about
            assert outcome(func, *args, **kwargs) == expected, (func.__qualname__, args, kwargs)
            checked += 1
    assert checked > 300


def test_a_keyword_repeating_opts_fails_inside_the_inner_call(drv):
    d = drv.Driver("GTiff")
    with pytest.raises(TypeError) as exc:
        d.set_creation_options(opts=1)
    assert str(exc.value) == "Driver._set_opts_() got multiple values for argument 'opts'"
    with pytest.raises(TypeError) as exc:
        d.set_open_options(opts=1)
    assert str(exc.value) == "Driver._set_opts_() got multiple values for argument 'opts'"


@pytest.fixture
def pyobject_call():
    """PyObject_Call, which hands a keyword dict to the callee unchecked."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    return call


@pytest.mark.parametrize("qualname, args", [
    ("_to_driver_shadow_", (None,)),
    ("Driver.set_creation_options", (RECEIVER,)),
    ("Driver._set_opts_", (RECEIVER, {})),
    ("read_xml_to_dict", ()),
])
@pytest.mark.parametrize("kwargs", [{1: 2}, {"data": None, 1: 2}, {(): 1}])
def test_non_string_keywords(drv, pyobject_call, qualname, args, kwargs):
    expected = outcome(pyobject_call, make_twin(qualname), args, kwargs)
    assert expected[0] is TypeError
    assert outcome(pyobject_call, real_member(drv, qualname), args, kwargs) == expected


def test_keyword_names_compare_by_value(drv):
    class Name(str):
        pass
    shadow = _gdal.GetDriverByName("GTiff")
    built = "".join(["allow", "_error"])  # equal to, but not the interned name
    assert drv._to_driver_shadow_(**{Name("data"): shadow, built: False}) is shadow
    with pytest.raises(drv.error.FormatError):
        drv._to_driver_shadow_(**{Name("data"): None, Name("allow_error"): False})


def test_keyword_only_calls_bind_by_name(drv):
    shadow = _gdal.GetDriverByName("GTiff")
    assert drv._to_driver_shadow_(allow_error=False, data=shadow) is shadow
    assert drv.read_xml_to_dict(xlm_str=None) == {}
    d = drv.Driver(name="GTiff")
    assert drv.Driver._get_metadata_item_(psz="DCAP_RASTER", self=d) == "YES"
    assert drv.RasterDriver.__init__(self=drv.RasterDriver.__new__(drv.RasterDriver), name="MEM") is None


def test_keywords_reach_kwargs_in_call_order(drv):
    d = drv.Driver("GTiff")
    opts = {"A": {}}
    with pytest.raises(drv.error.FormatError) as exc:
        d._set_opts_(opts, zeta=1, A=2, alpha=3)
    assert exc.value.errors == ["zeta", "alpha"]
    assert exc.value.all_sels is opts
    named = {"kwargs": {}}           # not a parameter name: it lands in **kwargs
    drv.Driver._set_opts_(d, named, kwargs=1)
    assert named == {"kwargs": {"current": 1}}
    given = {"A": 5}
    assert drv.Driver._set_opts_(opts=opts, self=d, **given) is None
    assert opts == {"A": {"current": 5}} and given == {"A": 5}


@pytest.mark.parametrize("path", [
    lambda f: f(None, allow_error=False),
    lambda f: functools.partial(f, allow_error=False)(None),
    lambda f: functools.partial(f, None)(allow_error=False),
    lambda f: list(map(f, [None], [False])),
    lambda f: type(f).__call__(f, None, allow_error=False),
    lambda f: f.__call__(data=None, allow_error=0),
    lambda f: ctypes_call(f, (None,), {"allow_error": False}),
    lambda f: ctypes_call(f, (None, False), None),
    lambda f: f(*[None], **{"allow_error": False}),
], ids=["direct", "partial-kw", "partial-pos", "map", "type-call", "dunder-call",
        "PyObject_Call-kw", "PyObject_Call-tuple", "star-args"])
def test_every_call_path_binds_the_same(drv, path):
    twin = make_twin("_to_driver_shadow_", body="return (data, allow_error)")
    assert outcome(path, twin)[0] == "returned"
    with pytest.raises(drv.error.FormatError, match=r"^Driver\(None\) is incorrect!$"):
        path(drv._to_driver_shadow_)


def ctypes_call(f, args, kwargs):
    """PyObject_Call; kwargs None is a NULL pointer (no keywords), not Py_None."""
    # A prototype of its own: the shared ctypes.pythonapi entry keeps the
    # argument types the pyobject_call fixture gave it.
    call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object,
                             ctypes.c_void_p)(("PyObject_Call", ctypes.pythonapi))
    return call(f, args, None if kwargs is None else id(kwargs))


# --- the function object ------------------------------------------------------

def test_descriptor_binding(drv):
    f = vars(drv.Driver)["open"]
    d = drv.Driver("GTiff")
    assert f.__get__(None, drv.Driver) is f
    twin = make_twin("Driver.open")

    def same(got, expected, func):
        # A descriptor that hands back the function itself is the same
        # outcome for the twin and the real one.
        if expected[0] == "returned" and expected[1] is twin:
            return got[0] == "returned" and got[1] is func
        if expected[0] == "returned":
            bound, want = got[1], expected[1]
            return (type(bound) is type(want) is types.MethodType
                    and bound.__func__ is func and bound.__self__ is want.__self__)
        return got == expected
    for args in [(None,), (None, None), (None, type(None)), (1, 2), ()]:
        assert same(outcome(f.__get__, *args), outcome(twin.__get__, *args), f), args
    assert drv.Driver.open is f and drv.RasterDriver.open is f
    bound = f.__get__(d, drv.Driver)
    assert type(bound) is types.MethodType
    assert bound.__func__ is f and bound.__self__ is d
    assert d.open == d.open and d.open.__func__ is f
    assert type(f).__get__(f, d) == bound


def test_module_functions_bind_in_any_class(drv):
    class Holder:
        to_shadow = drv._to_driver_shadow_
        read = staticmethod(drv.read_xml_to_dict)

    h = Holder()
    assert Holder.to_shadow is drv._to_driver_shadow_
    assert isinstance(h.to_shadow, types.MethodType) and h.to_shadow.__self__ is h
    assert h.to_shadow() is None                      # data is h, allow_error stays True
    with pytest.raises(drv.error.FormatError) as exc:
        h.to_shadow(False)
    assert str(exc.value) == f"Driver({h}) is incorrect!"
    assert h.read("<L><O name='A'/></L>") == {"A": {}}


class Defaults(tuple):
    pass


class KwDefaults(dict):
    pass


ATTRIBUTE_WRITES = [
    ("__name__", "renamed"), ("__name__", 1), ("__name__", None),
    ("__qualname__", "Some.where"), ("__qualname__", b"x"),
    ("__defaults__", (1, 2)), ("__defaults__", None), ("__defaults__", [1]), ("__defaults__", 1),
    ("__defaults__", Defaults((False,))), ("__kwdefaults__", KwDefaults(a=1)),
    ("__kwdefaults__", {"a": 1}), ("__kwdefaults__", None), ("__kwdefaults__", 1),
    ("__doc__", "new doc"), ("__doc__", 5), ("__doc__", None),
    ("__module__", "elsewhere"), ("__module__", None),
    ("__dict__", {"tag": 1}), ("__dict__", 1), ("__dict__", None),
    ("__globals__", {}),
    ("__builtins__", {}),
    ("anything", 1),
]
SAVED = ("__name__", "__qualname__", "__defaults__", "__kwdefaults__", "__doc__", "__module__")


@pytest.fixture
def restored(drv):
    """The real _to_driver_shadow_, with every writable attribute put back after."""
    f = drv._to_driver_shadow_
    saved = {a: getattr(f, a) for a in SAVED}
    saved_dict = dict(f.__dict__)
    yield f
    for a, v in saved.items():
        setattr(f, a, v)
    f.__dict__.clear()
    f.__dict__.update(saved_dict)


class Str(str):
    pass


def same_failure(got, expected, attr):
    # Read-only and unknown attributes: CPython's text names its own type
    # ("'function' object ...", "readonly attribute"); only the kind must match.
    if attr in ("__globals__", "__builtins__", "anything") and expected[0] is AttributeError:
        return got[0] is AttributeError
    return got == expected


@pytest.mark.parametrize("attr, value", ATTRIBUTE_WRITES, ids=lambda v: repr(v)[:20])
def test_attribute_writes_match_python(restored, attr, value):
    twin = make_twin("_to_driver_shadow_")
    expected = outcome(setattr, twin, attr, value)
    assert same_failure(outcome(setattr, restored, attr, value), expected, attr)
    if expected[0] == "returned":
        assert getattr(restored, attr) == getattr(twin, attr)
        assert type(getattr(restored, attr)) is type(getattr(twin, attr))


@pytest.mark.parametrize("attr", SAVED + ("__dict__", "__globals__", "anything"))
def test_attribute_deletes_match_python(restored, attr):
    twin = make_twin("_to_driver_shadow_")
    expected = outcome(delattr, twin, attr)
    assert same_failure(outcome(delattr, restored, attr), expected, attr)
    if expected[0] == "returned":
        assert getattr(restored, attr, "gone") == getattr(twin, attr, "gone")


def test_name_setters_take_str_subclasses(restored):
    restored.__name__ = Str("n")
    restored.__qualname__ = Str("Q.n")
    assert (restored.__name__, restored.__qualname__) == ("n", "Q.n")


def test_qualname_names_the_function_in_messages_and_repr(drv, restored):
    assert repr(restored).startswith("<function _to_driver_shadow_ at 0x")
    restored.__qualname__ = "Elsewhere.convert"
    assert repr(restored).startswith("<function Elsewhere.convert at 0x")
    with pytest.raises(TypeError, match=r"^Elsewhere\.convert\(\) missing 1 required positional argument: 'data'$"):
        restored()


@pytest.mark.parametrize("defaults, args", [
    ((False,), (None,)),
    (None, (None,)),
    (None, ()),
    (None, (1, 2, 3)),
    ((), ()),
    (("junk", "SHADOW", False), ()),           # more defaults than parameters
    (("junk", "SHADOW", False), (1, 2, 3)),
    (("SHADOW", False), ()),
    (("SHADOW", True), (None,)),
])
def test_defaults_are_read_at_call_time(drv, restored, defaults, args):
    shadow = _gdal.GetDriverByName("GTiff")
    fill = tuple(shadow if v == "SHADOW" else v for v in defaults) if defaults is not None else None
    twin = make_twin("_to_driver_shadow_", body="return (data, allow_error)")
    twin.__defaults__ = restored.__defaults__ = fill
    expected = outcome(twin, *args)
    got = outcome(restored, *args)
    if expected[0] is TypeError:
        assert got == expected
        return
    data, allow_error = expected[1]
    if data is shadow:
        assert got == ("returned", shadow)
    elif allow_error:
        assert got == ("returned", None)
    else:
        assert got == (drv.error.FormatError, f"Driver({data}) is incorrect!")


def test_changed_constructor_defaults_reach_the_next_call(drv, monkeypatch):
    monkeypatch.setattr(drv.RasterDriver.__init__, "__defaults__", ("MEM",))
    assert drv.RasterDriver().name == "MEM"
    assert str(inspect.signature(drv.RasterDriver.__init__)) == "(self, name='MEM')"
    assert str(inspect.signature(drv.RasterDriver)) == "(name='MEM')"
    monkeypatch.setattr(drv.Driver.__init__, "__defaults__", ("GTiff",))
    assert drv.Driver().name == "GTiff"
    monkeypatch.setattr(drv.VectorDriver.__init__, "__defaults__", None)
    with pytest.raises(TypeError, match=r"^VectorDriver\.__init__\(\) missing 1 required positional argument: 'name'$"):
        drv.VectorDriver()
    assert str(inspect.signature(drv.VectorDriver)) == "(name)"


def test_dict_doc_module_and_weakref(drv, restored):
    assert restored.__dict__ is restored.__dict__
    restored.tag = "x"
    assert vars(restored) == {"tag": "x"} and restored.tag == "x"
    del restored.tag
    assert not hasattr(restored, "tag")
    restored.__doc__ = "Converted."
    assert "Converted." in pydoc.render_doc(restored, renderer=pydoc.plaintext)
    restored.__module__ = "elsewhere"
    assert restored.__module__ == "elsewhere"
    ref = weakref.ref(restored)
    assert ref() is restored
    cache = weakref.WeakValueDictionary({"f": drv.Driver.open})
    assert cache["f"] is drv.Driver.open
    assert restored.__globals__ is vars(drv)
    assert restored.__builtins__ is builtins.__dict__
    assert hash(restored) == hash(restored) and restored == restored and restored != drv.read_xml_to_dict


def test_functions_copy_and_pickle_by_reference_like_python_functions(drv):
    # Python functions are atomic to copy and pickle by qualified name, so
    # containers holding them deep-copy and they can be sent to subprocesses.
    for f in (drv.read_xml_to_dict, drv.Driver.open):
        assert copy.copy(f) is f
        assert copy.deepcopy({"f": f})["f"] is f
        assert pickle.loads(pickle.dumps(f)) is f


@pytest.mark.parametrize("get, sig", [
    (lambda drv: drv.Driver("GTiff").set_creation_options, "(**kwargs)"),
    (lambda drv: drv.Driver("GTiff").open, "(in_src, sibling_files=[])"),
    (lambda drv: drv.Driver("GTiff")._set_opts_, "(opts, **kwargs)"),
    (lambda drv: drv.RasterDriver().create, "(out_dst, xsize, ysize, bands, dtype='Float32')"),
    (lambda drv: drv.VectorDriver()._create_, "(out_dst)"),
    (lambda drv: drv.Driver, "(name)"),
    (lambda drv: drv.RasterDriver, "(name='GTiff')"),
    (lambda drv: drv.DriveStatistics, "()"),
    (lambda drv: drv.Driver.name.fget, "(self)"),
])
def test_signature(drv, get, sig):
    assert str(inspect.signature(get(drv))) == sig


def test_help_shows_signatures_and_docstrings(drv):
    text = pydoc.render_doc(drv.Driver.open, renderer=pydoc.plaintext)
    assert "open(self, in_src, sibling_files=[])" in text
    assert "Open a raster file of this driver as a Dataset." in text
    text = pydoc.render_doc(drv.Driver("GTiff").open, renderer=pydoc.plaintext)
    assert "open(in_src, sibling_files=[]) method of kelvo._algos.geo.driver.Driver instance" in text
    text = pydoc.render_doc(drv.RasterDriver, renderer=pydoc.plaintext)
    assert "RasterDriver(name='GTiff')" in text
    assert "create(self, out_dst, xsize, ysize, bands, dtype='Float32')" in text
    assert "set_creation_options(self, **kwargs)" in text
    # pydoc strips the blank line's trailing spaces from 3.12 on.
    lines = "\n".join(line.rstrip() for line in text.splitlines())
    assert "Readonly properties defined here:\n |\n |  category\n |      Driver category. --> str" in lines
    text = pydoc.render_doc(drv, renderer=pydoc.plaintext)
    assert "FUNCTIONS\n    read_xml_to_dict(xlm_str)\n" in text


# --- globals ------------------------------------------------------------------

@pytest.mark.parametrize("name, call", [
    ("error", lambda drv, d: drv._to_driver_shadow_(None, False)),
    ("Driver", lambda drv, d: drv._to_driver_shadow_(None)),
    ("xet", lambda drv, d: drv.read_xml_to_dict("<L/>")),
    ("_gdal", lambda drv, d: d.name),
    ("_gdal", lambda drv, d: type(d)("GTiff")),
    ("_to_driver_shadow_", lambda drv, d: type(d)(0)),
    ("read_xml_to_dict", lambda drv, d: d.creation_options_info),
    ("env", lambda drv, d: d.creation_options_info),
    ("Driver", lambda drv, d: type(d)(d)),
])
def test_missing_global_raises_name_error(drv, monkeypatch, name, call):
    d = drv.Driver("GTiff")
    monkeypatch.delitem(vars(drv), name)
    with pytest.raises(NameError) as exc:
        call(drv, d)
    assert type(exc.value) is NameError
    assert str(exc.value) == f"name {name!r} is not defined"
    assert exc.value.name == name


def test_globals_fall_back_to_builtins_and_rebinding_acts_at_once(drv, monkeypatch):
    class Failure(Exception):
        pass
    fake_error = types.SimpleNamespace(FormatError=Failure)
    real_error = drv.error
    monkeypatch.delitem(vars(drv), "error")
    monkeypatch.setattr(builtins, "error", fake_error, raising=False)
    with pytest.raises(Failure, match=r"^Driver\(None\) is incorrect!$"):
        drv._to_driver_shadow_(None, False)
    monkeypatch.setitem(vars(drv), "error", real_error)   # the module wins over builtins
    with pytest.raises(real_error.FormatError):
        drv._to_driver_shadow_(None, False)
    monkeypatch.setitem(vars(drv), "error", fake_error)
    with pytest.raises(Failure):
        drv._to_driver_shadow_(None, False)
    monkeypatch.delitem(vars(drv), "error")
    monkeypatch.delattr(builtins, "error")
    with pytest.raises(NameError, match=r"^name 'error' is not defined$"):
        drv._to_driver_shadow_(None, False)


def test_rebinding_driver_changes_the_instance_tests(drv, rebind):
    real_driver_cls = drv.Driver
    shadow = _gdal.GetDriverByName("MEM")
    d = real_driver_cls("GTiff")

    class Other:
        def __init__(self):
            self._driver, self._open_opts, self._creation_opts = shadow, {"o": {}}, {"c": {}}

    other = Other()
    rebind(Driver=Other)
    assert drv._to_driver_shadow_(other) is shadow
    assert drv._to_driver_shadow_(d) is None            # no longer a Driver: its text has no marker
    with pytest.raises(drv.error.FormatError, match=r"^Driver\(GTiff - Raster\) is incorrect!$"):
        drv._to_driver_shadow_(d, False)
    copied = real_driver_cls(other)                     # copied like a Driver
    assert copied._driver is shadow and copied._creation_opts is other._creation_opts
    assert copied.name == "MEM"
    with pytest.raises(drv.error.FormatError):
        real_driver_cls(d)
    # RasterDriver keeps its own base: zero-argument super() is no global lookup.
    assert drv.RasterDriver("GTiff").name == "GTiff"


def test_rebinding_module_functions_reaches_their_callers(drv, rebind):
    seen = []
    real_convert, real_read = drv._to_driver_shadow_, drv.read_xml_to_dict

    def convert(value, allow_error=True):
        seen.append(("convert", value, allow_error))
        return real_convert(value, allow_error)

    def read(text):
        seen.append(("read", text))
        return {"ONLY": {}}

    rebind(_to_driver_shadow_=convert, read_xml_to_dict=read)
    d = drv.RasterDriver("GTiff")
    assert d.creation_options_info == {"ONLY": {}}
    shadow = seen[0][1]
    assert seen[0] == ("convert", shadow, False) and repr(shadow).find("GDALDriverShadow *") >= 0
    assert seen[1][0] == "read" and "COMPRESS" in seen[1][1]


# --- zero-argument super() ----------------------------------------------------

def test_subclass_constructors_reach_the_next_init_in_the_mro(drv):
    calls = []

    class Logged(drv.Driver):
        def __init__(self, name):
            calls.append(name)
            super().__init__(name)

    class Both(drv.RasterDriver, Logged):
        pass

    assert [c.__name__ for c in Both.__mro__] == ["Both", "RasterDriver", "Logged", "Driver", "object"]
    b = Both("MEM")
    assert calls == ["MEM"] and b.name == "MEM" and b.category == "Raster"

    class Mine(drv.RasterDriver):
        def __init__(self):
            super().__init__("MEM")

    assert Mine().name == "MEM"

    class Plain(drv.VectorDriver):
        pass

    assert Plain().name == "ESRI Shapefile" and type(Plain()) is Plain


@pytest.mark.parametrize("cls_name, receiver", [
    ("RasterDriver", lambda drv: object()),
    ("RasterDriver", lambda drv: drv.Driver("GTiff")),
    ("RasterDriver", lambda drv: drv.VectorDriver()),
    ("VectorDriver", lambda drv: drv.RasterDriver()),
    ("VectorDriver", lambda drv: 1),
])
def test_super_in_a_constructor_checks_its_receiver(drv, cls_name, receiver):
    class Driver:
        def __init__(self, name):
            pass

    class Twin(Driver):
        def __init__(self, name="x"):
            super().__init__(name)

    # From 3.13 on the message names the receiver's class and the class of
    # the constructor: the twin's has the same name.
    Twin.__name__ = cls_name
    obj = receiver(drv)
    expected = outcome(Twin.__init__, obj, "GTiff")
    assert expected[0] is TypeError
    got = outcome(getattr(drv, cls_name).__init__, obj, "GTiff")
    assert got == expected
    assert got[1].startswith("super(type, obj): obj ")


def test_runaway_recursion_raises_recursion_error():
    code = textwrap.dedent("""
        import kelvo._algos.geo.driver as drv
        out = []
        d = drv.Driver("GTiff")
        d.__str__ = d.__repr__          # __repr__ calls self.__str__(): native calls only
        class Loop(drv.RasterDriver):
            @property
            def category(self):
                return str(self)        # __str__ reads self.category
        for call in (d.__repr__, lambda: str(Loop()), lambda: Loop().open("x")):
            try:
                call()
            except RecursionError:
                out.append("RecursionError")
        print(out)
    """)
    proc = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True,
                          text=True, timeout=60, env={**os.environ, "PYTHONPATH": REPO})
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == str(["RecursionError"] * 3)
