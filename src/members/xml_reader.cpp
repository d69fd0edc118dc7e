// read_xml_to_dict(xlm_str): one of GDAL's option-list documents as a raw
// option catalogue. Each option element's own attribute mapping becomes the
// entry (changed in place, not copied), so later code can store more in it.
//
// Holds: read_xml_to_dict. May touch: src/runtime (frame, names, pyops,
// classes, imports), speed/access.h, through which it names what it reads,
// and speed/element_walk.h, through which it walks the parsed elements;
// never a cache type or a CPython internal.
#include "members/definitions.h"
#include "members/members.h"
#include "speed/element_walk.h"

namespace kelvo {

namespace {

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
        Ref key = attrib ? pop_entry(attrib.get(), N.name) : Ref();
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
