// Calling Python from the method bodies through vectorcall: no argument tuple, no keyword dict, no bound method.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "runtime/name_tables.h"

namespace tessaro {

namespace py = pybind11;

// Only handles and objects: an accessor would be converted into a temporary that is gone before the call.
template <typename T>
concept PythonReference = std::derived_from<std::remove_cvref_t<T>, py::handle>;

// The keyword arguments of one call, each value named by its keyword where the call is written:
//     call_function(session_type, model_bytes,
//                   keywords(names.session_keywords, {.sess_options = options, .providers = providers, ...}))
// passes them after the positional arguments under the call site's interned names, in the order the call site
// declares them (name_tables.h); leaving one out does not compile. It holds handles only: make it in the call.
template <typename Pack>
struct KeywordArguments {
    py::handle names;
    Pack pack;
};

template <typename Pack>
KeywordArguments<Pack> keywords(KeywordNames<Pack> names, std::type_identity_t<Pack> values) {
    return {names.tuple, values};
}

namespace detail {

// `arguments[-1]` is free for the callee's use (PY_VECTORCALL_ARGUMENTS_OFFSET); the last
// len(keyword_names) of the `count` arguments are keyword values. Throws the error of a failed call.
py::object vectorcall(PyObject* callable, PyObject** arguments, std::size_t count, PyObject* keyword_names);
py::object vectorcall_method(PyObject* name, PyObject** arguments, std::size_t count, PyObject* keyword_names);

template <typename T>
struct is_keyword_arguments : std::false_type {};
template <typename Pack>
struct is_keyword_arguments<KeywordArguments<Pack>> : std::true_type {};

// How many stack entries an argument takes: one, or one per keyword.
template <typename T>
constexpr std::size_t entries_of() {
    if constexpr (is_keyword_arguments<T>::value) {
        return std::tuple_size_v<decltype(std::declval<const T&>().pack.values())>;
    } else {
        static_assert(PythonReference<T>, "arguments are handles or objects, and keywords(...) last");
        return 1;
    }
}

// Keywords, if any, come last, as in a call written in Python.
template <typename... Arguments>
constexpr bool keywords_last() {
    constexpr std::array<bool, sizeof...(Arguments) + 1> is_keywords = {is_keyword_arguments<Arguments>::value...,
                                                                        false};
    for (std::size_t i = 0; i + 1 < sizeof...(Arguments); ++i) {
        if (is_keywords[i]) {
            return false;
        }
    }
    return true;
}

// The vectorcall stack of one call: entry 0 free for the callee, then the arguments, keyword values last.
template <typename... Arguments>
class CallStack {
public:
    static constexpr std::size_t count = (entries_of<Arguments>() + ... + 0);

    explicit CallStack(const Arguments&... arguments) {
        static_assert(keywords_last<Arguments...>(), "keywords(...) is the last argument of a call");
        (push(arguments), ...);
    }

    PyObject** arguments() { return entries_.data() + 1; }
    PyObject* keyword_names() const { return keyword_names_; }

private:
    template <typename T>
    void push(const T& argument) {
        if constexpr (is_keyword_arguments<T>::value) {
            for (const KeywordValue& value : argument.pack.values()) {
                entries_[next_++] = value.ptr();
            }
            keyword_names_ = argument.names.ptr();
        } else {
            entries_[next_++] = argument.ptr();
        }
    }

    std::array<PyObject*, count + 1> entries_{};
    std::size_t next_ = 1;
    PyObject* keyword_names_ = nullptr;
};

}  // namespace detail

// `callable(arguments...)`, the last argument possibly `keywords(...)`.
template <typename... Arguments>
py::object call_function(py::handle callable, const Arguments&... arguments) {
    detail::CallStack<Arguments...> stack(arguments...);
    return detail::vectorcall(callable.ptr(), stack.arguments(), stack.count, stack.keyword_names());
}

// `self.name(arguments...)`: the method is looked up as Python looks it up, but not bound to a new object.
template <typename... Arguments>
py::object call_method(py::handle self, py::handle name, const Arguments&... arguments) {
    detail::CallStack<py::handle, Arguments...> stack(self, arguments...);
    return detail::vectorcall_method(name.ptr(), stack.arguments(), stack.count, stack.keyword_names());
}

}  // namespace tessaro
