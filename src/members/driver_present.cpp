// A driver as one line of text and as a notebook HTML block.
//
// Holds: Driver's __repr__, __str__ and _repr_html_. May touch: src/runtime
// (frame, names, pyops, classes, imports) and speed/access.h, through which it
// names what it reads; never a cache type or a CPython internal.
#include "members/driver_members.h"
#include "members/members.h"

namespace kelvo::driver {

PyObject* str(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    // f"{self.name} - {self.category}": each placeholder is read and
    // formatted before the next one is read.
    Ref name = getattr(self, N.name);
    Ref name_text = name ? fstring_part(name.get()) : Ref();
    Ref category = name_text ? getattr(self, N.category) : Ref();
    Ref category_text = category ? fstring_part(category.get()) : Ref();
    Ref sep = category_text ? Ref::steal(PyUnicode_FromString(" - ")) : Ref();
    return sep ? fstring({name_text.get(), sep.get(), category_text.get()}).release() : nullptr;
}

PyObject* repr(Frame& f) noexcept { return callmethod(f.arg(0), N.__str__).release(); }

PyObject* repr_html(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    Ref gdata = global<id::gdata>(f);
    Ref builder = gdata ? callmethod(gdata.get(), N.KELVOHTMLDetails) : Ref();
    Ref base_info = builder ? Ref::steal(PyDict_New()) : Ref();
    if (!base_info) {
        return nullptr;
    }
    const std::pair<PyObject*, PyObject*> summary[] = {{N.t_Name, N.name},
                                                       {N.t_Category, N.category},
                                                       {N.t_Creatable, N.creatable},
                                                       {N.t_Extension, N.extension}};
    for (auto [label, property] : summary) {
        Ref value = getattr(self, property);
        if (!value || PyDict_SetItem(base_info.get(), label, value.get()) < 0) {
            return nullptr;
        }
    }
    Ref done = callmethod(builder.get(), N.set_base_info, base_info.get());
    Ref data = done ? Ref::steal(PyDict_New()) : Ref();
    if (!data) {
        return nullptr;
    }
    const std::pair<PyObject*, PyObject*> sections[] = {
        {N.t_Creation_Options, N.creation_options_info},
        {N.t_Open_Options, N.open_options_info}};
    for (auto [title, property] : sections) {
        Ref catalogue = getattr(self, property);
        if (!catalogue || PyDict_SetItem(data.get(), title, catalogue.get()) < 0) {
            return nullptr;
        }
    }
    done = callmethod(builder.get(), N.add_details, data.get());
    return done ? callmethod(builder.get(), N.to_html).release() : nullptr;
}

}  // namespace kelvo::driver
