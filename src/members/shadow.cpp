// _to_driver_shadow_(data, allow_error=True): whatever a caller holds for a
// GDAL driver, turned into the binding's driver handle. The handle is known
// by its text form alone, which works for the raw SWIG pointer and for the
// proxy objects of osgeo.gdal alike.
//
// Holds: _to_driver_shadow_. May touch: src/runtime (frame, names, pyops,
// classes, imports) and speed/access.h, through which it names what it reads;
// never a cache type or a CPython internal.
#include "members/definitions.h"
#include "members/members.h"

namespace kelvo {

namespace {

/// 1 when `obj.__repr__()` holds the driver marker, 0 when not, -1 on error.
int has_marker(PyObject* obj) noexcept {
    Ref text = call_method<id::__repr__>(obj);
    return text ? contains(text.get(), N.t_marker) : -1;
}

PyObject* to_driver_shadow(Frame& f) noexcept {
    Ref data = Ref::borrow(f.arg(0));
    PyObject* allow_error = f.arg(1);

    Ref driver_class = global<id::Driver>(f);
    if (!driver_class) {
        return nullptr;
    }
    int is_driver = is_instance<id::Driver>(data.get(), driver_class.get());
    if (is_driver < 0) {
        return nullptr;
    }
    if (is_driver) {
        data = own_attribute<id::_driver>(data.get());
        if (!data) {
            return nullptr;
        }
    }
    int found = has_marker(data.get());
    if (found) {
        return found < 0 ? nullptr : data.release();
    }
    // getattr(data, "this", None): only AttributeError means "absent".
    Ref inner = getattr(data.get(), N.this_);
    if (!inner) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
    } else {
        int usable = truth(inner.get());
        if (usable < 0) {
            return nullptr;
        }
        if (usable) {
            found = has_marker(inner.get());
            if (found) {
                return found < 0 ? nullptr : inner.release();
            }
        }
    }
    int quiet = truth(allow_error);
    if (quiet < 0) {
        return nullptr;
    }
    if (quiet) {
        Py_RETURN_NONE;
    }
    Ref head = Ref::steal(PyUnicode_FromString("Driver("));
    Ref tail = Ref::steal(PyUnicode_FromString(") is incorrect!"));
    if (!head || !tail) {
        return nullptr;
    }
    return raise_format_error(f, {head.get(), data.get(), tail.get()});
}

const char* const params[] = {"data", "allow_error"};

}  // namespace

const FuncDef to_driver_shadow_def = {"_to_driver_shadow_", to_driver_shadow, params, 2, false,
                                      nullptr};

}  // namespace kelvo
