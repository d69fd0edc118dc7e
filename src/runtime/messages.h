// Every user-facing message text of the module's own runtime, kept cold and
// out of line. Each sets the exception and returns -1 (or nullptr).
//
// Holds: the declarations of every runtime message. May touch: the public C
// API, the rest of src/runtime and speed/calls.h (the call protocol); never a
// remembered lookup or a CPython internal.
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

}  // namespace kelvo::msg
