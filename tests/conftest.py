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
