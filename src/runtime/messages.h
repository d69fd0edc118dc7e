// The interpreter's own messages, as the module repeats them wherever it
// does what the interpreter does (binding arguments, looking up names,
// importing, unpacking, raising, calling a class), and the SystemError of a
// table of the module too small for a definition. Kept cold and out of line;
// each sets the exception and returns -1.
//
// What is not here: the module's own FormatError texts, which the members
// build as f-strings where they raise them, and the ground floor's two import
// refusals (a build for another interpreter, layouts that moved), which stay
// with their checks below this floor.
//
// Holds: the declarations of those messages. May touch: the ground floor.
#pragma once

#include <Python.h>

namespace kelvo::msg {

/// "%U() missing %i required positional argument%s: %U"
int missing_arguments(PyObject* qualname, PyObject* params, PyObject* const* slots,
                      Py_ssize_t end, Py_ssize_t missing) noexcept;
/// "%U() takes %U positional argument%s but %zd %s given"
int too_many_positional(PyObject* qualname, Py_ssize_t argcount, Py_ssize_t defcount,
                        Py_ssize_t given) noexcept;
/// `params` is the tuple of parameter names: from CPython 3.13 on the
/// message suggests the closest one, as the interpreter's own does.
int unexpected_keyword(PyObject* qualname, PyObject* keyword, PyObject* params) noexcept;
int multiple_values(PyObject* qualname, PyObject* keyword) noexcept;
int keywords_must_be_strings(PyObject* qualname) noexcept;
/// NameError "name '%.200s' is not defined" with `.name` set.
int name_error(PyObject* name) noexcept;
int must_be_set_to(const char* attribute, const char* kind) noexcept;
int no_super_class() noexcept;
/// "%U() was torn down with its module": a function emptied by the
/// collector's teardown of a cycle.
int torn_down(PyObject* qualname) noexcept;
/// The iterator's RuntimeError for a dict that changed under it (its size,
/// or else its keys).
int dict_changed(bool size) noexcept;
/// UNPACK_SEQUENCE's messages for a target of `expected` names.
int cannot_unpack(PyObject* seq) noexcept;
int not_enough_values(int expected, int got) noexcept;
int too_many_values(int expected) noexcept;
// The count CPython 3.14+ adds for an exact list, tuple or dict.
int too_many_values(int expected, Py_ssize_t got) noexcept;
/// `raise cls` where calling cls gave `inst`, no exception.
int not_an_exception_instance(PyObject* cls, PyObject* inst) noexcept;
/// `raise obj` of something that is no exception.
int not_an_exception() noexcept;
/// A builtins namespace without `__import__`.
int no_import_function() noexcept;
/// IMPORT_FROM's ImportError for `name` missing from the module `shown`
/// (`pkgname`, or nullptr), found at `pkgpath` (a str, or nullptr when its
/// location is unknown), `initializing` when it is still being imported.
int cannot_import(PyObject* name, PyObject* shown, PyObject* pkgname, PyObject* pkgpath,
                  bool initializing) noexcept;
/// type_call's TypeError for an `__init__` that returned `result`.
int init_returned(PyObject* result) noexcept;
/// A `*args` that is no iterable, as the call `callee(*args)` refuses it.
int star_argument(const char* callee, PyObject* args) noexcept;
/// The class statement's metaclass conflict.
int metaclass_conflict() noexcept;
/// SystemError: a definition needs more than a table of the module holds.
int table_too_small(const char* what) noexcept;

}  // namespace kelvo::msg
