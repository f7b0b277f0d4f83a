// Interning the names of names.h, and making the keyword tuples of its call sites.
#include "runtime/names.h"

#include <initializer_list>

namespace tessaro {
namespace {

// A new tuple of the (already interned) names, or null with a Python error set.
PyObject* keyword_tuple(std::initializer_list<py::handle> keyword_names) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(keyword_names.size()));
    if (!tuple) {
        return nullptr;
    }
    Py_ssize_t index = 0;
    for (py::handle name : keyword_names) {
        PyTuple_SET_ITEM(tuple, index++, Py_NewRef(name.ptr()));
    }
    return tuple;
}

}  // namespace

bool Names::intern() {
#define TESSARO_INTERN_NAME(member, text)                  \
    member = py::handle(PyUnicode_InternFromString(text)); \
    if (!member) {                                         \
        clear();                                           \
        return false;                                      \
    }
    TESSARO_INTERNED_NAMES(TESSARO_INTERN_NAME)
#undef TESSARO_INTERN_NAME
#define TESSARO_MAKE_KEYWORDS(member, ...)             \
    member = py::handle(keyword_tuple({__VA_ARGS__})); \
    if (!member) {                                     \
        clear();                                       \
        return false;                                  \
    }
    TESSARO_CALL_KEYWORDS(TESSARO_MAKE_KEYWORDS)
#undef TESSARO_MAKE_KEYWORDS
    return true;
}

void Names::clear() noexcept {
#define TESSARO_CLEAR_NAME(member, ...) \
    if (member) {                        \
        member.dec_ref();                \
        member = py::handle();           \
    }
    TESSARO_CALL_KEYWORDS(TESSARO_CLEAR_NAME)
    TESSARO_INTERNED_NAMES(TESSARO_CLEAR_NAME)
#undef TESSARO_CLEAR_NAME
}

}  // namespace tessaro
