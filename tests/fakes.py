"""Small stand-ins for the driver module's collaborators.

Tests rebind the module's globals (``_gdal``, ``env``, ``gdata``, ...) to these
through the ``rebind`` fixture, so every metadata-driven path can be driven
exactly, and every call the module makes can be checked.
"""
from __future__ import annotations


class FakeShadow:
    """A driver handle as the module recognises one: by its text form."""

    def __init__(self, name: str, metadata: dict[str, str] | None = None):
        self.name = name
        self.metadata = dict(metadata or {})

    def __repr__(self) -> str:
        return f"<Swig Object of type 'GDALDriverShadow *' for {self.name}>"


class FakeGdal:
    """A registry of fake drivers answering the binding calls the module makes."""

    def __init__(self, *drivers: FakeShadow):
        self.drivers = list(drivers)
        self.calls: list[tuple] = []

    def GetDriverCount(self):
        self.calls.append(("GetDriverCount",))
        return len(self.drivers)

    def GetDriver(self, i):
        self.calls.append(("GetDriver", i))
        return self.drivers[i] if 0 <= i < len(self.drivers) else None

    def GetDriverByName(self, name):
        self.calls.append(("GetDriverByName", name))
        for d in self.drivers:
            if d.name == name:
                return d
        return None

    def Driver_ShortName_get(self, shadow):
        self.calls.append(("Driver_ShortName_get", shadow))
        return shadow.name

    def MajorObject_GetMetadataItem(self, shadow, item):
        self.calls.append(("MajorObject_GetMetadataItem", shadow, item))
        return shadow.metadata.get(item)

    def Driver_Create(self, *args):
        self.calls.append(("Driver_Create",) + args)
        return ("handle",) + args


def option_list(*options: tuple[str, dict[str, str], list[str]]) -> str:
    """Option-list XML: each option as (name, attributes, values)."""
    parts = ["<OptionList>"]
    for name, attrs, values in options:
        attr_text = "".join(f' {k}="{v}"' for k, v in attrs.items())
        inner = "".join(f"<Value>{v}</Value>" for v in values)
        parts.append(f'<Option name="{name}"{attr_text}>{inner}</Option>')
    parts.append("</OptionList>")
    return "".join(parts)


def raster_shadow(name="FAKE", **metadata) -> FakeShadow:
    return FakeShadow(name, {"DCAP_RASTER": "YES", **metadata})


def vector_shadow(name="FAKEV", **metadata) -> FakeShadow:
    return FakeShadow(name, {"DCAP_VECTOR": "YES", **metadata})
