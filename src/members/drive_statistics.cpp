// class DriveStatistics: a snapshot of GDAL's driver registry as generic
// Driver objects, with lookups, capability lists and a notebook table.
//
// Holds: DriveStatistics' members and class table. May touch: src/runtime
// (frame, names, pyops, classes, imports) and speed/access.h, through which it
// names what it reads; never a cache type or a CPython internal.
#include "runtime/imports.h"
#include "runtime/messages.h"
#include "members/definitions.h"
#include "members/members.h"

namespace kelvo {

namespace {

// Builds a snapshot of GDAL's driver registry as a list in `_drivers` and answers lookups,
// filters, length and an HTML table from it. `init` must run first, since the other members read
// that list, either through this helper or through the object's own subscript, length and
// properties. The filters share `select`, which makes a new list per call. For the table,
// `repr_html` chooses rows and columns with `select_shown`, then writes the totals, the rows and
// last the header. Along the way an empty Ref or -1 means a Python exception is set, and the steps
// chained behind it are skipped.
Ref drivers_of(PyObject* self) noexcept { return own_attribute<id::_drivers>(self); }

PyObject* init(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    // The empty list is stored before any driver is made, because the loop below fetches
    // `_drivers` from `self` to append to it. Running `__init__` again starts over with a new
    // list.
    Ref drivers = Ref::steal(PyList_New(0));
    if (!drivers || set_own_attribute<id::_drivers>(self, drivers.get()) < 0) {
        return nullptr;
    }
    Ref gdal = global<id::_gdal>(f);
    Ref count_fn = gdal ? module_attribute<id::GetDriverCount>(gdal.get()) : Ref();
    Ref count = count_fn ? call(count_fn.get()) : Ref();
    // With a count of 3 the range gives 0, 1, 2, so a driver's place in the list equals its index
    // in the registry.
    Ref indices = count ? call(reinterpret_cast<PyObject*>(&PyRange_Type), count.get()) : Ref();
    // `dr = Driver(i)`, then `self._drivers.append(dr)`: the list is read
    // anew at every append, so a rebinding made meanwhile is followed.
    int done = indices ? for_each(indices.get(), [&](PyObject* i) noexcept {
        // `Driver` is looked up in the globals for each index, as the loop body in Python would
        // do, so a rebinding during the loop takes effect.
        Ref driver_class = global<id::Driver>(f);
        Ref dr = driver_class ? call(driver_class.get(), i) : Ref();
        Ref current = dr ? drivers_of(self) : Ref();
        Method append = current ? Method::load(current.get(), N.append) : Method();
        // The None that `append` returns is a live reference and counts as success; only an empty
        // result gives -1.
        return (append && append(dr.get())) ? 0 : -1;
    }) : -1;
    // This catches a failure before the loop as well as one inside it. Drivers appended before the
    // failure stay in `self._drivers`.
    if (done < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* getitem(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    PyObject* indices = f.arg(1);
    // bool is a subclass of int, so `stats[True]` takes this branch and gives the driver at
    // position 1.
    if (PyLong_Check(indices)) {
        // The list's own rules: negative keys count from the end, and a key
        // past the end raises IndexError, which ends iteration.
        Ref drivers = drivers_of(self);
        return drivers ? PyObject_GetItem(drivers.get(), indices) : nullptr;
    }
    // `name = str(indices).lower()`, then `for dr in self._drivers`.
    Ref text = Ref::steal(PyObject_Str(indices));
    // A key of "GTiff" becomes "gtiff" once, before the loop, and each driver's name is then
    // compared without regard to case.
    Ref wanted = text ? callmethod(text.get(), N.lower) : Ref();
    Ref drivers = wanted ? drivers_of(self) : Ref();
    // Lives outside the lambda and takes its own strong reference, because `dr` is only borrowed
    // for the length of one step.
    Ref found;
    int done = drivers ? for_each(drivers.get(), [&](PyObject* dr) noexcept {
        Ref name = property_value<id::name>(dr);
        int same = name ? lower_equals(name.get(), wanted.get()) : -1;
        // A match returns 1 from the lambda, which comes out as a positive `done`; 0 moves on to
        // the next driver and -1 reports an error.
        if (same > 0) {
            found = Ref::borrow(dr);
        }
        return same;
    }) : -1;
    // Nonzero covers both an error (-1) and a match (1). Only 0, meaning that no name matched,
    // reaches the raise below.
    if (done) {
        return done < 0 ? nullptr : found.release();
    }
    // The message gets the key as the caller passed it, not the lower-cased text.
    return raise_not_a_kind(f, indices, " is not a driver!");
}

PyObject* len(Frame& f) noexcept {
    // The length is asked through the object protocol and not a list macro, since `_drivers` may
    // have been rebound to something other than a list.
    Ref drivers = drivers_of(f.arg(0));
    Py_ssize_t n = drivers ? PyObject_Length(drivers.get()) : -1;
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

/// The drivers for which `test(dr)` is 1, in registry order.
template <class Test>
PyObject* select(PyObject* self, Test test) noexcept {
    Ref drivers = drivers_of(self);
    // The result is a new list, so a caller who changes it leaves the snapshot as it was.
    Ref result = drivers ? Ref::steal(PyList_New(0)) : Ref();
    int done = result ? for_each(drivers.get(), [&](PyObject* dr) noexcept {
        int keep = test(dr);
        // A verdict of 1 must not be passed on, as it would read as a match does in `getitem`. It
        // is replaced by the append's own result, 0 on success or -1. Verdicts 0 and -1 go through
        // unchanged.
        return keep <= 0 ? keep : PyList_Append(result.get(), dr);
    }) : -1;
    // On failure the partly filled list is dropped by its Ref and the caller sees only the
    // exception.
    return done < 0 ? nullptr : result.release();
}

/// The drivers whose `dr.<flag>` is true.
template <Name flag>
PyObject* with_flag(Frame& f) noexcept {
    return select(f.arg(0), [](PyObject* dr) noexcept {
        Ref value = property_value<flag>(dr);
        // The value is judged by Python truth, so it need not be a bool. An empty value means the
        // property raised and ends the selection.
        return value ? truth(value.get()) : -1;
    });
}

/// The drivers whose `dr.category` contains `word`.
template <Name word>
PyObject* with_kind(Frame& f) noexcept {
    return select(f.arg(0), [](PyObject* dr) noexcept {
        Ref category = property_value<id::category>(dr);
        // This is a containment test and not equality, so a driver whose category names both kinds
        // appears in both `rasters` and `vectors`.
        return category ? contains(category.get(), N.*word) : -1;
    });
}

PyObject* creatables(Frame& f) noexcept { return with_flag<id::creatable>(f); }
PyObject* updatables(Frame& f) noexcept { return with_flag<id::updatable>(f); }
PyObject* virtualios(Frame& f) noexcept { return with_flag<id::virtualio>(f); }
PyObject* rasters(Frame& f) noexcept { return with_kind<id::t_Raster>(f); }
PyObject* vectors(Frame& f) noexcept { return with_kind<id::t_Vector>(f); }

// ---- _repr_html_ and its two inner functions ------------------------------

// Closure layouts.
enum { kFieldsSelf, kFieldsFreeVars };
// These positions must follow the order in which `add_rows` packs the closure tuple, since the
// bodies read their free variables by index. The last enumerator is the tuple's size, 4 here and 1
// for the layout above.
enum { kItemsTable, kItemsGetFields, kItemsLFields, kItemsLInfo, kItemsFreeVars };

/// get_fields(i, sel_fields_range): the row of the driver at position i.
PyObject* get_fields(Frame& f) noexcept {
    PyObject* self = f.closure(kFieldsSelf);
    PyObject* i = f.arg(0);
    // The row goes through `self[i]` and not straight to `_drivers`, so a subclass's `__getitem__`
    // is respected.
    Ref dr = Ref::steal(PyObject_GetItem(self, i));
    if (!dr) {
        return nullptr;
    }
    PyObject* const cells[] = {N.name, N.category, N.extension,
                               N.creatable, N.updatable, N.virtualio};
    Ref sel_fields = Ref::steal(PyList_New(0));
    // The position comes first in the row, ahead of the six properties, so a row has seven cells.
    if (!sel_fields || PyList_Append(sel_fields.get(), i) < 0) {
        return nullptr;
    }
    // The order of `cells` must match `field_names_list`, or values would land under the wrong
    // headings.
    for (PyObject* property : cells) {
        Ref value = getattr(dr.get(), property);
        if (!value || PyList_Append(sel_fields.get(), value.get()) < 0) {
            return nullptr;
        }
    }
    return sel_fields.release();
}

/// The arguments of `range(*block)`, refused as the call's star does.
Ref range_arguments(PyObject* block) noexcept {
    // Only an exact tuple is used as it stands. A subclass may define its own `__iter__`, so it is
    // converted below like other iterables.
    if (PyTuple_CheckExact(block)) {
        return Ref::borrow(block);
    }
    // Tested before the conversion so that a block that cannot be iterated gets the error of a
    // starred call and not the one `PySequence_Tuple` would raise.
    if (Py_TYPE(block)->tp_iter == nullptr && !PySequence_Check(block)) {
        msg::star_argument("range()", block);
        return {};
    }
    return Ref::steal(PySequence_Tuple(block));
}

/// `for i in range(*block): table.add_row(get_fields(i, sel_fields_range))`
int add_block(PyObject* table, PyObject* get_fields_fn, PyObject* block,
              PyObject* sel_fields_range) noexcept {
    Ref range_args = range_arguments(block);
    // A block of (0, 5) becomes `range(0, 5)` and adds rows 0 to 4; (0, 0) gives an empty range
    // and adds nothing.
    Ref indices = range_args ? Ref::steal(PyObject_Call(
                                   reinterpret_cast<PyObject*>(&PyRange_Type), range_args.get(),
                                   nullptr))
                             : Ref();
    return indices ? for_each(indices.get(), [&](PyObject* i) noexcept {
        // `table.add_row` is looked up before the row is built, which is the order in which Python
        // evaluates the call.
        Method add_row = Method::load(table, N.add_row);
        Ref row = add_row ? call(get_fields_fn, i, sel_fields_range) : Ref();
        return (row && add_row(row.get())) ? 0 : -1;
    }) : -1;
}

/// `seq[index]` with a Python int key, as a subscript in source would.
Ref item_at(PyObject* seq, long index) noexcept {
    // An int object and the general subscript are used so that the sequence's own `__getitem__`
    // decides the outcome, errors included.
    Ref key = Ref::steal(PyLong_FromLong(index));
    return key ? Ref::steal(PyObject_GetItem(seq, key.get())) : Ref();
}

/// set_items(sel_fid_range, sel_fields_range): head block, then the ellipsis
/// row and the tail block when there is a tail.
PyObject* set_items(Frame& f) noexcept {
    PyObject* table = f.closure(kItemsTable);
    PyObject* get_fields_fn = f.closure(kItemsGetFields);
    PyObject* sel_fid_range = f.arg(0);
    PyObject* sel_fields_range = f.arg(1);

    // The head block is written in full before the second block is read, so an error there leaves
    // the head rows in the table.
    Ref fid_range0 = item_at(sel_fid_range, 0);
    if (!fid_range0 || add_block(table, get_fields_fn, fid_range0.get(), sel_fields_range) < 0) {
        return nullptr;
    }
    Ref fid_range1 = item_at(sel_fid_range, 1);
    Ref zero = fid_range1 ? Ref::steal(PyLong_FromLong(0)) : Ref();
    // (0, 0) is the mark for no tail. The test is Python's `!=`, so a list [0, 0] differs from
    // this tuple and counts as a tail.
    Ref no_tail = zero ? Ref::steal(PyTuple_Pack(2, zero.get(), zero.get())) : Ref();
    Ref differs = no_tail ? Ref::steal(PyObject_RichCompare(fid_range1.get(), no_tail.get(), Py_NE))
                          : Ref();
    int has_tail = differs ? truth(differs.get()) : -1;
    if (has_tail < 0) {
        return nullptr;
    }
    if (has_tail) {
        // table.add_row(["..."] * (l_info + l_fields)), evaluated in that order
        Method add_row = Method::load(table, N.add_row);
        Ref dots = add_row ? Ref::steal(PyList_New(1)) : Ref();
        if (!dots) {
            return nullptr;
        }
        // `PyList_New(1)` leaves its slot NULL, so it must be filled before the list is used. The
        // macro takes over a reference, hence the `Py_NewRef` on the shared constant.
        PyList_SET_ITEM(dots.get(), 0, Py_NewRef(N.t_ellipsis));
        // With one leading cell and six columns shown the width is 1 + 6 = 7, so the row holds
        // seven ellipses.
        Ref width = Ref::steal(
            PyNumber_Add(f.closure(kItemsLInfo), f.closure(kItemsLFields)));
        Ref row = width ? Ref::steal(PyNumber_Multiply(dots.get(), width.get())) : Ref();
        Ref done = row ? add_row(row.get()) : Ref();
        // The tail goes in only after the ellipsis row is accepted, which keeps the gap mark
        // between the two blocks.
        if (!done || add_block(table, get_fields_fn, fid_range1.get(), sel_fields_range) < 0) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

const char* const get_fields_params[] = {"i", "sel_fields_range"};
const char* const set_items_params[] = {"sel_fid_range", "sel_fields_range"};
// The 2 is the number of names in the parameter array and has to change together with it.
const FuncDef get_fields_def = {"get_fields", get_fields, get_fields_params, 2, false, nullptr};
const FuncDef set_items_def = {"set_items", set_items, set_items_params, 2, false, nullptr};


/// `["name", "category", "extension", "creatable", "updatable", "virtualio"]`
Ref field_names_list() noexcept {
    // A new list is made per call. `PyList_Append` adds its own reference to each name, so the
    // shared constants keep theirs.
    Ref names = Ref::steal(PyList_New(0));
    if (!names) {
        return {};
    }
    for (PyObject* field : {N.t_f_name, N.t_f_category, N.t_f_extension, N.t_f_creatable,
                            N.t_f_updatable, N.t_f_virtualio}) {
        if (PyList_Append(names.get(), field) < 0) {
            return {};
        }
    }
    return names;
}

/// What the table shows of the registry.
struct Shown {
    Ref fid_range;     ///< sel_fid_range: the head and tail blocks of rows
    Ref fields_range;  ///< sel_fields_range
    Ref l_fields;      ///< the count of columns shown
};

/// `max_rows, max_cols = env.JupyterShowMaxShape`, then
/// `sel_fid_range, _ = get_sel(ft_count, max_rows)` and
/// `sel_fields_range, l_fields = get_sel(len(field_names), max_cols)`.
int select_shown(const Frame& f, PyObject* get_sel, PyObject* ft_count, PyObject* field_names,
                 Shown& shown) noexcept {
    // The unchecked size macro is usable because the caller passes the list made by
    // `field_names_list`; it gives 6.
    Ref field_count = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(field_names)));
    Ref env = field_count ? global<id::env>(f) : Ref();
    // The limits are read from `env` on each call, so a changed setting shows in the next table.
    Ref shape = env ? getattr(env.get(), N.JupyterShowMaxShape) : Ref();
    Ref max_rows, max_cols;
    if (!shape || unpack2(shape.get(), max_rows, max_cols) < 0) {
        return -1;
    }
    Ref rows_sel = call(get_sel, ft_count, max_rows.get());
    Ref unused;
    // For rows only the selection is kept; for columns, below, the count is kept too. On -1
    // `shown` may be partly filled and must not be used.
    if (!rows_sel || unpack2(rows_sel.get(), shown.fid_range, unused) < 0) {
        return -1;
    }
    Ref fields_sel = call(get_sel, field_count.get(), max_cols.get());
    return (fields_sel && unpack2(fields_sel.get(), shown.fields_range, shown.l_fields) == 0)
               ? 0
               : -1;
}

/// `table.set_base_info({"Rasters": len(self.rasters),
/// "Vectors": len(self.vectors), "Total": len(self)})`.
int add_base_info(PyObject* self, PyObject* table) noexcept {
    Ref base_infos = Ref::steal(PyDict_New());
    if (!base_infos) {
        return -1;
    }
    const std::pair<PyObject*, PyObject*> counts[] = {{N.t_Rasters, N.rasters},
                                                      {N.t_Vectors, N.vectors}};
    for (auto [label, property] : counts) {
        // The lists are fetched by attribute name, so a subclass's override is counted. A driver
        // of both kinds counts in each: with 3 rasters and 2 vectors, one of them shared, the
        // total is 4 and not 5.
        Ref listed = getattr(self, property);
        Py_ssize_t k = listed ? PyObject_Length(listed.get()) : -1;
        // A negative length stays an error and is not turned into a Python -1, which would hide
        // the exception.
        Ref value = k < 0 ? Ref() : Ref::steal(PyLong_FromSsize_t(k));
        if (!value || PyDict_SetItem(base_infos.get(), label, value.get()) < 0) {
            return -1;
        }
    }
    Py_ssize_t total = PyObject_Length(self);
    Ref total_value = total < 0 ? Ref() : Ref::steal(PyLong_FromSsize_t(total));
    if (!total_value || PyDict_SetItem(base_infos.get(), N.t_Total, total_value.get()) < 0) {
        return -1;
    }
    return callmethod(table, N.set_base_info, base_infos.get()) ? 0 : -1;
}

/// The two nested `def`s, made afresh on every call as nested functions
/// are, then `set_items(sel_fid_range, sel_fields_range)`.
int add_rows(const Frame& f, PyObject* self, PyObject* table, const Shown& shown,
             PyObject* l_info) noexcept {
    // `PyTuple_Pack` takes its own reference to each item, so the inner functions keep `self` and
    // `table` alive for as long as they live.
    Ref fields_closure = Ref::steal(PyTuple_Pack(kFieldsFreeVars, self));
    Ref get_fields_fn = fields_closure ? f.make_inner(get_fields_def, N.t_repr_html_locals,
                                                      fields_closure.get())
                                       : Ref();
    // `get_fields` has to exist first, because it is one of the free variables of `set_items`.
    Ref items_closure = get_fields_fn ? Ref::steal(PyTuple_Pack(kItemsFreeVars, table,
                                                                get_fields_fn.get(),
                                                                shown.l_fields.get(), l_info))
                                      : Ref();
    Ref set_items_fn = items_closure ? f.make_inner(set_items_def, N.t_repr_html_locals,
                                                    items_closure.get())
                                     : Ref();
    return (set_items_fn &&
            call(set_items_fn.get(), shown.fid_range.get(), shown.fields_range.get()))
               ? 0
               : -1;
}

PyObject* repr_html(Frame& f) noexcept {
    PyObject* self = f.arg(0);
    Ref get_sel = import_name(f.import_scope(), N.t_base, N.get_sel);
    if (!get_sel) {
        return nullptr;
    }
    // The length comes from the object itself, so a subclass's `__len__` sets the row count
    // offered to `get_sel`.
    Py_ssize_t n = PyObject_Length(self);
    Ref ft_count = n < 0 ? Ref() : Ref::steal(PyLong_FromSsize_t(n));
    Ref field_names = ft_count ? field_names_list() : Ref();
    Shown shown;
    if (!field_names || select_shown(f, get_sel.get(), ft_count.get(), field_names.get(),
                                     shown) < 0) {
        return nullptr;
    }
    // table = gdata.KELVOHTMLTable(l_fields, l_info, 0, False), with l_info = 1
    Ref l_info = Ref::steal(PyLong_FromLong(1));
    Ref zero = l_info ? Ref::steal(PyLong_FromLong(0)) : Ref();
    Ref gdata = zero ? global<id::gdata>(f) : Ref();
    Ref table = gdata ? callmethod(gdata.get(), N.KELVOHTMLTable, shown.l_fields.get(),
                                   l_info.get(), zero.get(), Py_False)
                      : Ref();
    // The order matters: the totals are set before the rows, and a failure in either stops the
    // rest.
    if (!table || add_base_info(self, table.get()) < 0 ||
        add_rows(f, self, table.get(), shown, l_info.get()) < 0) {
        return nullptr;
    }
    // The header goes in last: [""] + field_names
    Ref header = Ref::steal(PyList_New(1));
    if (!header) {
        return nullptr;
    }
    PyList_SET_ITEM(header.get(), 0, Py_NewRef(N.t_empty));
    // The concatenation makes a new list of 1 + 6 = 7 entries and leaves `field_names` unchanged.
    Ref full_header = Ref::steal(PySequence_Concat(header.get(), field_names.get()));
    Ref done = full_header ? callmethod(table.get(), N.add_head, full_header.get()) : Ref();
    return done ? callmethod(table.get(), N.to_html).release() : nullptr;
}

const char* const getitem_params[] = {"self", "indices"};

const MemberDef members[] = {
    {Kind::method, {"__init__", init, self_only, 1, false, nullptr}},
    {Kind::method, {"__getitem__", getitem, getitem_params, 2, false, nullptr}},
    {Kind::method, {"__len__", len, self_only, 1, false, nullptr}},
    {Kind::method,
     {"_repr_html_", repr_html, self_only, 1, false, "HTML style for Jupyter NoteBook."}},
    getter("creatables", creatables,
                 "List of supported drivers that can be created. --> list"),
    getter("rasters", rasters, "List of supported drivers that can be raster. --> list"),
    getter("updatables", updatables,
                 "List of supported drivers that can be updatables. --> list"),
    getter("vectors", vectors, "List of supported drivers that can be vector. --> list"),
    getter("virtualios", virtualios,
                 "List of supported drivers that can be virtualios. --> list"),
};

}  // namespace

// The member count is computed from the array, so a new entry in `members` is picked up without
// another change.
const ClassDef drive_statistics_class = {"DriveStatistics", "Drive statistics object.", nullptr,
                                         members, sizeof(members) / sizeof(members[0])};

}  // namespace kelvo
