// The formats follow Python/ceval.c, Objects/funcobject.c and
// Objects/typeobject.c of CPython 3.11, so that a call of a member fails
// exactly as the same call of a Python function would.
//
// Holds: the message functions of messages.h. May touch: the ground floor.
#include "runtime/messages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ground/ref.h"

namespace kelvo::msg {

// Lists the names of the parameters left without a value. The first `end` entries of `slots` and
// `params` run in parallel, and a nullptr slot marks a missing argument. `missing` is the caller's
// own count, used only as a cross-check. The result is -1 on each path with an exception set,
// though it is not the TypeError if building the text fails.
[[gnu::cold]] int missing_arguments(PyObject* qualname, PyObject* params,
                                    PyObject* const* slots, Py_ssize_t end,
                                    Py_ssize_t missing) noexcept {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < end; i++) {
        if (slots[i] == nullptr) {
            // The repr supplies the quotes around each name in the message.
            Ref r = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(params, i)));
            if (!r || PyList_Append(names.get(), r.get()) < 0) {
                return -1;
            }
        }
    }
    Py_ssize_t len = PyList_GET_SIZE(names.get());
    // The check for less than one also protects the branches below: an empty list would reach the
    // last one and index item -2.
    if (len != missing || len < 1) {
        PyErr_SetString(PyExc_SystemError, "argument binder lost count of missing arguments");
        return -1;
    }
    Ref joined;
    if (len == 1) {
        joined = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (len == 2) {
        joined = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                                 PyList_GET_ITEM(names.get(), 1)));
    } else {
        // Three or more names. For 'a', 'b', 'c' the tail becomes ", 'b', and 'c'", the list is
        // cut to 'a', and joining gives "'a', 'b', and 'c'". The tail has to be formatted before
        // the slice is deleted, because it reads the two items that the deletion removes.
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U",
                                                   PyList_GET_ITEM(names.get(), len - 2),
                                                   PyList_GET_ITEM(names.get(), len - 1)));
        if (!tail || PyList_SetSlice(names.get(), len - 2, len, nullptr) < 0) {
            return -1;
        }
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!comma) {
            return -1;
        }
        Ref head = Ref::steal(PyUnicode_Join(comma.get(), names.get()));
        if (!head) {
            return -1;
        }
        joined = Ref::steal(PyUnicode_Concat(head.get(), tail.get()));
    }
    if (!joined) {
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", qualname,
                 static_cast<int>(len), "positional", len == 1 ? "" : "s", joined.get());
    return -1;
}

// `argcount` is the number of positional parameters and `defcount` how many of them have defaults.
// With 3 and 1, a call with 4 values reads "takes from 2 to 3 positional arguments but 4 were
// given".
[[gnu::cold]] int too_many_positional(PyObject* qualname, Py_ssize_t argcount,
                                      Py_ssize_t defcount, Py_ssize_t given) noexcept {
    Ref sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount));
    } else {
        // Zero takes the plural too: "takes 0 positional arguments but 1 was given".
        plural = argcount != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%zd", argcount));
    }
    if (!sig) {
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 qualname, sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
    return -1;
}

#if PY_VERSION_HEX >= 0x030D0000

namespace {

// The closest name, as _Py_CalculateSuggestions of Python/suggestions.c
// (CPython 3.13) finds it: a Levenshtein distance where a change of case
// costs half a move, and no more than a third of the letters changed.
constexpr std::size_t kMaxStringSize = 40;
// Costs are counted in half moves so that they stay integers: an added or dropped byte costs 2,
// and 'a' against 'A' costs 1.
constexpr std::size_t kMoveCost = 2;
constexpr std::size_t kCaseCost = 1;

std::size_t substitution_cost(char a, char b) noexcept {
    // Both cases of an ASCII letter share their low five bits, so a difference here rules out a
    // case change at once. Equal bits prove nothing yet: 'A' and '!' share them as well, and the
    // folding below tells them apart.
    if ((a & 31) != (b & 31)) {
        return kMoveCost;
    }
    if (a == b) {
        return 0;
    }
    if ('A' <= a && a <= 'Z') {
        a += 'a' - 'A';
    }
    if ('A' <= b && b <= 'Z') {
        b += 'a' - 'A';
    }
    return a == b ? kCaseCost : kMoveCost;
}

// Edit distance between two byte strings, in units where one move is 2. A result above `max_cost`
// only means "too far" and need not be the exact distance, so the caller has to compare it with
// the limit.
std::size_t levenshtein(const char* a, std::size_t a_size, const char* b, std::size_t b_size,
                        std::size_t max_cost) noexcept {
    if (a == b) {
        return 0;
    }
    // A shared prefix and suffix add nothing to the distance, and dropping them shortens the
    // table. "colour" and "color" shrink to "u" and an empty string, which the next test prices at
    // 2.
    while (a_size && b_size && a[0] == b[0]) {
        a++, b++, a_size--, b_size--;
    }
    while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) {
        a_size--, b_size--;
    }
    if (a_size == 0 || b_size == 0) {
        return (a_size + b_size) * kMoveCost;
    }
    // Keeps the row within `buffer`. Sizes are measured after trimming, so longer names still
    // compare when their differing middles are short.
    if (a_size > kMaxStringSize || b_size > kMaxStringSize) {
        return max_cost + 1;
    }
    // The shorter string goes into `a`, because the row has one cell per byte of `a`.
    if (b_size < a_size) {
        std::swap(a, b);
        std::swap(a_size, b_size);
    }
    // Each byte of length difference needs at least one insertion, so this lower bound can settle
    // the matter without the table.
    if ((b_size - a_size) * kMoveCost > max_cost) {
        return max_cost + 1;
    }
    std::size_t buffer[kMaxStringSize];
    // The row before any byte of `b` is used: reaching the first i + 1 bytes of `a` from nothing
    // costs 2, 4, 6 and so on.
    std::size_t tmp = kMoveCost;
    for (std::size_t i = 0; i < a_size; i++) {
        buffer[i] = tmp;
        tmp += kMoveCost;
    }
    std::size_t result = 0;
    for (std::size_t b_index = 0; b_index < b_size; b_index++) {
        char code = b[b_index];
        // One row serves as the whole table. `distance` carries the diagonal cell, `result` the
        // cell to the left, and `buffer[index]` the cell above until it is overwritten. The
        // diagonal must therefore be used for `substitute` before it is reloaded from the buffer.
        std::size_t distance = result = b_index * kMoveCost;
        std::size_t minimum = SIZE_MAX;
        for (std::size_t index = 0; index < a_size; index++) {
            std::size_t substitute = distance + substitution_cost(code, a[index]);
            distance = buffer[index];
            std::size_t insert_delete = std::min(result, distance) + kMoveCost;
            result = std::min(insert_delete, substitute);
            buffer[index] = result;
            minimum = std::min(minimum, result);
        }
        // Costs never fall from one row to the next, so once the cheapest cell is over the limit
        // the final one will be too.
        if (minimum > max_cost) {
            return max_cost + 1;
        }
    }
    return result;
}

/// The parameter closest to `name` (borrowed), nullptr when none is close or
/// on an error (cleared: the message then has no suggestion).
PyObject* suggestion(PyObject* params, PyObject* name) noexcept {
    Py_ssize_t name_size;
    const char* name_str = PyUnicode_AsUTF8AndSize(name, &name_size);
    if (name_str == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* best = nullptr;
    std::size_t best_distance = SIZE_MAX;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(params); i++) {
        PyObject* item = PyTuple_GET_ITEM(params, i);
        Py_ssize_t item_size;
        const char* item_str = PyUnicode_AsUTF8AndSize(item, &item_size);
        if (item_str == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        // An identical name is no suggestion. Skipping it also keeps `best_distance` above zero,
        // so the subtraction below cannot wrap.
        if (item_size == name_size && std::memcmp(item_str, name_str, item_size) == 0) {
            continue;
        }
        // The limit grows with both lengths, counted in UTF-8 bytes. For 6 and 5 it is 14 * 2 / 6
        // = 4, or two moves. For two one-letter names it is 10 / 6 = 1, so only a change of case
        // passes.
        std::size_t max_distance = static_cast<std::size_t>(name_size + item_size + 3) *
                                   kMoveCost / 6;
        // A later parameter must be strictly closer than the best so far, so on a tie the earlier
        // one stays.
        max_distance = std::min(max_distance, best_distance - 1);
        std::size_t distance = levenshtein(name_str, static_cast<std::size_t>(name_size),
                                           item_str, static_cast<std::size_t>(item_size),
                                           max_distance);
        if (distance > max_distance) {
            continue;
        }
        if (best == nullptr || distance < best_distance) {
            best = item;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace

#endif

[[gnu::cold]] int unexpected_keyword(PyObject* qualname, PyObject* keyword,
                                     [[maybe_unused]] PyObject* params) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // `close` is borrowed from `params`, which has to stay alive until the message is formatted.
    if (PyObject* close = suggestion(params, keyword)) {
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     qualname, keyword, close);
        return -1;
    }
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname,
                 keyword);
    return -1;
}

[[gnu::cold]] int multiple_values(PyObject* qualname, PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname,
                 keyword);
    return -1;
}

[[gnu::cold]] int keywords_must_be_strings(PyObject* qualname) noexcept {
    PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname);
    return -1;
}

[[gnu::cold]] int name_error(PyObject* name) noexcept {
    // A name that cannot be encoded as UTF-8 leaves the encoding error set in place of the
    // NameError.
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) {
        return -1;
    }
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", text);
    // CPython attaches the name for the "Did you mean" hints of tracebacks.
    PyObject *type, *value, *tb;
    // The exception is taken out of the thread state so that the attribute can be set with no
    // error pending, and normalised because `value` may still be a bare string rather than an
    // instance. PyErr_Restore then takes back all three references.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Failing to attach the name costs only the hint; the NameError is still raised.
    if (value && PyObject_SetAttrString(value, "name", name) < 0) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    return -1;
}

// `kind` is the bare type name: "__defaults__" and "tuple" give "__defaults__ must be set to a
// tuple object".
[[gnu::cold]] int must_be_set_to(const char* attribute, const char* kind) noexcept {
    PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", attribute, kind);
    return -1;
}

[[gnu::cold]] int no_super_class() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
    return -1;
}

[[gnu::cold]] int torn_down(PyObject* qualname) noexcept {
    PyErr_Format(PyExc_RuntimeError, "%U() was torn down with its module", qualname);
    return -1;
}

// The messages of dictiter_iternextkey in Objects/dictobject.c.
[[gnu::cold]] int dict_changed(bool size) noexcept {
    PyErr_SetString(PyExc_RuntimeError, size ? "dictionary changed size during iteration"
                                             : "dictionary keys changed during iteration");
    return -1;
}

[[gnu::cold]] int cannot_unpack(PyObject* seq) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(seq)->tp_name);
    return -1;
}

[[gnu::cold]] int not_enough_values(int expected, int got) noexcept {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", expected,
                 got);
    return -1;
}

[[gnu::cold]] int too_many_values(int expected) noexcept {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", expected);
    return -1;
}

// Overload for callers that know how many values there were: expected 2 and got 3 reads "(expected
// 2, got 3)".
[[gnu::cold]] int too_many_values(int expected, Py_ssize_t got) noexcept {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d, got %zd)", expected,
                 got);
    return -1;
}

// Both objects print as reprs, but the second is the type of `inst`, not its value, as in "not
// <class 'int'>".
[[gnu::cold]] int not_an_exception_instance(PyObject* cls, PyObject* inst) noexcept {
    PyErr_Format(PyExc_TypeError,
                 "calling %R should have returned an instance of BaseException, not %R", cls,
                 Py_TYPE(inst));
    return -1;
}

[[gnu::cold]] int not_an_exception() noexcept {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return -1;
}

[[gnu::cold]] int no_import_function() noexcept {
    PyErr_SetString(PyExc_ImportError, "__import__ not found");
    return -1;
}

// `shown` is the module name for the text, while `pkgname` becomes the exception's `name`
// attribute. They are separate because `import_from` passes a placeholder as `shown` when it has
// no usable name, and `pkgname` is then nullptr. Without `pkgpath` the location is reported as
// unknown and `initializing` is ignored.
[[gnu::cold]] int cannot_import(PyObject* name, PyObject* shown, PyObject* pkgname,
                                PyObject* pkgpath, bool initializing) noexcept {
    Ref message;
    if (pkgpath == nullptr) {
        message = Ref::steal(PyUnicode_FromFormat(
            "cannot import name %R from %R (unknown location)", name, shown));
    } else if (initializing) {
        message = Ref::steal(PyUnicode_FromFormat(
            "cannot import name %R from partially initialized module %R "
            "(most likely due to a circular import) (%S)",
            name, shown, pkgpath));
    } else {
        message = Ref::steal(
            PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, shown, pkgpath));
    }
    // If formatting failed, its own exception stays set. PyErr_SetImportError accepts nullptr for
    // the name and the path and stores None.
    if (message) {
        PyErr_SetImportError(message.get(), pkgname, pkgpath);
    }
    return -1;
}

[[gnu::cold]] int init_returned(PyObject* result) noexcept {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                 Py_TYPE(result)->tp_name);
    return -1;
}

// check_args_iterable of Python/ceval.c; from 3.15 it no longer names the callee.
[[gnu::cold]] int star_argument(const char* callee, PyObject* args) noexcept {
#if PY_VERSION_HEX >= 0x030F0000
    (void)callee;
    PyErr_Format(PyExc_TypeError, "Value after * must be an iterable, not %.200s",
                 Py_TYPE(args)->tp_name);
#else
    // `callee` is printed as given, so any parentheses after the function's name must already be
    // in it.
    PyErr_Format(PyExc_TypeError, "%s argument after * must be an iterable, not %.200s", callee,
                 Py_TYPE(args)->tp_name);
#endif
    return -1;
}

[[gnu::cold]] int metaclass_conflict() noexcept {
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a "
                    "(non-strict) subclass of the metaclasses of all its bases");
    return -1;
}

// `what` is a plural noun that completes "too many ...".
[[gnu::cold]] int table_too_small(const char* what) noexcept {
    PyErr_Format(PyExc_SystemError, "too many %s", what);
    return -1;
}

}  // namespace kelvo::msg

