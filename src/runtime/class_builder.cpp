// Classes are made the way a class statement makes them: the metaclass is
// found from the bases, its __prepare__ gives the namespace, the namespace is
// filled in definition order, and the metaclass is called with it, so that
// __set_name__ and __init_subclass__ run as usual.
//
// Holds: define_class, define_function and the defaults tuples. May touch: the
// public C API, the rest of src/runtime and speed/calls.h (the call protocol);
// never a remembered lookup or a CPython internal.
// A new class is handed to use_class_vectorcall (speed/class_call.cpp),
// which alone decides whether its calls take the shortcut.
#include "runtime/classes.h"
#include "runtime/names.h"
#include "runtime/pyops.h"

namespace kelvo {

Ref make_defaults(Default d) noexcept {
    PyObject* value = nullptr;  // borrowed
    Ref made;
    switch (d) {
    case Default::none:
        return {};
    case Default::True_:
        value = Py_True;
        break;
    case Default::None_:
        value = Py_None;
        break;
    case Default::shared_list:
        // One list for every call that omits the argument, as `def f(x=[])`.
        made = Ref::steal(PyList_New(0));
        value = made.get();
        break;
    case Default::GTiff:
        value = N.t_GTiff;
        break;
    case Default::ESRI_Shapefile:
        value = N.t_ESRI_Shapefile;
        break;
    case Default::Float32:
        value = N.t_Float32;
        break;
    }
    if (!value) {
        return {};
    }
    return Ref::steal(PyTuple_Pack(1, value));
}

namespace {

Ref make_member_function(const DefineContext& ctx, const FuncDef& def, Default dflt,
                         PyObject* qualname_prefix) noexcept {
    Ref defaults = make_defaults(dflt);
    if (!defaults && PyErr_Occurred()) {
        return {};
    }
    return make_function(ctx.function_type, def, qualname_prefix, ctx.globals, ctx.builtins,
                         defaults.get(), nullptr);
}

// _PyType_CalculateMetaclass of Objects/typeobject.c.
PyObject* calculate_metaclass(PyObject* bases) noexcept {
    PyTypeObject* winner = &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); i++) {
        PyTypeObject* tmp = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, tmp)) {
            continue;
        }
        if (PyType_IsSubtype(tmp, winner)) {
            winner = tmp;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(winner);
}

}  // namespace

int define_function(const DefineContext& ctx, const FuncDef& def, Default dflt) noexcept {
    Ref fn = make_member_function(ctx, def, dflt, nullptr);
    if (!fn) {
        return -1;
    }
    Ref name = getattr(fn.get(), N.__name__);
    if (!name) {
        return -1;
    }
    return PyDict_SetItem(ctx.globals, name.get(), fn.get());
}

int define_class(const DefineContext& ctx, const ClassDef& def) noexcept {
    Ref bases;
    if (def.base) {
        Ref base_name = Ref::steal(PyUnicode_InternFromString(def.base));
        if (!base_name) {
            return -1;
        }
        // The base is looked up in the namespace as the class statement would.
        PyObject* base = PyDict_GetItemWithError(ctx.globals, base_name.get());  // borrowed
        if (!base) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%s' is not defined", def.base);
            }
            return -1;
        }
        bases = Ref::steal(PyTuple_Pack(1, base));
    } else {
        bases = Ref::steal(PyTuple_New(0));
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    if (!bases || !name) {
        return -1;
    }
    PyObject* meta = calculate_metaclass(bases.get());  // borrowed
    if (!meta) {
        return -1;
    }
    Ref prepare = Ref::steal(PyObject_GetAttrString(meta, "__prepare__"));
    Ref ns = prepare ? call(prepare.get(), name.get(), bases.get()) : Ref();
    if (!ns) {
        return -1;
    }
    PyObject* module_name = PyDict_GetItemWithError(ctx.globals, N.__name__);  // borrowed
    if (!module_name) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_KeyError, "__name__");
        }
        return -1;
    }
    Ref doc = Ref::steal(PyUnicode_FromString(def.doc));
    if (!doc || PyMapping_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        PyMapping_SetItemString(ns.get(), "__qualname__", name.get()) < 0 ||
        PyMapping_SetItemString(ns.get(), "__doc__", doc.get()) < 0) {
        return -1;
    }
    // Functions that use zero-argument super() are tied to the class once it exists.
    Ref needs_class[4];
    int n_needs_class = 0;
    for (int i = 0; i < def.count; i++) {
        const MemberDef& m = def.members[i];
        Ref fn = make_member_function(ctx, m.fn, m.dflt, name.get());
        if (!fn) {
            return -1;
        }
        if (m.needs_class) {
            if (n_needs_class == 4) {
                PyErr_SetString(PyExc_SystemError, "too many super() users in one class");
                return -1;
            }
            needs_class[n_needs_class++] = Ref::borrow(fn.get());
        }
        Ref member = m.kind == Kind::property
                         ? call(reinterpret_cast<PyObject*>(&PyProperty_Type), fn.get())
                         : Ref::borrow(fn.get());
        if (!member || PyMapping_SetItemString(ns.get(), m.fn.name, member.get()) < 0) {
            return -1;
        }
    }
    Ref cls = call(meta, name.get(), bases.get(), ns.get());
    if (!cls) {
        return -1;
    }
    for (int i = 0; i < n_needs_class; i++) {
        set_function_class(needs_class[i].get(), cls.get());
    }
    use_class_vectorcall(cls.get());
    return PyDict_SetItem(ctx.globals, name.get(), cls.get());
}

}  // namespace kelvo
