// Owned references.
//
// Rules of use:
//  * `Ref` owns exactly one strong reference or nothing. It is created only
//    through `Ref::steal` (take over a new reference, as returned by most of
//    the C API) or `Ref::borrow` (add a strong reference to a borrowed one).
//    There is no implicit conversion from `PyObject*`, so a bare `PyObject*`
//    anywhere in this module always means a borrowed reference.
//  * An empty `Ref` after an API call means "failed, exception set", following
//    CPython's own NULL convention; callers return nullptr / -1 in turn.
//  * `release()` hands the reference back to CPython (e.g. as a return value).
//
// Holds: Ref. May touch: Python.h only.
#pragma once

#include <Python.h>

#include <utility>

namespace kelvo {

class [[nodiscard]] Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Always inlined: with link-time optimisation the compiler may otherwise
    // make an out-of-line function of the destructor, a call per Ref.
    [[gnu::always_inline]] Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    [[gnu::always_inline]] Ref& operator=(Ref&& other) noexcept {
        PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    [[gnu::always_inline]] ~Ref() { Py_XDECREF(p_); }

    /// Takes over a new reference (possibly NULL).
    [[gnu::always_inline]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    /// Adds a strong reference to a borrowed one (possibly NULL).
    [[gnu::always_inline]] static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    /// The borrowed pointer; ownership stays here.
    PyObject* get() const noexcept { return p_; }
    /// Gives up ownership: the caller now owns the reference.
    [[nodiscard, gnu::always_inline]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    [[gnu::always_inline]] void reset() noexcept { Py_CLEAR(p_); }

private:
    [[gnu::always_inline]] explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace kelvo
