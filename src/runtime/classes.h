// Static descriptions of the module's functions and classes, and the code that
// turns them into real function objects, `property` objects and classes.
//
// Holds: FuncDef tables' companions (MemberDef, ClassDef, DefineContext) and
// the builders. May touch: the ground floor and the rest of src/runtime.
#pragma once

#include "runtime/function.h"

namespace kelvo {

/// The default values a parameter list can end with.
enum class Default { none, True_, None_, shared_list, GTiff, ESRI_Shapefile, Float32 };

enum class Kind { method, property };

/// The parameter list of a getter.
inline constexpr const char* self_only[1] = {"self"};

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

/// The member of a read-only property whose getter takes only `self`.
constexpr MemberDef getter(const char* name, Impl impl, const char* doc) noexcept {
    return {Kind::property, {name, impl, self_only, 1, false, doc}};
}

/// A one-element defaults tuple (nullptr tuple for Default::none, no error).
Ref make_defaults(Default d) noexcept;

/// Defines a module-level function and binds it in the namespace.
int define_function(const DefineContext& ctx, const FuncDef& def, Default dflt) noexcept;

/// Runs the class-creation protocol for `def`, binds the class in the
/// namespace and returns it.
Ref define_class(const DefineContext& ctx, const ClassDef& def) noexcept;

}  // namespace kelvo
