// `from .module import name` and `import`, run as the interpreter runs them.
//
// Holds: the import helpers of imports.h. May touch: the public C API, the
// rest of src/runtime and the ground floor; never a
// remembered lookup or a CPython internal.
#include "runtime/imports.h"

#include "runtime/messages.h"
#include "runtime/names.h"
#include "runtime/pyops.h"

namespace kelvo {

// import_name of Python/ceval.c (CPython 3.11): whatever `__import__` the
// builtins hold now is called, so an import hook sees the import. The
// original is called too rather than bypassed; it does the same work.
Ref import_sibling(const ImportScope& scope, PyObject* module, PyObject* fromlist) noexcept {
    PyObject* import_func = PyDict_GetItemWithError(scope.builtins, N.__import__);  // borrowed
    if (!import_func) {
        if (!PyErr_Occurred()) {
            msg::no_import_function();
        }
        return {};
    }
    Ref hold = Ref::borrow(import_func);
    Ref level = Ref::steal(PyLong_FromLong(1));
    if (!level) {
        return {};
    }
    PyObject* argv[] = {module, scope.globals, scope.locals, fromlist, level.get()};
    return Ref::steal(PyObject_Vectorcall(hold.get(), argv, 5, nullptr));
}

// import_from of Python/ceval.c (CPython 3.11).
Ref import_from(PyObject* module, PyObject* name) noexcept {
    Ref x = getattr(module, name);
    if (x) {
        return x;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return {};
    }
    PyErr_Clear();
    // A circular relative import may have the submodule only in sys.modules.
    Ref pkgname = getattr(module, N.__name__);
    if (!pkgname) {
        PyErr_Clear();
    } else if (!PyUnicode_Check(pkgname.get())) {
        pkgname.reset();
    } else {
        Ref fullname = Ref::steal(PyUnicode_FromFormat("%U.%U", pkgname.get(), name));
        if (!fullname) {
            return {};
        }
        x = Ref::steal(PyImport_GetModule(fullname.get()));
        if (x || PyErr_Occurred()) {
            return x;
        }
    }
    Ref pkgpath = Ref::steal(PyModule_GetFilenameObject(module));
    Ref shown = pkgname ? Ref::borrow(pkgname.get())
                        : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!shown) {
        return {};
    }
    if (!pkgpath || !PyUnicode_Check(pkgpath.get())) {
        PyErr_Clear();
        msg::cannot_import(name, shown.get(), pkgname.get(), nullptr, false);
        return {};
    }
    Ref spec = getattr(module, N.__spec__);
    int initializing = 0;
    if (spec) {
        Ref flag = getattr(spec.get(), N._initializing);
        initializing = flag ? truth(flag.get()) : 0;
    }
    PyErr_Clear();
    if (initializing < 0) {
        initializing = 0;
    }
    msg::cannot_import(name, shown.get(), pkgname.get(), pkgpath.get(), initializing != 0);
    return {};
}

Ref import_name(const ImportScope& scope, PyObject* module, PyObject* name) noexcept {
    Ref fromlist = Ref::steal(PyTuple_Pack(1, name));
    if (!fromlist) {
        return {};
    }
    Ref mod = import_sibling(scope, module, fromlist.get());
    if (!mod) {
        return {};
    }
    return import_from(mod.get(), name);
}

}  // namespace kelvo
