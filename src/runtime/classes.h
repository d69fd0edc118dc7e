// Static descriptions of the module's functions and classes, and the code that
// turns them into real function objects, `property` objects and classes.
//
// Holds: FuncDef tables' companions (MemberDef, ClassDef, DefineContext) and
// the definitions each member file exports. May touch: the public C API, the
// rest of src/runtime and speed/calls.h (the call protocol); never a
// remembered lookup or a CPython internal.
#pragma once

#include "runtime/function.h"

namespace kelvo {

/// The default values a parameter list can end with.
enum class Default { none, True_, None_, shared_list, GTiff, ESRI_Shapefile, Float32 };

enum class Kind { method, property };

struct MemberDef {
    Kind kind;
    FuncDef fn;
    Default dflt = Default::none;
    bool needs_class = false;  ///< uses zero-argument super()
};

struct ClassDef {
    const char* name;
    const char* doc;
    const char* base;  ///< module global naming the base class, or nullptr
    const MemberDef* members;
    int count;
};

/// What every definition needs from the module being filled.
struct DefineContext {
    PyObject* function_type;
    PyObject* globals;   ///< the module namespace
    PyObject* builtins;  ///< the builtins namespace
};

/// A one-element defaults tuple (nullptr tuple for Default::none, no error).
Ref make_defaults(Default d) noexcept;

/// Defines a module-level function and binds it in the namespace.
int define_function(const DefineContext& ctx, const FuncDef& def, Default dflt) noexcept;

/// Lets calls of a newly made class skip type_call's argument tuple when
/// the class is one whose instances object makes and which initialises
/// them with the module's own `__init__` (class_call.cpp).
void use_class_vectorcall(PyObject* cls) noexcept;

/// Runs the class-creation protocol for `def` and binds the class.
int define_class(const DefineContext& ctx, const ClassDef& def) noexcept;

// The definitions themselves, each in the file of its class or concern.
extern const FuncDef to_driver_shadow_def;
extern const FuncDef read_xml_to_dict_def;
extern const ClassDef driver_class;
extern const ClassDef raster_driver_class;
extern const ClassDef vector_driver_class;
extern const ClassDef drive_statistics_class;

}  // namespace kelvo
