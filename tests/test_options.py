"""Option catalogues built from GDAL's option lists, and the option values kept in them."""

import types
import xml.etree.ElementTree as ET

import pytest
from osgeo import gdal

from fakes import FakeShadow, option_list
from kelvo._algos.geo import env as real_env
from kelvo._algos.geo.error import FormatError

META = "MajorObject_GetMetadataItem"

RASTER_LIST = option_list(("R1", {"type": "int"}, []), ("R2", {}, ["a", "b"]))
LAYER_LIST = option_list(("L1", {"type": "string"}, []))
OPEN_LIST = option_list(("O1", {"type": "boolean"}, []), ("O2", {}, ["x", "y"]))


class Config(dict):
    """A configuration table whose look-ups land in the shared call log."""

    def __init__(self, label, log, content):
        super().__init__(content)
        self.label, self.log = label, log

    def get(self, key, *default):
        self.log.append((self.label, key) + default)
        return super().get(key, *default)


def shadow_with(raster=False, vector=False, **items):
    meta = {"DMD_CREATIONOPTIONLIST": RASTER_LIST, "DS_LAYER_CREATIONOPTIONLIST": LAYER_LIST,
            "DMD_OPENOPTIONLIST": OPEN_LIST, **items}
    if raster:
        meta["DCAP_RASTER"] = "YES"
    if vector:
        meta["DCAP_VECTOR"] = "YES"
    return FakeShadow("A", {k: v for k, v in meta.items() if v is not None})


@pytest.fixture
def setup(drv, fake_gdal, rebind):
    """setup(shadow, raster_cfg, vector_cfg) -> (driver, call log).

    Both configurations log their look-ups into the binding's call log, so
    the order of configuration and metadata reads can be checked.
    """
    def _make(shadow, raster_cfg=None, vector_cfg=None):
        gdal_ = fake_gdal(shadow)
        env = types.SimpleNamespace(
            RasterConfig=Config("RasterConfig", gdal_.calls, raster_cfg or {}),
            VectorConfig=Config("VectorConfig", gdal_.calls, vector_cfg or {}))
        rebind(env=env)
        d = drv.Driver(shadow)
        del gdal_.calls[:]
        return d, gdal_.calls
    return _make


def events(calls):
    """Metadata reads and configuration look-ups, in order."""
    out = []
    for c in calls:
        if c[0] == META:
            out.append(c[2])
        elif c[0] in ("RasterConfig", "VectorConfig"):
            out.append(f"{c[0]}[{c[1]}]")
    return out


def defaults(key, **per_option):
    return {key: {"A": per_option}}


# --- creation catalogue: which list, which configuration ---------------------------------

RC, VC = "RasterConfig[creation.options]", "VectorConfig[creation.options]"
CL, LL = "DMD_CREATIONOPTIONLIST", "DS_LAYER_CREATIONOPTIONLIST"


@pytest.mark.parametrize("raster, is_raster, is_vector, expected_events, keys, current", [
    # row 1
    (None, True, False, ["DCAP_RASTER", RC, CL], ["R1", "R2"], "from raster"),
    (None, True, True, ["DCAP_RASTER", RC, CL], ["R1", "R2"], "from raster"),
    # row 2: any generic driver that is not raster, vector or not
    (None, False, True, ["DCAP_RASTER", VC, LL], ["L1"], "from vector"),
    (None, False, False, ["DCAP_RASTER", VC, LL], ["L1"], "from vector"),
    # row 3
    (True, True, False, ["DCAP_RASTER", RC, CL], ["R1", "R2"], "from raster"),
    (1, True, True, ["DCAP_RASTER", RC, CL], ["R1", "R2"], "from raster"),
    # row 4: is_raster is not read at all
    (False, False, True, ["DCAP_VECTOR", VC, LL], ["L1"], "from vector"),
    (0, True, True, ["DCAP_VECTOR", VC, LL], ["L1"], "from vector"),
    ("", False, True, ["DCAP_VECTOR", VC, LL], ["L1"], "from vector"),
    # row 5: the dataset list, no defaults
    (True, False, True, ["DCAP_RASTER", CL], ["R1", "R2"], None),
    (False, True, False, ["DCAP_VECTOR", CL], ["R1", "R2"], None),
])
def test_creation_rows(setup, raster, is_raster, is_vector, expected_events, keys, current):
    cfg = lambda label: {"creation.options": {"A": {k: label for k in ("R1", "R2", "L1")}}}
    d, calls = setup(shadow_with(is_raster, is_vector), cfg("from raster"), cfg("from vector"))
    cat = d._set_creation_options_info_(raster)
    assert cat is d._creation_opts
    assert list(cat) == keys
    assert [e.get("current") for e in cat.values()] == [current] * len(keys)
    # Only flags and the chosen list are read, and the configuration comes first.
    assert events(calls) == expected_events
    # The fallback handed to get is an empty dict.
    assert all(c[2:] == ({},) for c in calls if c[0].endswith("Config"))


def test_raster_by_keyword_and_property_passes_none(setup):
    d, calls = setup(shadow_with(raster=False, vector=True))
    assert list(d._set_creation_options_info_(raster=True)) == ["R1", "R2"]
    d2, calls2 = setup(shadow_with(raster=False, vector=True))
    assert list(d2.creation_options_info) == ["L1"]
    assert events(calls2) == ["DCAP_RASTER", VC, LL]


def test_catalogue_shape(setup):
    d, _ = setup(shadow_with(raster=True))
    assert d.creation_options_info == {"R1": {"type": "int"}, "R2": {"value": ["a", "b"]}}


# --- configured defaults ------------------------------------------------------------

def test_defaults_apply_only_to_listed_names_of_this_driver(setup):
    chosen = ["the", "very", "object"]
    cfg = {"creation.options": {"A": {"ZZ": 1, "R2": chosen}, "OTHER": {"R1": 9}}}
    d, _ = setup(shadow_with(raster=True), cfg)
    cat = d.creation_options_info
    assert cat == {"R1": {"type": "int"}, "R2": {"value": ["a", "b"], "current": chosen}}
    assert cat["R2"]["current"] is chosen
    assert d.creation_options == {"R2": chosen}


@pytest.mark.parametrize("cfg", [{}, {"creation.options": {}}, {"creation.options": {"B": {"R1": 1}}},
                                 {"open.options": {"A": {"R1": 1}}}])
def test_no_defaults_for_this_driver(setup, cfg):
    d, _ = setup(shadow_with(raster=True), cfg)
    assert d.creation_options == {}
    assert "current" not in d.creation_options_info["R1"]


def test_defaults_are_applied_only_while_building(drv, setup):
    cfg = {"creation.options": {"A": {"R1": 1}}}
    d, _ = setup(shadow_with(raster=True), cfg)
    assert d.creation_options == {"R1": 1}
    per_driver = drv.env.RasterConfig["creation.options"]["A"]
    per_driver["R1"] = 2
    per_driver["R2"] = "b"
    assert d.creation_options == {"R1": 1}


def test_non_mapping_entry_fails_after_storing(setup):
    d, calls = setup(shadow_with(raster=True), {"creation.options": {"A": 5}})
    with pytest.raises(AttributeError):
        d.creation_options_info
    assert list(d._creation_opts) == ["R1", "R2"]
    del calls[:]
    assert list(d.creation_options_info) == ["R1", "R2"]
    assert events(calls) == []


def test_defaults_before_a_failure_stay_applied(setup):
    class Breaks:
        def items(self):
            yield "R1", "kept"
            raise RuntimeError("broken defaults")

    d, _ = setup(shadow_with(raster=True), {"creation.options": {"A": Breaks()}})
    with pytest.raises(RuntimeError, match="broken defaults"):
        d.creation_options_info
    assert d.creation_options == {"R1": "kept"}


# --- creation catalogue: lifetime -----------------------------------------------------

def test_built_catalogue_is_kept_whatever_raster_says(setup):
    d, calls = setup(shadow_with(raster=True, vector=True))
    first = d.creation_options_info
    del calls[:]
    for raster in (None, True, False, 0):
        assert d._set_creation_options_info_(raster) is first
    assert d.creation_options_info is first
    assert calls == []


def test_empty_catalogue_is_built_again_on_every_call(setup):
    shadow = shadow_with(raster=True, DMD_CREATIONOPTIONLIST=None)
    d, calls = setup(shadow, {"creation.options": {"A": {"R1": 1}}})
    assert d.creation_options_info == {}
    assert d.creation_options_info == {}
    assert events(calls).count(CL) == 2
    # Once GDAL lists options, the next read builds them, defaults included.
    shadow.metadata[CL] = RASTER_LIST
    assert d.creation_options == {"R1": 1}
    del calls[:]
    d.creation_options_info
    assert calls == []


def test_missing_list_reaches_the_reader_as_empty_text(setup, rebind):
    d, _ = setup(shadow_with(raster=True, DMD_CREATIONOPTIONLIST=None))
    seen, made = [], {"X": {}}

    def reader(*args):
        seen.append(args)
        return made

    rebind(read_xml_to_dict=reader)
    assert d.creation_options_info is made
    assert seen == [("",)]


def test_copies_share_a_built_catalogue(drv, setup):
    d, _ = setup(shadow_with(raster=True))
    cat = d.creation_options_info
    other = drv.Driver(d)
    assert other.creation_options_info is cat
    other.set_creation_options(R1=3)
    assert d.creation_options == {"R1": 3}


@pytest.mark.parametrize("info, attr, setter, name", [
    ("creation_options_info", "_creation_opts", "set_creation_options", "R1"),
    ("open_options_info", "_open_opts", "set_open_options", "O1"),
])
def test_copies_of_an_unbuilt_catalogue_part_ways(drv, setup, info, attr, setter, name):
    d, _ = setup(shadow_with(raster=True))
    other = drv.Driver(d)
    assert getattr(other, attr) is getattr(d, attr)
    built = getattr(d, info)
    assert getattr(other, attr) == {} and getattr(other, attr) is not built
    theirs = getattr(other, info)
    assert theirs == built and theirs is not built
    getattr(other, setter)(**{name: "theirs"})
    assert "current" not in built[name]


@pytest.mark.parametrize("info, attr, item", [
    ("creation_options_info", "_creation_opts", CL),
    ("open_options_info", "_open_opts", "DMD_OPENOPTIONLIST"),
])
def test_unparsable_list_leaves_catalogue_empty(setup, info, attr, item):
    d, _ = setup(shadow_with(raster=True, **{item: "<OptionList><Option name='A'>"}))
    before = getattr(d, attr)
    with pytest.raises(ET.ParseError):
        getattr(d, info)
    assert getattr(d, attr) is before and before == {}


# --- open catalogue ------------------------------------------------------------------

@pytest.mark.parametrize("raster", [None, True, False])
def test_open_catalogue_reads_the_open_list(setup, raster):
    d, calls = setup(shadow_with(raster=True, vector=True))
    cat = d._set_open_options_info_(raster)
    assert cat is d._open_opts
    assert cat == {"O1": {"type": "boolean"}, "O2": {"value": ["x", "y"]}}
    assert [e for e in events(calls) if e.startswith("DMD") or e.startswith("DS")] == [
        "DMD_OPENOPTIONLIST"]
    del calls[:]
    assert d.open_options_info is cat
    assert d._set_open_options_info_(not raster) is cat
    assert calls == []


def test_open_catalogue_empty_is_built_again(setup):
    shadow = shadow_with(raster=True, DMD_OPENOPTIONLIST=None)
    d, calls = setup(shadow)
    assert d.open_options_info == {} and d.open_options_info == {}
    assert events(calls).count("DMD_OPENOPTIONLIST") == 2


RO, VO = "from raster", "from vector"


@pytest.mark.parametrize("raster, is_raster, is_vector, current", [
    (None, True, True, RO),   # row 1
    (None, False, True, VO),  # row 2
    (None, False, False, VO),
    (True, True, False, RO),  # row 3
    (False, True, True, VO),  # row 4
    (True, False, True, None),  # row 5
    (False, True, False, None),
])
def test_open_defaults_follow_the_same_rows(setup, raster, is_raster, is_vector, current):
    cfg = lambda label: {"open.options": {"A": {"O1": label, "NOPE": label}},
                         "creation.options": {"A": {"O1": "wrong key"}}}
    d, _ = setup(shadow_with(is_raster, is_vector), cfg(RO), cfg(VO))
    cat = d._set_open_options_info_(raster)
    assert cat["O1"].get("current") == current
    assert "current" not in cat["O2"] and "NOPE" not in cat


def test_open_defaults_show_in_open_options(setup):
    d, _ = setup(shadow_with(raster=True), {"open.options": {"A": {"O2": "y"}}})
    assert d.open_options == {"O2": "y"}


# --- option values -------------------------------------------------------------------

KINDS = [
    pytest.param("set_creation_options", "creation_options", "_creation_opts", ["R1", "R2"],
                 id="creation"),
    pytest.param("set_open_options", "open_options", "_open_opts", ["O1", "O2"], id="open"),
]


@pytest.mark.parametrize("setter, values, attr, names", KINDS)
def test_values_are_stored_in_the_catalogue(setup, setter, values, attr, names):
    d, _ = setup(shadow_with(raster=True))
    first, second = object(), ["a list"]
    a, b = names
    assert getattr(d, setter)(**{b: first}) is None
    assert getattr(d, values) == {b: first}
    getattr(d, setter)(**{a: second})
    got = getattr(d, values)
    # Catalogue order, not the order of setting; the very objects.
    assert list(got) == [a, b] and got[a] is second and got[b] is first
    assert getattr(d, attr)[a]["current"] is second
    getattr(d, setter)(**{a: None})
    assert getattr(d, values) == {a: None, b: first}


@pytest.mark.parametrize("setter, values, attr, names", KINDS)
def test_values_are_all_or_nothing(setup, setter, values, attr, names):
    a, b = names
    d, _ = setup(shadow_with(raster=True))
    getattr(d, setter)(**{a: "before"})
    with pytest.raises(FormatError) as info:
        getattr(d, setter)(**{"ZZ": 1, a: "after", b: "new", "aa": 2})
    assert info.value.errors == ["ZZ", "aa"]
    assert info.value.all_sels is getattr(d, attr)
    assert getattr(d, values) == {a: "before"}


@pytest.mark.parametrize("setter, values, attr, names", KINDS)
def test_names_match_exactly(setup, setter, values, attr, names):
    d, _ = setup(shadow_with(raster=True))
    for wrong in (names[0].lower(), " " + names[0], names[0] + "_"):
        with pytest.raises(FormatError) as info:
            getattr(d, setter)(**{wrong: 1})
        assert info.value.errors == [wrong]
    assert getattr(d, values) == {}


@pytest.mark.parametrize("setter, values, attr, names", KINDS)
def test_values_read_back_as_new_dicts(setup, setter, values, attr, names):
    d, _ = setup(shadow_with(raster=True))
    getattr(d, setter)(**{names[0]: 1})
    one, two = getattr(d, values), getattr(d, values)
    assert one == two == {names[0]: 1} and one is not two
    one[names[1]] = 5
    one[names[0]] = 7
    assert getattr(d, values) == {names[0]: 1}


@pytest.mark.parametrize("setter, values, attr, names", KINDS)
def test_setting_nothing_builds_the_catalogue(setup, setter, values, attr, names):
    d, _ = setup(shadow_with(raster=True))
    assert getattr(d, setter)() is None
    assert list(getattr(d, attr)) == names
    assert getattr(d, values) == {}


@pytest.mark.parametrize("setter, item", [("set_creation_options", CL),
                                          ("set_open_options", "DMD_OPENOPTIONLIST")])
def test_empty_catalogue_rejects_everything(setup, setter, item):
    d, _ = setup(shadow_with(raster=True, **{item: None}))
    with pytest.raises(FormatError) as info:
        getattr(d, setter)(R1=1, O1=2)
    assert info.value.errors == ["R1", "O1"] and info.value.all_sels == {}


def test_rejection_is_raised_through_the_error_module(setup, rebind):
    class Raised(Exception):
        def __init__(self, *args, **kwargs):
            super().__init__()
            self.given = (args, kwargs)

    d, _ = setup(shadow_with(raster=True))
    rebind(error=types.SimpleNamespace(FormatError=Raised))
    with pytest.raises(Raised) as info:
        d.set_creation_options(Q=1)
    args, kwargs = info.value.given
    assert args == () and set(kwargs) == {"errors", "all_sels"}
    assert type(kwargs["errors"]) is list and kwargs["errors"] == ["Q"]
    assert kwargs["all_sels"] is d._creation_opts


def test_setters_go_through_the_catalogue_properties(drv, setup):
    mine = {"MINE": {}}

    class Custom(drv.Driver):
        creation_options_info = property(lambda self: mine)
        open_options_info = property(lambda self: mine)

    d, _ = setup(shadow_with(raster=True))
    c = Custom(d)
    c.set_creation_options(MINE=1)
    assert c.creation_options == {"MINE": 1} and mine["MINE"]["current"] == 1
    c.set_open_options(MINE=2)
    assert c.open_options == {"MINE": 2}
    assert d._creation_opts == {} and d._open_opts == {}


def test_set_opts_works_on_any_catalogue(setup):
    d, _ = setup(shadow_with(raster=True))
    cat = {"K": {}, "J": {"current": 0}}
    assert d._set_opts_(cat, J=1) is None
    assert d._set_opts_(opts=cat, K="k") is None
    assert cat == {"K": {"current": "k"}, "J": {"current": 1}}


@pytest.mark.parametrize("call", [
    lambda d: d.set_creation_options(self=1),
    lambda d: d.set_creation_options(opts=1),
    lambda d: d.set_open_options(self=1),
    lambda d: d.set_open_options(opts=1),
    lambda d: d._set_opts_({"self": {}}, self=1),
    lambda d: d._set_opts_({"opts": {}}, opts=1),
    lambda d: d.set_creation_options({"R1": 1}),
    lambda d: d.set_open_options({"O1": 1}),
    lambda d: d._set_opts_(),
])
def test_argument_errors(setup, call):
    d, _ = setup(shadow_with(raster=True))
    with pytest.raises(TypeError):
        call(d)
    # Nothing was stored by a refused call.
    assert d.creation_options == {} and d.open_options == {}


# --- the real GDAL -------------------------------------------------------------------

@pytest.fixture
def gtiff_defaults(monkeypatch):
    """A configured GTiff default, put into the package's own table and taken out again."""
    table = dict(real_env.RasterConfig.get("creation.options", {}))
    table["GTiff"] = {"COMPRESS": "LZW", "NOT_AN_OPTION": 1}
    monkeypatch.setitem(real_env.RasterConfig, "creation.options", table)


def gdal_list(short, item):
    root = ET.fromstring(gdal.GetDriverByName(short).GetMetadataItem(item))
    return {o.get("name"): [v.text for v in o] for o in root}


def test_real_compress_values(drv):
    values = drv.Driver("GTiff").creation_options_info["COMPRESS"]["value"]
    assert values == gdal_list("GTiff", CL)["COMPRESS"]
    assert {"NONE", "LZW", "DEFLATE", "PACKBITS"} <= set(values)


def test_real_configured_default(drv, gtiff_defaults):
    d = drv.Driver("GTiff")
    assert d.creation_options_info["COMPRESS"]["current"] == "LZW"
    assert d.creation_options == {"COMPRESS": "LZW"}
    assert "NOT_AN_OPTION" not in d.creation_options_info


def test_real_typo_is_rejected_with_a_hint(drv, gtiff_defaults):
    d = drv.Driver("GTiff")
    d.set_creation_options(TILED="YES")
    before = d.creation_options
    with pytest.raises(FormatError) as info:
        d.set_creation_options(COMPRES="DEFLATE", TILED="NO")
    msg = str(info.value)
    assert "COMPRES" in msg and "did you mean 'COMPRESS'" in msg
    assert info.value.errors == ["COMPRES"]
    assert d.creation_options == before == {"COMPRESS": "LZW", "TILED": "YES"}


def test_real_open_catalogue(drv):
    d = drv.Driver("CSV")
    assert list(d.open_options_info) == list(gdal_list("CSV", "DMD_OPENOPTIONLIST"))
    assert "X_POSSIBLE_NAMES" in d.open_options_info
    # Which drivers list no creation options changes between GDAL versions
    # (VRT lists none in 3.6, some in 3.10): ask the GDAL at hand for one.
    silent = next(gdal.GetDriver(i).ShortName for i in range(gdal.GetDriverCount())
                  if gdal.GetDriver(i).GetMetadataItem(CL) is None)
    assert drv.Driver(silent).creation_options_info == {}


def test_real_vector_driver_uses_layer_options(drv):
    d = drv.Driver("ESRI Shapefile")
    assert list(d.creation_options_info) == list(gdal_list("ESRI Shapefile", LL))


def test_set_up_reads_flags_and_name_through_self(drv, setup):
    class Own(drv.Driver):
        name = property(lambda self: "Own")
        is_raster = property(lambda self: True)

    cfg = {"creation.options": {"Own": {"R1": "mine"}, "A": {"R1": "theirs"}},
           "open.options": {"Own": {"O1": "mine"}}}
    d, calls = setup(shadow_with(raster=False, vector=True), cfg)
    o = Own(d)
    assert o.creation_options == {"R1": "mine"}
    assert o.open_options == {"O1": "mine"}
    assert "DCAP_RASTER" not in events(calls)


def test_real_raster_and_vector_driver_uses_dataset_options(drv):
    d = drv.Driver("GPKG")
    assert d.category == "Raster/Vector"
    assert list(d.creation_options_info) == list(gdal_list("GPKG", CL))
    assert list(gdal_list("GPKG", CL)) != list(gdal_list("GPKG", LL))
