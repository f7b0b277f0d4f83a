// Argument binding for the method type, with this system's own binding and type-check messages.
#include "runtime/arguments.h"

#include <algorithm>

namespace tessaro {
namespace {

[[gnu::cold, gnu::noinline]] bool raise_argument_count(const char* function_name, Py_ssize_t minimum,
                                                       Py_ssize_t maximum, Py_ssize_t given) {
    const char* bound_kind;
    Py_ssize_t expected;
    if (given < minimum) {
        bound_kind = "at least";
        expected = minimum;
    } else {
        bound_kind = "at most";
        expected = maximum;
    }
    if (minimum == maximum) {
        bound_kind = "exactly";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function_name,
                 bound_kind, expected, expected == 1 ? "" : "s", given);
    return false;
}

Py_ssize_t parameter_index(PyObject* parameter_names, PyObject* key) {
    const Py_ssize_t count = PyTuple_GET_SIZE(parameter_names);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(parameter_names, i) == key) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(parameter_names, i), key) == 0) {
            return i;
        }
    }
    return -1;
}

// Index into kwnames of the keyword naming `name`: identity first (interned names), then equality.
Py_ssize_t keyword_index(PyObject* kwnames, PyObject* name) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(kwnames, i) == name) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) {
            return i;
        }
    }
    return -1;
}

// Whether one of the first `count` keyword names names parameter `index` too. Only a raw vectorcall
// can repeat a name; a call written in Python never does.
bool named_earlier(PyObject* parameter_names, PyObject* kwnames, Py_ssize_t count, Py_ssize_t index) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(key) && parameter_index(parameter_names, key) == index) {
            return true;
        }
    }
    return false;
}

// Called when some keywords were not consumed: names the first one that is at fault.
[[gnu::cold, gnu::noinline]] bool raise_keyword_error(const char* function_name, PyObject* parameter_names,
                                                      PyObject* kwnames, Py_ssize_t positional_count) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            return false;
        }
        const Py_ssize_t index = parameter_index(parameter_names, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_name, key);
            return false;
        }
        if (index < positional_count || named_earlier(parameter_names, kwnames, i, index)) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function_name, key);
            return false;
        }
    }
    PyErr_Format(PyExc_SystemError, "%s(): keyword arguments could not be bound", function_name);
    return false;
}

void release(PyObject** bound, Py_ssize_t count) noexcept {
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_CLEAR(bound[i]);
    }
}

[[gnu::cold, gnu::noinline]] bool raise_incorrect_type(const char* parameter, PyTypeObject* expected, PyObject* value) {
    PyObject* message = PyUnicode_FromFormat("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                                             parameter, expected->tp_name, Py_TYPE(value)->tp_name);
    if (!message) {
        return false;
    }
    PyObject* error = PyObject_CallOneArg(PyExc_TypeError, message);
    Py_DECREF(message);
    if (!error) {
        return false;
    }
    if (PyObject_TypeCheck(value, expected)) {
        PyObject* note = PyUnicode_FromFormat(
            "Subclasses of built-in types are rejected for annotated arguments: pass a plain %.200s.",
            expected->tp_name);
        PyObject* added = note ? PyObject_CallMethod(error, "add_note", "O", note) : nullptr;
        Py_XDECREF(note);
        if (!added) {
            Py_DECREF(error);
            return false;
        }
        Py_DECREF(added);
    }
    PyErr_SetObject(PyExc_TypeError, error);
    Py_DECREF(error);
    return false;
}

bool has_exact_type(PyObject* value, PyTypeObject* type, bool none_allowed) {
    return Py_TYPE(value) == type || (none_allowed && value == Py_None);
}

}  // namespace

bool bind_arguments(const char* function_name, PyObject* parameter_names, PyObject* defaults, PyObject* const* args,
                    std::size_t nargsf, PyObject* kwnames, PyObject** bound) {
    const Py_ssize_t parameter_count = PyTuple_GET_SIZE(parameter_names);
    const Py_ssize_t positional_count = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    // As for Python functions, defaults align with the last parameters.
    const Py_ssize_t first_default = parameter_count - default_count;
    const Py_ssize_t required = std::max<Py_ssize_t>(first_default, 0);

    if (positional_count > parameter_count) {
        return raise_argument_count(function_name, required, parameter_count, positional_count);
    }
    for (Py_ssize_t i = 0; i < positional_count; ++i) {
        bound[i] = Py_NewRef(args[i]);
    }
    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t keywords_used = 0;
    for (Py_ssize_t i = positional_count; i < parameter_count; ++i) {
        PyObject* value = nullptr;
        if (keyword_count > 0) {
            const Py_ssize_t k = keyword_index(kwnames, PyTuple_GET_ITEM(parameter_names, i));
            if (k >= 0) {
                value = args[positional_count + k];
                ++keywords_used;
            }
        }
        if (!value) {
            if (i < required) {
                release(bound, i);
                return raise_argument_count(function_name, required, parameter_count, i);
            }
            value = PyTuple_GET_ITEM(defaults, i - first_default);
        }
        bound[i] = Py_NewRef(value);
    }
    if (keywords_used < keyword_count) {
        release(bound, parameter_count);
        return raise_keyword_error(function_name, parameter_names, kwnames, positional_count);
    }
    return true;
}

bool check_arguments(std::span<const Parameter> parameters, PyObject** bound) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const Parameter& parameter = parameters[i];
        PyObject* value = bound[i];
        PyTypeObject* expected = nullptr;
        bool none_allowed = false;
        switch (parameter.check) {
            case ArgumentCheck::any:
                continue;
            case ArgumentCheck::str_or_none:
                none_allowed = true;
                [[fallthrough]];
            case ArgumentCheck::str:
                expected = &PyUnicode_Type;
                break;
            case ArgumentCheck::bytes_or_none:
                none_allowed = true;
                [[fallthrough]];
            case ArgumentCheck::bytes:
                expected = &PyBytes_Type;
                break;
            case ArgumentCheck::list:
                expected = &PyList_Type;
                break;
            case ArgumentCheck::int_exact:
                expected = &PyLong_Type;
                break;
            case ArgumentCheck::to_float: {
                if (PyFloat_CheckExact(value)) {
                    continue;
                }
                const double converted = PyFloat_AsDouble(value);
                if (converted == -1.0 && PyErr_Occurred()) {
                    return false;
                }
                PyObject* as_float = PyFloat_FromDouble(converted);
                if (!as_float) {
                    return false;
                }
                Py_SETREF(bound[i], as_float);
                continue;
            }
        }
        if (!has_exact_type(value, expected, none_allowed)) {
            return raise_incorrect_type(parameter.name, expected, value);
        }
    }
    return true;
}

}  // namespace tessaro
