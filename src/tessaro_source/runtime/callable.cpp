// The method type: a GC heap type with vectorcall and function-like attributes.
#include "runtime/callable.h"

#include <structmember.h>

#include <array>
#include <stdexcept>
#include <string>

#include "runtime/arguments.h"
#include "runtime/errors.h"
#include "runtime/python_calls.h"

namespace tessaro {
namespace {

constexpr std::size_t max_parameters = 8;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodSpec* spec;
    PyObject* state_owner;  // owns `state`; never cleared before dealloc, as bodies read it
    const ModuleState* state;
    PyObject* module;  // the defining module; its dict is the globals of the body
    PyObject* globals;
    PyObject* class_cell;       // `__class__` for zero-argument super(); may be null
    PyObject* parameter_names;  // tuple of interned str, `self` first; never cleared before dealloc
    PyObject* name;             // str, never null
    PyObject* qualname;         // str, never null
    PyObject* module_name;
    PyObject* doc;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakreflist;
};

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

PyObject* run_body(MethodBody body, const Call& call) noexcept {
    try {
        return body(call).release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) noexcept {
    FunctionObject* function = as_function(callable);
    const MethodSpec& spec = *function->spec;
    std::array<PyObject*, max_parameters> bound{};
    if (!bind_arguments(spec.name, function->parameter_names, function->defaults, args, nargsf, kwnames,
                        bound.data())) {
        return nullptr;
    }
    PyObject* result = nullptr;
    if (check_arguments(spec.parameters, bound.data())) {
        result = run_body(spec.body, Call(callable, bound.data()));
    }
    for (std::size_t i = 0; i < spec.parameters.size(); ++i) {
        Py_XDECREF(bound[i]);
    }
    return result;
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Visits every reference the object owns, as CPython's functions do: `__module__` may be any
// object, and `__name__` or `__qualname__` a str subclass with a `__dict__` of its own.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* function = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->state_owner);
    Py_VISIT(function->module);
    Py_VISIT(function->globals);
    Py_VISIT(function->class_cell);
    Py_VISIT(function->parameter_names);
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module_name);
    Py_VISIT(function->doc);
    Py_VISIT(function->defaults);
    Py_VISIT(function->kwdefaults);
    Py_VISIT(function->annotations);
    Py_VISIT(function->dict);
    return 0;
}

// Replaces a name with the empty string: what it held may be part of a cycle, yet the getters, repr
// and error messages read it without a check.
void clear_name(PyObject*& slot) noexcept {
    if (PyObject* empty = PyUnicode_New(0, 0)) {
        Py_SETREF(slot, empty);
    }
}

// Breaks cycles, and keeps the object safe to use: the state and parameter names (which hold no
// references back) stay, the names become empty strings, every other field may be null.
int function_clear(PyObject* self) noexcept {
    FunctionObject* function = as_function(self);
    Py_CLEAR(function->module);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->class_cell);
    Py_CLEAR(function->module_name);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->kwdefaults);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->dict);
    clear_name(function->name);
    clear_name(function->qualname);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    FunctionObject* function = as_function(self);
    PyObject_GC_UnTrack(self);
    if (function->weakreflist) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->parameter_names);
    Py_CLEAR(function->state_owner);
    type->tp_free(self);
    Py_DECREF(type);
}

// Attribute rules below follow CPython's function objects.

int set_string_attribute(PyObject*& slot, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

// `None` and deletion both clear the slot; anything else must have the given type.
int set_optional_attribute(PyObject*& slot, PyObject* value, PyTypeObject* type, const char* message) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyObject_TypeCheck(value, type)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(slot, Py_XNewRef(value));
    return 0;
}

PyObject* none_if_null(PyObject* value) { return Py_NewRef(value ? value : Py_None); }

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_string_attribute(as_function(self)->name, value, "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_string_attribute(as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}

PyObject* get_module(PyObject* self, void*) noexcept { return none_if_null(as_function(self)->module_name); }
int set_module(PyObject* self, PyObject* value, void*) noexcept {
    Py_XSETREF(as_function(self)->module_name, Py_XNewRef(value));
    return 0;
}

PyObject* get_doc(PyObject* self, void*) noexcept { return none_if_null(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    Py_XSETREF(as_function(self)->doc, Py_XNewRef(value));
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) noexcept { return none_if_null(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    return set_optional_attribute(as_function(self)->defaults, value, &PyTuple_Type,
                                  "__defaults__ must be set to a tuple object");
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept { return none_if_null(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    return set_optional_attribute(as_function(self)->kwdefaults, value, &PyDict_Type,
                                  "__kwdefaults__ must be set to a dict object");
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
        if (function->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(function->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    return set_optional_attribute(as_function(self)->annotations, value, &PyDict_Type,
                                  "__annotations__ must be set to a dict object");
}

PyObject* get_globals(PyObject* self, void*) noexcept { return none_if_null(as_function(self)->globals); }

py::object computed_signature(PyObject* self) {
    FunctionObject* function = as_function(self);
    const RuntimeNames& names = function->state->names();
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter_type = py::getattr(inspect, names.Parameter);
    py::object positional_or_keyword = py::getattr(parameter_type, names.POSITIONAL_OR_KEYWORD);
    py::object empty = py::getattr(parameter_type, names.empty);
    PyObject* annotations_object = get_annotations(self, nullptr);
    if (!annotations_object) {
        throw py::error_already_set();
    }
    auto annotations = py::reinterpret_steal<py::dict>(annotations_object);
    py::tuple defaults = function->defaults ? py::reinterpret_borrow<py::tuple>(function->defaults) : py::tuple();
    const auto parameter_count = static_cast<Py_ssize_t>(function->spec->parameters.size());
    const Py_ssize_t first_default = parameter_count - static_cast<Py_ssize_t>(defaults.size());
    py::list parameters;
    for (Py_ssize_t i = 0; i < parameter_count; ++i) {
        py::handle name = PyTuple_GET_ITEM(function->parameter_names, i);
        py::object annotation = annotations.contains(name) ? annotations[name] : empty;
        py::object default_value = i >= first_default ? defaults[static_cast<std::size_t>(i - first_default)] : empty;
        parameters.append(call_function(
            parameter_type, name, positional_or_keyword,
            keywords(names.signature_parameter_keywords, {.default_value = default_value, .annotation = annotation})));
    }
    py::object return_annotation = annotations.contains(names.return_key) ? annotations[names.return_key] : empty;
    py::object signature_type = py::getattr(inspect, names.Signature);
    return call_function(signature_type, parameters,
                         keywords(names.signature_keywords, {.return_annotation = return_annotation}));
}

// `__signature__` lives in the object's `__dict__` once the caller sets it.
PyObject* signature_key() noexcept { return PyUnicode_InternFromString("__signature__"); }

// The signature as inspect would read it from a Python `def`: the declared parameters with the
// current `__defaults__` and `__annotations__`. A `__signature__` stored by the caller wins.
PyObject* get_signature(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    if (function->dict) {
        PyObject* key = signature_key();
        if (!key) {
            return nullptr;
        }
        PyObject* stored = PyDict_GetItemWithError(function->dict, key);
        Py_DECREF(key);
        if (stored) {
            return Py_NewRef(stored);
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    try {
        return computed_signature(self).release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}
int set_signature(PyObject* self, PyObject* value, void*) noexcept {
    FunctionObject* function = as_function(self);
    PyObject* key = signature_key();
    if (!key) {
        return -1;
    }
    int result = -1;
    if (value) {
        if (function->dict || (function->dict = PyDict_New())) {
            result = PyDict_SetItem(function->dict, key, value);
        }
    } else {
        const int stored = function->dict ? PyDict_Contains(function->dict, key) : 0;
        if (stored == 1) {
            result = PyDict_DelItem(function->dict, key);
        } else if (stored == 0) {
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '__signature__'",
                         Py_TYPE(self)->tp_name);
        }
    }
    Py_DECREF(key);
    return result;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyObject* new_tuple_of_names(std::span<const Parameter> parameters) {
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(parameters.size()));
    if (!names) {
        return nullptr;
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        PyObject* name = PyUnicode_InternFromString(parameters[i].name);
        if (!name) {
            Py_DECREF(names);
            return nullptr;
        }
        PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i), name);
    }
    return names;
}

py::object default_value(const DefaultValue& value) {
    switch (value.kind) {
        case DefaultValue::Kind::text:
            return py::str(value.text);
        case DefaultValue::Kind::integer:
            return py::int_(value.integer);
        case DefaultValue::Kind::none:
            break;
    }
    return py::none();
}

py::object annotations_of(const MethodSpec& spec) {
    py::dict annotations;
    for (const Parameter& parameter : spec.parameters) {
        if (parameter.annotation) {
            annotations[parameter.name] = py::str(parameter.annotation);
        }
    }
    annotations["return"] = py::str(spec.return_annotation);
    return annotations;
}

}  // namespace

const ModuleState& Call::state() const { return *as_function(function_)->state; }

py::object Call::global(py::handle name) const {
    // A method that the garbage collector cleared has lost its globals; only the builtins are left.
    PyObject* globals = as_function(function_)->globals;
    PyObject* value = globals ? PyDict_GetItemWithError(globals, name.ptr()) : nullptr;
    if (value) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return builtin(name);
}

py::object Call::builtin(py::handle name) const {
    PyObject* value = PyObject_GetAttr(state().builtins, name.ptr());
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object Call::zero_argument_super() const {
    PyObject* cell = as_function(function_)->class_cell;
    PyObject* defining_class = cell ? PyCell_GET(cell) : nullptr;
    if (defining_class == nullptr) {
        throw_python_error(PyExc_RuntimeError, "super(): empty __class__ cell");
    }
    return call_function(py::handle(reinterpret_cast<PyObject*>(&PySuper_Type)), py::handle(defining_class), self());
}

py::object create_function_type(PyObject* module) {
    // CPython keeps its own copy of the name.
    py::str module_name = py::reinterpret_borrow<py::module_>(module).attr("__name__");
    const std::string type_name = module_name.cast<std::string>() + ".function";
    PyType_Spec spec = {
        type_name.c_str(),
        static_cast<int>(sizeof(FunctionObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        function_slots,
    };
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (!type) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(type);
}

py::object make_function(const ModuleSetup& setup, const MethodSpec& spec, PyObject* module,
                         const char* qualname_prefix, PyObject* class_cell) {
    if (spec.parameters.size() > max_parameters) {
        throw std::length_error("too many parameters for the method type");
    }
    py::str name(spec.name);
    py::str qualname(std::string(qualname_prefix) + "." + spec.name);
    py::object module_name = py::reinterpret_borrow<py::module_>(module).attr("__name__");
    py::object parameter_names = py::reinterpret_steal<py::object>(new_tuple_of_names(spec.parameters));
    if (!parameter_names) {
        throw py::error_already_set();
    }
    py::object doc;
    if (spec.doc) {
        doc = py::str(spec.doc);
    }
    py::object defaults;
    if (!spec.defaults.empty()) {
        py::tuple values(spec.defaults.size());
        for (std::size_t i = 0; i < spec.defaults.size(); ++i) {
            values[i] = default_value(spec.defaults[i]);
        }
        defaults = std::move(values);
    }
    py::object annotations = annotations_of(spec);

    auto* function = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(setup.function_type.ptr()));
    if (!function) {
        throw py::error_already_set();
    }
    function->vectorcall = function_vectorcall;
    function->spec = &spec;
    function->state_owner = setup.state_owner.inc_ref().ptr();
    function->state = &setup.state;
    function->module = Py_NewRef(module);
    function->globals = Py_NewRef(PyModule_GetDict(module));
    function->class_cell = Py_XNewRef(class_cell);
    function->parameter_names = parameter_names.release().ptr();
    function->name = name.release().ptr();
    function->qualname = qualname.release().ptr();
    function->module_name = module_name.release().ptr();
    function->doc = doc.release().ptr();
    function->defaults = defaults.release().ptr();
    function->kwdefaults = nullptr;
    function->annotations = annotations.release().ptr();
    function->dict = nullptr;
    function->weakreflist = nullptr;
    PyObject_GC_Track(function);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(function));
}

}  // namespace tessaro
