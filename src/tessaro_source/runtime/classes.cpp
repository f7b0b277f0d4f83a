// Creating a class as a class statement does, following CPython's __build_class__.
#include "runtime/classes.h"

#include "runtime/errors.h"

namespace tessaro {
namespace {

// `object.<name>`, or a null object when it has none. Only AttributeError means "has none": any other
// error of the lookup propagates, as it does from a class statement.
py::object optional_attribute(py::handle object, py::handle name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(value);
}

// Bases that are not classes may stand in for others through `__mro_entries__`.
py::tuple resolve_bases(const RuntimeNames& names, const py::tuple& original_bases) {
    py::list resolved;
    bool changed = false;
    for (py::handle base : original_bases) {
        py::object mro_entries;
        if (!PyType_Check(base.ptr())) {
            mro_entries = optional_attribute(base, names.dunder_mro_entries);
        }
        if (mro_entries) {
            py::object entries = mro_entries(original_bases);
            if (!PyTuple_Check(entries.ptr())) {
                throw_python_error(PyExc_TypeError, "__mro_entries__ must return a tuple");
            }
            for (py::handle entry : entries) {
                resolved.append(entry);
            }
            changed = true;
        } else {
            resolved.append(base);
        }
    }
    return changed ? py::tuple(resolved) : original_bases;
}

// The most derived metaclass among the bases' metaclasses.
py::object metaclass_for(const py::tuple& bases) {
    if (bases.empty()) {
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    }
    py::object winner = py::type::of(bases[0]);
    if (!PyType_Check(winner.ptr())) {
        return winner;
    }
    for (py::handle base : bases) {
        py::handle candidate = py::type::handle_of(base);
        auto* winner_type = reinterpret_cast<PyTypeObject*>(winner.ptr());
        auto* candidate_type = reinterpret_cast<PyTypeObject*>(candidate.ptr());
        if (PyType_IsSubtype(winner_type, candidate_type)) {
            continue;
        }
        if (PyType_IsSubtype(candidate_type, winner_type)) {
            winner = py::reinterpret_borrow<py::object>(candidate);
            continue;
        }
        throw_python_error(
            PyExc_TypeError,
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
            "metaclasses of all its bases");
    }
    return winner;
}

py::object prepare_namespace(const RuntimeNames& names, const py::object& metaclass, const py::str& name,
                             const py::tuple& bases) {
    py::object prepare = optional_attribute(metaclass, names.dunder_prepare);
    if (!prepare) {
        return py::dict();
    }
    py::object namespace_ = prepare(name, bases);
    if (!PyMapping_Check(namespace_.ptr())) {
        const char* owner =
            PyType_Check(metaclass.ptr()) ? reinterpret_cast<PyTypeObject*>(metaclass.ptr())->tp_name : "<metaclass>";
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s", owner,
                     Py_TYPE(namespace_.ptr())->tp_name);
        throw py::error_already_set();
    }
    return namespace_;
}

void set_item(const py::object& namespace_, py::handle key, py::handle value) {
    if (PyObject_SetItem(namespace_.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// A metaclass must hand `__classcell__` on to type.__new__, or super() in the methods cannot work.
void check_class_cell(PyObject* cell, const py::str& name, const py::object& created) {
    if (!PyType_Check(created.ptr())) {
        return;
    }
    PyObject* cell_class = PyCell_GET(cell);
    if (cell_class == created.ptr()) {
        return;
    }
    if (cell_class == nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "__class__ not set defining %.200R as %.200R. Was __classcell__ propagated to type.__new__?",
                     name.ptr(), created.ptr());
    } else {
        PyErr_Format(PyExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R", cell_class, name.ptr(),
                     created.ptr());
    }
    throw py::error_already_set();
}

}  // namespace

py::object create_class(const ModuleSetup& setup, PyObject* module, const ClassSpec& spec, py::handle base) {
    const RuntimeNames& names = setup.state.names();
    py::str name(spec.name);
    py::tuple original_bases = py::make_tuple(base);
    py::tuple bases = resolve_bases(names, original_bases);
    py::object metaclass = metaclass_for(bases);
    py::object namespace_ = prepare_namespace(names, metaclass, name, bases);

    auto class_cell = py::reinterpret_steal<py::object>(PyCell_New(nullptr));
    if (!class_cell) {
        throw py::error_already_set();
    }
    set_item(namespace_, names.dunder_module,
             py::module_(py::reinterpret_borrow<py::module_>(module)).attr("__name__"));
    set_item(namespace_, names.dunder_qualname, name);
    if (spec.doc) {
        set_item(namespace_, names.dunder_doc, py::str(spec.doc));
    }
    for (const MethodSpec& method : spec.methods) {
        set_item(namespace_, py::str(method.name), make_function(setup, method, module, spec.name, class_cell.ptr()));
    }
    if (!bases.is(original_bases)) {
        set_item(namespace_, names.dunder_orig_bases, original_bases);
    }
    set_item(namespace_, names.dunder_classcell, class_cell);

    py::object created = metaclass(name, bases, namespace_);
    check_class_cell(class_cell.ptr(), name, created);
    return created;
}

}  // namespace tessaro
