// The extension module: multi-phase initialisation (PEP 489) with module
// state (PEP 630), so that every import of it is a fresh, independent module.
// importlib.reload hands it back as it is, as for every extension module:
// the interpreter runs the exec slot once per module object.
//
// Executing the module fills its namespace in a fixed order: the names from
// the sibling `.base`, the two module functions, then the four classes.
// Nothing of `.base` is called while importing.
//
// The top floor: the one file that puts the others together. It readies the
// speed layer, has the runtime define what the members floor describes, and
// hands each new class to the speed layer's class calls.
//
// Holds: the module definition, its state and PyInit_driver. May touch every
// floor below: src/members' definitions, src/speed's layer and class calls,
// src/runtime, the ground floor; never a remembered lookup or a CPython
// internal directly.
#include "members/definitions.h"
#include "runtime/classes.h"
#include "runtime/imports.h"
#include "runtime/names.h"
#include "runtime/pyops.h"
#include "speed/class_call.h"
#include "speed/layer.h"

namespace kelvo {

namespace {

struct ModuleState {
    PyObject* function_type;
};

ModuleState* state_of(PyObject* module) noexcept {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

int bind_base_names(PyObject* globals, PyObject* builtins) noexcept {
    PyObject* const names[] = {N.error, N.gdata, N.dtypes, N.call_gdal_fun,
                               N.xet,   N.env,   N.mem_temp_path, N._gdal};
    constexpr Py_ssize_t count = sizeof(names) / sizeof(names[0]);
    Ref fromlist = Ref::steal(PyTuple_New(count));
    if (!fromlist) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        PyTuple_SET_ITEM(fromlist.get(), i, Py_NewRef(names[i]));
    }
    Ref base = import_sibling({globals, builtins, globals}, N.t_base, fromlist.get());
    if (!base) {
        return -1;
    }
    // Each name is bound before the next is fetched, as `from . import` does.
    for (PyObject* name : names) {
        Ref value = import_from(base.get(), name);
        if (!value || PyDict_SetItem(globals, name, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int module_exec(PyObject* module) noexcept {
    if (names_init() < 0 || prepare_speed_layer() < 0) {
        return -1;
    }
    Ref function_type = make_function_type(module);
    if (!function_type) {
        return -1;
    }
    ModuleState* state = state_of(module);
    Py_XSETREF(state->function_type, Py_NewRef(function_type.get()));

    PyObject* globals = PyModule_GetDict(module);  // borrowed
    Ref builtins_module = Ref::steal(PyImport_ImportModule("builtins"));
    if (!globals || !builtins_module) {
        return -1;
    }
    PyObject* builtins = PyModule_GetDict(builtins_module.get());  // borrowed
    if (!builtins) {
        return -1;
    }
    DefineContext ctx{function_type.get(), globals, builtins};

    if (bind_base_names(globals, builtins) < 0 ||
        define_function(ctx, to_driver_shadow_def, Default::True_) < 0 ||
        define_function(ctx, read_xml_to_dict_def, Default::none) < 0) {
        return -1;
    }
    for (const ClassDef* def : {&driver_class, &raster_driver_class, &vector_driver_class,
                                &drive_statistics_class}) {
        Ref cls = define_class(ctx, *def);
        if (!cls) {
            return -1;
        }
        // The speed layer alone decides whether calls of the class take its
        // shortcut.
        use_class_vectorcall(cls.get());
    }
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* state = state_of(module);
    if (state) {
        Py_VISIT(state->function_type);
    }
    return 0;
}

int module_clear(PyObject* module) noexcept {
    ModuleState* state = state_of(module);
    if (state) {
        Py_CLEAR(state->function_type);
    }
    return 0;
}

void module_free(void* module) noexcept { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "driver",
    nullptr,  // the module has no docstring
    sizeof(ModuleState),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

}  // namespace kelvo

// The interpreter that loads the module must be the feature release it was
// compiled for: object layouts, inline functions of the headers and the
// mirrored internals all differ between 3.11, 3.12 and 3.13, and nothing but
// this test stands between a wrong one and a crash. Only calls that every
// CPython 3 offers unchanged (the stable ABI) run before it.
PyMODINIT_FUNC PyInit_driver(void) {
    constexpr unsigned long kBuiltFor = PY_VERSION_HEX >> 16;
    if ((Py_Version >> 16) != kBuiltFor) {
        PyErr_Format(PyExc_ImportError,
                     "kelvo._algos.geo.driver was built for CPython %d.%d and cannot be "
                     "loaded into CPython %d.%d.%d: build it for this interpreter "
                     "(scripts/build.sh, or cmake -DPython3_EXECUTABLE=...)",
                     PY_MAJOR_VERSION, PY_MINOR_VERSION, static_cast<int>(Py_Version >> 24),
                     static_cast<int>((Py_Version >> 16) & 0xff),
                     static_cast<int>((Py_Version >> 8) & 0xff));
        return nullptr;
    }
    return PyModuleDef_Init(&kelvo::module_def);
}
