// Classes are made the way a class statement makes them: the metaclass is
// found from the bases, its __prepare__ gives the namespace, the namespace is
// filled in definition order, and the metaclass is called with it, so that
// __set_name__ and __init_subclass__ run as usual.
//
// Holds: define_class, define_function and the defaults tuples. May touch: the
// ground floor and the rest of src/runtime.
#include "runtime/classes.h"

#include "runtime/messages.h"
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
        msg::metaclass_conflict();
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(winner);
}

/// The bases tuple: the class named by `def.base`, looked up in the
/// namespace as the class statement would look it up, or none.
Ref class_bases(const DefineContext& ctx, const ClassDef& def) noexcept {
    if (!def.base) {
        return Ref::steal(PyTuple_New(0));
    }
    Ref base_name = Ref::steal(PyUnicode_InternFromString(def.base));
    if (!base_name) {
        return {};
    }
    PyObject* base = PyDict_GetItemWithError(ctx.globals, base_name.get());  // borrowed
    if (!base) {
        if (!PyErr_Occurred()) {
            msg::name_error(base_name.get());
        }
        return {};
    }
    return Ref::steal(PyTuple_Pack(1, base));
}

/// The metaclass's `__prepare__` namespace with what the class statement
/// puts in first: `__module__`, `__qualname__`, `__doc__`.
Ref class_namespace(const DefineContext& ctx, const ClassDef& def, PyObject* meta,
                    PyObject* name, PyObject* bases) noexcept {
    Ref prepare = Ref::steal(PyObject_GetAttrString(meta, "__prepare__"));
    Ref ns = prepare ? call(prepare.get(), name, bases) : Ref();
    if (!ns) {
        return {};
    }
    PyObject* module_name = PyDict_GetItemWithError(ctx.globals, N.__name__);  // borrowed
    if (!module_name) {
        if (!PyErr_Occurred()) {
            set_key_error(N.__name__);
        }
        return {};
    }
    Ref doc = Ref::steal(PyUnicode_FromString(def.doc));
    if (!doc || PyMapping_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        PyMapping_SetItemString(ns.get(), "__qualname__", name) < 0 ||
        PyMapping_SetItemString(ns.get(), "__doc__", doc.get()) < 0) {
        return {};
    }
    return ns;
}

/// The functions of zero-argument super(), tied to their class once it exists.
struct SuperUsers {
    static constexpr int kMax = 4;
    Ref fns[kMax];
    int count = 0;
};

/// Fills the namespace with the members in definition order, each property
/// wrapped at its definition.
int add_members(const DefineContext& ctx, const ClassDef& def, PyObject* name, PyObject* ns,
                SuperUsers& super_users) noexcept {
    for (int i = 0; i < def.count; i++) {
        const MemberDef& m = def.members[i];
        Ref fn = make_member_function(ctx, m.fn, m.dflt, name);
        if (!fn) {
            return -1;
        }
        if (m.needs_class) {
            if (super_users.count == SuperUsers::kMax) {
                return msg::table_too_small("super() users in one class");
            }
            super_users.fns[super_users.count++] = Ref::borrow(fn.get());
        }
        Ref member = m.kind == Kind::property
                         ? call(reinterpret_cast<PyObject*>(&PyProperty_Type), fn.get())
                         : Ref::borrow(fn.get());
        if (!member || PyMapping_SetItemString(ns, m.fn.name, member.get()) < 0) {
            return -1;
        }
    }
    return 0;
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

Ref define_class(const DefineContext& ctx, const ClassDef& def) noexcept {
    Ref bases = class_bases(ctx, def);
    Ref name = bases ? Ref::steal(PyUnicode_InternFromString(def.name)) : Ref();
    PyObject* meta = name ? calculate_metaclass(bases.get()) : nullptr;  // borrowed
    Ref ns = meta ? class_namespace(ctx, def, meta, name.get(), bases.get()) : Ref();
    SuperUsers super_users;
    if (!ns || add_members(ctx, def, name.get(), ns.get(), super_users) < 0) {
        return {};
    }
    Ref cls = call(meta, name.get(), bases.get(), ns.get());
    if (!cls) {
        return {};
    }
    for (int i = 0; i < super_users.count; i++) {
        set_function_class(super_users.fns[i].get(), cls.get());
    }
    if (PyDict_SetItem(ctx.globals, name.get(), cls.get()) < 0) {
        return {};
    }
    return cls;
}

}  // namespace kelvo
