// The function type, after CPython's Objects/funcobject.c.
//
// Holds: the function type's slots and getsets, its vectorcall and the
// traceback entry of a failing member. May touch: the public C API, the rest
// of src/runtime and the ground floor; never a remembered
// lookup or a CPython internal.
#include <Python.h>
#include <frameobject.h>
#include <structmember.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "runtime/function_object.h"
#include "runtime/calls.h"
#include "runtime/messages.h"
#include "runtime/names.h"
#include "runtime/pyops.h"

namespace kelvo {

namespace {

inline KFunction* as_function(PyObject* o) noexcept { return reinterpret_cast<KFunction*>(o); }

// A failing call leaves an entry in the traceback, as a Python function's
// frame would, so a user sees which member failed (after _PyTraceback_Add).
void add_traceback_entry(KFunction* fn) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (fn->tb_code == nullptr) {
        const char* name = PyUnicode_AsUTF8(fn->qualname);
        const char* file = name ? PyUnicode_AsUTF8(fn->filename) : nullptr;
        fn->tb_code = file ? reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, 0)) : nullptr;
    }
    Ref frame = fn->tb_code ? Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
                                  PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(fn->tb_code),
                                  fn->globals, nullptr)))
                            : Ref();
    if (!frame) {
        // Keep the member's own exception: it matters more than this entry.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// Runs the member's C++ body on bound arguments.
inline PyObject* run(KFunction* fn, PyObject* const* args, PyObject* kwargs) noexcept {
    // The function holds itself while it runs, as a CPython frame holds its
    // function: the caller's reference may be the only one, and the body can
    // drop it (a getter that re-initialises its own property), while the
    // body, its frame and the traceback entry still read the function.
    Ref hold = Ref::borrow(reinterpret_cast<PyObject*>(fn));
    // Members call back into Python (overridden properties, fakes); a runaway
    // recursion must end in RecursionError, not in a C stack overflow.
    RecursionGuard guard;
    if (guard.enter(" while calling a Python object") < 0) {
        return nullptr;
    }
    Frame frame{fn, args, kwargs};
    PyObject* result = fn->impl(frame);
    guard.leave();
    if (result == nullptr) {
        add_traceback_entry(fn);
    }
    return result;
}

// Only the garbage collector's teardown of a cycle empties a function.
[[gnu::cold]] PyObject* torn_down(KFunction* fn) noexcept {
    msg::torn_down(fn->qualname);
    return nullptr;
}

// The call that needs binding: keywords, defaults, `**kwargs`, or an error.
[[gnu::noinline]] PyObject* bind_and_run(KFunction* fn, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) noexcept {
    PyObject* slots[kMaxParams];
    Ref kwdict;
    Ref hold_defaults;
    if (bind_arguments(fn, args, nargs, kwnames, slots, kwdict, hold_defaults) < 0) {
        return nullptr;
    }
    return run(fn, slots, kwdict.get());
}

}  // namespace

// func_vectorcall: bind, then run the member's C++ body.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    KFunction* fn = as_function(callable);
    if (fn->globals == nullptr) {
        return torn_down(fn);
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && nargs == fn->exact_nargs) {
        // Every parameter given by position: the caller's array is the frame.
        return run(fn, args, nullptr);
    }
    return bind_and_run(fn, args, nargs, kwnames);
}

namespace {

/// Whether a key of `kwargs` is not an exact str or names a parameter of
/// `fn`: such a call needs the full binder, for its checks and messages.
bool names_a_parameter(KFunction* fn, PyObject* kwargs) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed; nothing below runs Python code
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return true;
        }
        for (Py_ssize_t j = 0; j < fn->def->nparams; j++) {
            PyObject* param = PyTuple_GET_ITEM(fn->params, j);
            if (same_text(key, param)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

PyObject* call_with_kwargs(PyObject* callable, PyObject* const* args, size_t nargs,
                           PyObject* kwargs) noexcept {
    if (vectorcall_of(callable) == function_vectorcall) {
        KFunction* fn = as_function(callable);
        if (fn->globals != nullptr && fn->def->varkw &&
            static_cast<Py_ssize_t>(nargs) == fn->def->nparams && PyDict_CheckExact(kwargs) &&
            !names_a_parameter(fn, kwargs)) {
            // The callee's **kwargs is a dict of its own, as in Python.
            Ref own = Ref::steal(PyDict_Copy(kwargs));
            return own ? run(fn, args, own.get()) : nullptr;
        }
    }
    return PyObject_VectorcallDict(callable, args, nargs, kwargs);
}

namespace {

// func_descr_get: the function itself through the class, a bound method
// through an instance.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) noexcept {
    if (obj == Py_None || obj == nullptr) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    KFunction* fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
    Py_VISIT(fn->params);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->klass);
    Py_VISIT(fn->tb_code);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    KFunction* fn = as_function(self);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->builtins);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->klass);
    Py_CLEAR(fn->tb_code);
    // name, qualname, params and filename stay: messages and repr need them until the end.
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    KFunction* fn = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->params);
    Py_CLEAR(fn->filename);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->name); }

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        return msg::must_be_set_to("__name__", "string");
    }
    Py_XSETREF(as_function(self)->name, Py_NewRef(value));
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        return msg::must_be_set_to("__qualname__", "string");
    }
    Py_XSETREF(as_function(self)->qualname, Py_NewRef(value));
    Py_CLEAR(as_function(self)->tb_code);
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) noexcept {
    PyObject* d = as_function(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}

int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    // Deleting, or setting None, means "no defaults", as for Python functions.
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyTuple_Check(value)) {
        return msg::must_be_set_to("__defaults__", "tuple");
    }
    Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
    PyObject* d = as_function(self)->kwdefaults;
    return Py_NewRef(d ? d : Py_None);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        return msg::must_be_set_to("__kwdefaults__", "dict");
    }
    Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

// inspect.signature() and help() read this: the real parameters, with the
// defaults as they stand now.
PyObject* get_signature(PyObject* self, void*) noexcept {
    KFunction* fn = as_function(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) {
        return nullptr;
    }
    Ref parameter = getattr(inspect.get(), N.Parameter);
    Ref signature = parameter ? getattr(inspect.get(), N.Signature) : Ref();
    Ref positional = parameter ? getattr(parameter.get(), N.POSITIONAL_OR_KEYWORD) : Ref();
    Ref var_keyword = positional ? getattr(parameter.get(), N.VAR_KEYWORD) : Ref();
    if (!var_keyword) {
        return nullptr;
    }
    const Py_ssize_t nparams = fn->def->nparams;
    Ref params = Ref::steal(PyList_New(0));
    if (!params) {
        return nullptr;
    }
    Ref defaults = Ref::borrow(fn->defaults);
    Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    // inspect splits the parameters with slices, `positional[:n]` without
    // defaults and `positional[n:]` with `defaults[0]`, `defaults[1]`, ...,
    // where n = nparams - defcount; a negative n (more defaults than
    // parameters) counts from the end, as slices do.
    Py_ssize_t first_default = nparams - defcount;
    if (first_default < 0) {
        first_default = std::max<Py_ssize_t>(0, nparams + first_default);
    }
    for (Py_ssize_t i = 0; i < nparams; i++) {
        Ref kwargs = Ref::steal(PyDict_New());
        if (!kwargs) {
            return nullptr;
        }
        if (i >= first_default &&
            PyDict_SetItem(kwargs.get(), N.default_,
                           PyTuple_GET_ITEM(defaults.get(), i - first_default)) < 0) {
            return nullptr;
        }
        Ref args = Ref::steal(PyTuple_Pack(2, PyTuple_GET_ITEM(fn->params, i), positional.get()));
        if (!args) {
            return nullptr;
        }
        Ref p = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
        if (!p || PyList_Append(params.get(), p.get()) < 0) {
            return nullptr;
        }
    }
    if (fn->def->varkw) {
        Ref p = Ref::steal(PyObject_CallFunctionObjArgs(parameter.get(), N.kwargs,
                                                        var_keyword.get(), nullptr));
        if (!p || PyList_Append(params.get(), p.get()) < 0) {
            return nullptr;
        }
    }
    return PyObject_CallOneArg(signature.get(), params.get());
}

// Functions copy and pickle by reference, as Python functions do: pickle
// finds them again by module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getsets[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(KFunction, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(KFunction, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(KFunction, globals), READONLY, nullptr},
    {"__builtins__", T_OBJECT, offsetof(KFunction, builtins), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(KFunction, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(KFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(KFunction, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getsets},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "kelvo._algos.geo.driver.function",
    sizeof(KFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

/// A docstring as the compiler stores it. From CPython 3.13 on the compiler
/// removes the common indentation of the lines after the first
/// (_PyCompile_CleanDoc of Python/compile.c): the first line loses its
/// leading spaces, the others the smallest indentation among the lines that
/// are not blank, and blank lines become empty.
Ref docstring(const char* text) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    std::string_view doc(text);
    std::size_t margin = std::string_view::npos;
    for (std::size_t start = doc.find('\n'); start != std::string_view::npos;) {
        std::size_t end = doc.find('\n', start + 1);
        std::string_view line = doc.substr(start + 1, end == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : end - start - 1);
        std::size_t indent = line.find_first_not_of(' ');
        if (indent != std::string_view::npos) {
            margin = std::min(margin, indent);
        }
        start = end;
    }
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= doc.size()) {
        std::size_t end = doc.find('\n', pos);
        std::string_view line = doc.substr(pos, end == std::string_view::npos ? std::string_view::npos
                                                                             : end - pos);
        std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos) {
            line = {};
        } else if (first) {
            line.remove_prefix(indent);
        } else {
            line.remove_prefix(std::min(margin, indent));
        }
        out.append(line);
        first = false;
        if (end == std::string_view::npos) {
            break;
        }
        out.push_back('\n');
        pos = end + 1;
    }
    return Ref::steal(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
#else
    return Ref::steal(PyUnicode_FromString(text));
#endif
}

}  // namespace

Ref make_function_type(PyObject* module) noexcept {
    return Ref::steal(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
}

Ref make_function(PyObject* function_type, const FuncDef& def, PyObject* qualname_prefix,
                  PyObject* globals, PyObject* builtins, PyObject* defaults,
                  PyObject* closure) noexcept {
    if (def.nparams > kMaxParams) {
        msg::table_too_small("parameters for a module function");
        return {};
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    if (!name) {
        return {};
    }
    Ref qualname = qualname_prefix
                       ? Ref::steal(PyUnicode_FromFormat("%U.%U", qualname_prefix, name.get()))
                       : Ref::borrow(name.get());
    Ref doc = def.doc ? docstring(def.doc) : Ref::borrow(Py_None);
    Ref params = Ref::steal(PyTuple_New(def.nparams));
    if (!qualname || !doc || !params) {
        return {};
    }
    for (int i = 0; i < def.nparams; i++) {
        PyObject* p = PyUnicode_InternFromString(def.params[i]);
        if (!p) {
            return {};
        }
        PyTuple_SET_ITEM(params.get(), i, p);
    }
    // As for `def`, __module__ comes from the defining namespace's __name__.
    PyObject* module = PyDict_GetItemWithError(globals, N.__name__);  // borrowed
    if (!module && PyErr_Occurred()) {
        return {};
    }
    PyObject* file = PyDict_GetItemWithError(globals, N.__file__);  // borrowed
    if (!file && PyErr_Occurred()) {
        return {};
    }
    Ref filename = (file && PyUnicode_Check(file)) ? Ref::borrow(file)
                                                   : Ref::steal(PyUnicode_FromString("<native>"));
    if (!filename) {
        return {};
    }
    auto* type = reinterpret_cast<PyTypeObject*>(function_type);
    KFunction* fn = PyObject_GC_New(KFunction, type);
    if (!fn) {
        return {};
    }
    fn->vectorcall = function_vectorcall;
    fn->def = &def;
    fn->impl = def.impl;
    fn->exact_nargs = def.varkw ? -1 : def.nparams;
    fn->name = name.release();
    fn->qualname = qualname.release();
    fn->module = Py_NewRef(module ? module : Py_None);
    fn->doc = doc.release();
    fn->defaults = (defaults && defaults != Py_None) ? Py_NewRef(defaults) : nullptr;
    fn->kwdefaults = nullptr;
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    fn->globals = Py_NewRef(globals);
    fn->builtins = Py_NewRef(builtins);
    fn->params = params.release();
    fn->closure = Py_XNewRef(closure);
    fn->klass = nullptr;
    fn->filename = filename.release();
    fn->tb_code = nullptr;
    PyObject_GC_Track(fn);
    return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

void set_function_class(PyObject* fn, PyObject* klass) noexcept {
    Py_XSETREF(as_function(fn)->klass, Py_NewRef(klass));
}

Ref Frame::make_inner(const FuncDef& def, PyObject* qualname_prefix,
                      PyObject* closure) const noexcept {
    return make_function(reinterpret_cast<PyObject*>(Py_TYPE(fn)), def, qualname_prefix,
                         fn->globals, fn->builtins, nullptr, closure);
}

ImportScope Frame::import_scope() const noexcept { return {fn->globals, fn->builtins, Py_None}; }

PyObject* Frame::closure(int i) const noexcept { return PyTuple_GET_ITEM(fn->closure, i); }

PyObject* Frame::klass() const noexcept {
    if (fn->klass == nullptr) {
        msg::no_super_class();
    }
    return fn->klass;
}

}  // namespace kelvo
