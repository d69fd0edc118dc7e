// Option catalogues (built once from GDAL's option-list XML, seeded with the
// configured defaults) and the option values stored in their entries.
//
// Holds: Driver's option members. May touch: src/runtime (frame, names, pyops,
// classes, imports) and speed/access.h, through which it names what it reads;
// never a cache type or a CPython internal.
#include "members/driver_members.h"
#include "members/members.h"

namespace kelvo::driver {

namespace {

enum class Form { raster, vector, neither };

/// Which form of the catalogue applies: the raster form for a raster request
/// (or a generic one on a raster driver), the vector form for a vector request
/// on a vector driver or a generic one on any other driver.
int choose_form(PyObject* self, PyObject* raster, Form& form) noexcept {
    auto flag = [self](PyObject* name) noexcept -> int {
        Ref value = getattr(self, name);
        return value ? truth(value.get()) : -1;
    };
    if (raster == Py_None) {
        int r = flag(N.is_raster);
        if (r < 0) {
            return -1;
        }
        form = r ? Form::raster : Form::vector;
        return 0;
    }
    int want_raster = truth(raster);
    if (want_raster < 0) {
        return -1;
    }
    int ok = flag(want_raster ? N.is_raster : N.is_vector);
    if (ok < 0) {
        return -1;
    }
    form = !ok ? Form::neither : want_raster ? Form::raster : Form::vector;
    return 0;
}

/// `env.<Raster|Vector>Config.get(key, {})`, or a new empty dict for neither.
Ref configured_defaults(const Frame& f, Form form, PyObject* key) noexcept {
    if (form == Form::neither) {
        return Ref::steal(PyDict_New());
    }
    Ref env = global<id::env>(f);
    Ref config = env ? getattr(env.get(), form == Form::raster ? N.RasterConfig : N.VectorConfig)
                     : Ref();
    Ref fallback = config ? Ref::steal(PyDict_New()) : Ref();
    return fallback ? callmethod(config.get(), N.get, key, fallback.get()) : Ref();
}

/// Builds `self.<attribute>` from the metadata item, then applies the
/// configured defaults of this driver to it. Returns the stored catalogue.
PyObject* build_catalogue(const Frame& f, PyObject* attribute, PyObject* item,
                          PyObject* def_opts) noexcept {
    PyObject* self = f.arg(0);
    Ref opt_str = metadata_item(self, item);
    Ref reader = opt_str ? global<id::read_xml_to_dict>(f) : Ref();
    Ref catalogue = reader ? call(reader.get(), opt_str.get()) : Ref();
    if (!catalogue || setattr(self, attribute, catalogue.get()) < 0) {
        return nullptr;
    }
    int any = truth(def_opts);
    if (any <= 0) {
        return any < 0 ? nullptr : getattr(self, attribute).release();
    }
    // `def_opts.get(self.name, {})`: the method is looked up before the name
    // is read from GDAL.
    Method get = Method::load(def_opts, N.get);
    Ref name = get ? getattr(self, N.name) : Ref();
    Ref fallback = name ? Ref::steal(PyDict_New()) : Ref();
    Ref mine = fallback ? get(name.get(), fallback.get()) : Ref();
    // `if option in self.<attribute>: self.<attribute>[option]["current"] = value`:
    // the attribute read anew for each of its two uses.
    int done = mine ? for_each_item(mine.get(), [&](PyObject* option, PyObject* value) noexcept {
        Ref opts = getattr(self, attribute);
        int listed = opts ? contains(opts.get(), option) : -1;
        if (listed <= 0) {
            return listed;
        }
        opts = getattr(self, attribute);
        Ref entry = opts ? Ref::steal(PyObject_GetItem(opts.get(), option)) : Ref();
        return entry ? PyObject_SetItem(entry.get(), N.current, value) : -1;
    }) : -1;
    return done < 0 ? nullptr : getattr(self, attribute).release();
}

/// The set-up both catalogues share: the stored catalogue once it is built
/// (non-empty), else built now with the configured defaults under
/// `config_key`. `item` is the metadata item, or nullptr to take the form's
/// creation option list.
PyObject* set_up_catalogue(const Frame& f, PyObject* attribute, Reader stored_catalogue,
                           PyObject* config_key, PyObject* item) noexcept {
    PyObject* self = f.arg(0);
    // `if self.<attribute>: return self.<attribute>`: two reads, as in Python.
    Ref stored = stored_catalogue(self);
    int built = stored ? truth(stored.get()) : -1;
    if (built) {
        return built < 0 ? nullptr : stored_catalogue(self).release();
    }
    Form form;
    if (choose_form(self, f.arg(1), form) < 0) {
        return nullptr;
    }
    // The configuration is consulted before the metadata item is read.
    Ref def_opts = configured_defaults(f, form, config_key);
    if (!def_opts) {
        return nullptr;
    }
    if (!item) {
        item = form == Form::vector ? N.t_DS_LAYER_CREATIONOPTIONLIST
                                    : N.t_DMD_CREATIONOPTIONLIST;
    }
    return build_catalogue(f, attribute, item, def_opts.get());
}

/// `{name: entry["current"] for name, entry in opts.items() if "current" in entry}`
PyObject* chosen_values(PyObject* opts) noexcept {
    Ref result = Ref::steal(PyDict_New());
    int done = result ? for_each_item(opts, [&](PyObject* name, PyObject* entry) noexcept {
        int chosen = contains(entry, N.current);
        if (chosen <= 0) {
            return chosen;
        }
        Ref value = Ref::steal(PyObject_GetItem(entry, N.current));
        return value ? PyDict_SetItem(result.get(), name, value.get()) : -1;
    }) : -1;
    return done < 0 ? nullptr : result.release();
}

/// `self._set_opts_(self.<catalogue property>, **kwargs)`
PyObject* store_values(const Frame& f, Reader catalogue) noexcept {
    PyObject* self = f.arg(0);
    Ref opts = catalogue(self);
    PyObject* argv[] = {self, opts.get()};
    Ref done = opts ? call_method_kwargs<id::_set_opts_>(self, argv, 2, f.kwargs) : Ref();
    if (!done) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject* set_creation_options_info(Frame& f) noexcept {
    return set_up_catalogue(f, N._creation_opts, own_attribute<id::_creation_opts>,
                            N.t_creation_options_key, nullptr);
}

// Open options take configured defaults under "open.options", chosen the same
// way as the creation defaults; the option list itself is the same whatever
// form is asked for.
PyObject* set_open_options_info(Frame& f) noexcept {
    return set_up_catalogue(f, N._open_opts, own_attribute<id::_open_opts>,
                            N.t_open_options_key, N.t_DMD_OPENOPTIONLIST);
}

PyObject* set_opts(Frame& f) noexcept {
    PyObject* opts = f.arg(1);
    PyObject* kwargs = f.kwargs;  // an exact dict of the call's own
    Ref error_keys;  // made at the first rejected name

    // The catalogue may be any mapping whose methods run Python code, which
    // may even reach this kwargs dict: the walk holds what it uses and fails
    // as a dict iterator does if the dict changes size.
    // The walks over the call's own keywords are as short as the call is.
    int done = for_each_dict_item<false>(kwargs, [&](PyObject* key, PyObject*) noexcept {
        int known = PyDict_CheckExact(opts) ? PyDict_Contains(opts, key) : contains(opts, key);
        if (known) {
            return known < 0 ? -1 : 0;
        }
        if (!error_keys && !(error_keys = Ref::steal(PyList_New(0)))) {
            return -1;
        }
        return PyList_Append(error_keys.get(), key);
    });
    if (done < 0) {
        return nullptr;
    }
    if (error_keys) {
        // All or nothing: no value of a call with a rejected name is stored.
        Ref error = global<id::error>(f);
        Ref cls = error ? getattr(error.get(), N.FormatError) : Ref();
        Ref kw = cls ? Ref::steal(PyDict_New()) : Ref();
        if (!kw || PyDict_SetItem(kw.get(), N.errors, error_keys.get()) < 0 ||
            PyDict_SetItem(kw.get(), N.all_sels, opts) < 0) {
            return nullptr;
        }
        Ref noargs = Ref::steal(PyTuple_New(0));
        Ref exc = noargs ? Ref::steal(PyObject_Call(cls.get(), noargs.get(), kw.get())) : Ref();
        return exc ? raise_object(exc.get()) : nullptr;
    }
    done = for_each_dict_item<false>(kwargs, [&](PyObject* key, PyObject* value) noexcept {
        Ref entry = subscript(opts, key);
        return (entry && set_subscript(entry.get(), N.current, value) == 0) ? 0 : -1;
    });
    if (done < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* creation_options_info(Frame& f) noexcept {
    return call_method<id::_set_creation_options_info_>(f.arg(0), Py_None).release();
}

PyObject* open_options_info(Frame& f) noexcept {
    return call_method<id::_set_open_options_info_>(f.arg(0), Py_None).release();
}

PyObject* creation_options(Frame& f) noexcept {
    Ref opts = property_value<id::creation_options_info>(f.arg(0));
    return opts ? chosen_values(opts.get()) : nullptr;
}

PyObject* open_options(Frame& f) noexcept {
    Ref opts = property_value<id::open_options_info>(f.arg(0));
    return opts ? chosen_values(opts.get()) : nullptr;
}

PyObject* set_creation_options(Frame& f) noexcept {
    return store_values(f, property_value<id::creation_options_info>);
}

PyObject* set_open_options(Frame& f) noexcept {
    return store_values(f, property_value<id::open_options_info>);
}

}  // namespace kelvo::driver
