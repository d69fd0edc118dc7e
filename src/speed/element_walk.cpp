// The out-of-line halves of element_walk.h.
//
// Holds: is_c_element and pop_entry. May touch: the public C API (a type's
// name, the dict's pop), the ground floor and src/runtime's pyops and names.
#include "speed/element_walk.h"

#include <cstring>

#include "runtime/names.h"

namespace kelvo {

bool is_c_element(PyObject* o) noexcept {
    // The type is remembered once its name has been seen: the accelerator's
    // static type lives as long as the process.
    static PyTypeObject* element_type = nullptr;
    PyTypeObject* tp = Py_TYPE(o);
    if (tp == element_type) {
        return true;
    }
    if (element_type == nullptr && !(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
        std::strcmp(tp->tp_name, "xml.etree.ElementTree.Element") == 0) {
        element_type = tp;
        return true;
    }
    return false;
}

Ref pop_entry(PyObject* mapping, PyObject* key) noexcept {
    if (PyDict_CheckExact(mapping)) {
#if PY_VERSION_HEX >= 0x030D0000
        PyObject* value = nullptr;
        int found = PyDict_Pop(mapping, key, &value);
        if (found == 0) {
            set_key_error(key);
        }
        return Ref::steal(value);
#else
        return Ref::steal(_PyDict_Pop(mapping, key, nullptr));
#endif
    }
    return callmethod(mapping, N.pop, key);
}

}  // namespace kelvo
