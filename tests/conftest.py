import pytest
from osgeo import gdal


@pytest.fixture(params=[False, True], ids=["gdal-exceptions-off", "gdal-exceptions-on"])
def gdal_exceptions(request):
    """Runs the test with GDAL's Python exceptions off, then on; restores the setting."""
    was_on = gdal.GetUseExceptions()
    gdal.UseExceptions() if request.param else gdal.DontUseExceptions()
    yield request.param
    gdal.UseExceptions() if was_on else gdal.DontUseExceptions()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "browser: renders pages in headless Chromium; skipped when chromium is missing")


@pytest.fixture
def drv():
    """The driver module itself."""
    from kelvo._algos.geo import driver
    return driver


@pytest.fixture
def rebind(drv, monkeypatch):
    """rebind(name=value, ...) replaces module globals for the test only."""
    def _rebind(**names):
        for name, value in names.items():
            monkeypatch.setitem(vars(drv), name, value)
    return _rebind


@pytest.fixture
def fake_gdal(rebind):
    """Binds a FakeGdal with the given drivers as the module's ``_gdal``."""
    from fakes import FakeGdal

    def _make(*shadows):
        gdal = FakeGdal(*shadows)
        rebind(_gdal=gdal)
        return gdal
    return _make


@pytest.fixture
def geodb(monkeypatch):
    """Replaces GeoDatabase (imported by create at every call) with a recorder;
    returns the list of the objects made."""
    from kelvo._algos.geo import geodatabase
    made = []

    class RecordingGeoDatabase:
        def __init__(self, *args, **kwargs):
            self.args, self.kwargs = args, kwargs
            made.append(self)

    monkeypatch.setattr(geodatabase, "GeoDatabase", RecordingGeoDatabase)
    return made


@pytest.fixture
def netcdf_two_variables(tmp_path):
    """A netCDF file with two 2-D variables, temp and rain: two subdatasets, no bands."""
    if gdal.GetDriverByName("netCDF") is None:
        pytest.skip("this GDAL has no netCDF driver")
    path = str(tmp_path / "climate.nc")
    ds = gdal.GetDriverByName("netCDF").CreateMultiDimensional(path)
    root = ds.GetRootGroup()
    dims = [root.CreateDimension(n, None, None, s) for n, s in (("y", 3), ("x", 4))]
    for name in ("temp", "rain"):
        root.CreateMDArray(name, dims, gdal.ExtendedDataType.Create(gdal.GDT_Float32))
    del root, dims, ds
    return path
