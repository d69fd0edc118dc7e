// read_xml_to_dict(xlm_str): one of GDAL's option-list documents as a raw
// option catalogue. Each option element's own attribute mapping becomes the
// entry (changed in place, not copied), so later code can store more in it.
#include "lookup_cache.h"
#include "members.h"

namespace kelvo {

namespace {

/// `mapping.pop(key)`: an exact dict's own pop without the method call.
Ref pop(PyObject* mapping, PyObject* key) noexcept {
    if (PyDict_CheckExact(mapping)) {
        return Ref::steal(_PyDict_Pop(mapping, key, nullptr));
    }
    return callmethod(mapping, N.pop, key);
}

/// `[c.text for c in element]`.
Ref child_texts(PyObject* element) noexcept {
    Ref texts = Ref::steal(PyList_New(0));
    // One option's values: the walk over the options checks for signals.
    int done = texts ? for_each<false>(element, [&](PyObject* child) noexcept {
        Ref text = getattr(child, N.text);
        return (text && PyList_Append(texts.get(), text.get()) == 0) ? 0 : -1;
    }) : -1;
    return done < 0 ? Ref() : std::move(texts);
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
    Ref xet = KELVO_GLOBAL(f, xet);
    Ref root = xet ? callmethod(xet.get(), N.fromstring, xlm_str) : Ref();
    Ref result = root ? Ref::steal(PyDict_New()) : Ref();
    if (!result) {
        return nullptr;
    }
    int done = for_each(root.get(), [&](PyObject* option) noexcept {
        Ref attrib = getattr(option, N.attrib);
        Ref key = attrib ? pop(attrib.get(), N.name) : Ref();
        Ref values = key ? child_texts(option) : Ref();
        if (!values) {
            return -1;
        }
        if (PyList_GET_SIZE(values.get()) > 0 &&
            set_subscript(attrib.get(), N.value, values.get()) < 0) {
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
