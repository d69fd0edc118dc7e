// read_xml_to_dict(xlm_str): one of GDAL's option-list documents as a raw
// option catalogue. Each option element's own attribute mapping becomes the
// entry (changed in place, not copied), so later code can store more in it.
//
// Holds: read_xml_to_dict. May touch: src/runtime (frame, names, pyops,
// classes, imports) and speed/access.h, through which it names what it reads;
// never a cache type or a CPython internal.
#include <cstring>

#include "members/members.h"

namespace kelvo {

namespace {

/// `mapping.pop(key)`: an exact dict's own pop without the method call.
Ref pop(PyObject* mapping, PyObject* key) noexcept {
    if (PyDict_CheckExact(mapping)) {
        return Ref::steal(_PyDict_Pop(mapping, key, nullptr));
    }
    return callmethod(mapping, N.pop, key);
}

/// Whether `o` is an Element of the C accelerator (Modules/_elementtree.c):
/// a static type, which no class made in Python can pass for.
bool is_c_element(PyObject* o) noexcept {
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

/// `for child in element: ...`, as for_each. The C accelerator's Element has
/// no __iter__, so Python walks it as a sequence up to its IndexError; its
/// items end exactly at its length, read anew at each step as the body
/// might change it, so the walk can stop there without raising.
template <bool kCheckSignals, class Body>
int for_each_child(PyObject* element, Body body) noexcept {
    if (!is_c_element(element)) {
        return for_each<kCheckSignals>(element, body);
    }
    PySequenceMethods* seq = Py_TYPE(element)->tp_as_sequence;
    for (Py_ssize_t i = 0;; i++) {
        Py_ssize_t n = seq->sq_length(element);
        if (n < 0) {
            return -1;
        }
        if (i >= n) {
            return 0;
        }
        if (kCheckSignals && check_signals() < 0) {
            return -1;
        }
        Ref child = Ref::steal(seq->sq_item(element, i));
        if (!child) {
            return -1;
        }
        if (int r = body(child.get()); r != 0) {
            return r;
        }
    }
}

/// `values = [c.text for c in element]`; `values` stays empty when the
/// element has no children, as no empty list is ever stored. -1 on error.
int child_texts(PyObject* element, Ref& values) noexcept {
    // One option's values: the walk over the options checks for signals.
    int done = for_each_child<false>(element, [&](PyObject* child) noexcept {
        if (!values && !(values = Ref::steal(PyList_New(0)))) {
            return -1;
        }
        Ref text = c_attribute<id::text>(child);
        return (text && PyList_Append(values.get(), text.get()) == 0) ? 0 : -1;
    });
    return done < 0 ? -1 : 0;
}

PyObject* read_xml_to_dict(Frame& f) noexcept {
    PyObject* xlm_str = f.arg(0);
    int given = truth(xlm_str);
    if (given < 0) {
        return nullptr;
    }
    if (!given) {
        return PyDict_New();
    }
    Ref xet = global<id::xet>(f);
    Ref root = xet ? callmethod(xet.get(), N.fromstring, xlm_str) : Ref();
    Ref result = root ? Ref::steal(PyDict_New()) : Ref();
    if (!result) {
        return nullptr;
    }
    int done = for_each_child<true>(root.get(), [&](PyObject* option) noexcept {
        Ref attrib = c_attribute<id::attrib>(option);
        Ref key = attrib ? pop(attrib.get(), N.name) : Ref();
        Ref values;
        if (!key || child_texts(option, values) < 0) {
            return -1;
        }
        if (values && set_subscript(attrib.get(), N.value, values.get()) < 0) {
            return -1;
        }
        return PyDict_SetItem(result.get(), key.get(), attrib.get());
    });
    return done < 0 ? nullptr : result.release();
}

const char* const params[] = {"xlm_str"};

}  // namespace

const FuncDef read_xml_to_dict_def = {"read_xml_to_dict", read_xml_to_dict, params, 1, false,
                                      nullptr};

}  // namespace kelvo
