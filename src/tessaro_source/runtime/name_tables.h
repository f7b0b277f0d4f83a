// Tables of interned names: how each floor declares the names it looks up, the texts it passes and the keywords of
// each call it makes, all interned once per module.
#pragma once

#include <array>
#include <initializer_list>

#include <pybind11/pybind11.h>

namespace tessaro {

namespace py = pybind11;

// One keyword's value at a call site. It has no default, so that a call site that leaves a keyword out does not
// compile, and it takes only handles and objects, as the positional arguments of a call do (python_calls.h).
class KeywordValue {
public:
    KeywordValue(py::handle value) : value_(value) {}
    PyObject* ptr() const { return value_.ptr(); }

private:
    py::handle value_;
};

// The keyword names of one call site as the tuple a vectorcall takes, made once per module. `Pack` is the struct of
// the call's keyword values, one field per keyword in the tuple's order (see `keywords` in python_calls.h).
template <typename Pack>
struct KeywordNames {
    py::handle tuple;
};

// The bottom of every table: each floor's table derives from the one of the floor below, so that a module's state
// holds one table with the names of every floor, and each floor reads its own part of it.
class NameTable {
public:
    NameTable() = default;
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;
    virtual ~NameTable() = default;

    // Interns the names of this table and of those below it. Returns false with a Python error set; what was interned
    // so far is released by `clear`.
    virtual bool intern() { return true; }
    // Releases every name; safe on a table that was interned in part, or not at all.
    virtual void clear() noexcept {}
};

namespace name_tables {

// Each returns false with a Python error set.
bool intern(py::handle& member, const char* text);
// `tuple` becomes a tuple of the (already interned) names.
bool intern_tuple(py::handle& tuple, std::initializer_list<py::handle> keyword_names);
void release(py::handle& member) noexcept;

template <typename Pack>
bool intern(KeywordNames<Pack>& member, std::initializer_list<py::handle> keyword_names) {
    return intern_tuple(member.tuple, keyword_names);
}

template <typename Pack>
void release(KeywordNames<Pack>& member) noexcept {
    release(member.tuple);
}

}  // namespace name_tables

}  // namespace tessaro

// A table lists its entries in two X-macros. NAMES(X): X(member, "text"), one interned str each. KEYWORD_CALLS(X):
// X(member, Pack, keyword...), one per call site: the keywords are members of this table or of one below it, in the
// order the call passes them, and `Pack` is the struct of the call's values, with one field named as each keyword.

#define TESSARO_DECLARE_KEYWORD_PACK(member, Pack, ...)         \
    struct Pack {                                               \
        ::tessaro::KeywordValue __VA_ARGS__;                    \
        auto values() const { return std::array{__VA_ARGS__}; } \
    };

#define TESSARO_DECLARE_NAME(member, text) py::handle member;
#define TESSARO_DECLARE_KEYWORD_NAMES(member, Pack, ...) ::tessaro::KeywordNames<Pack> member;

// The members of a table class: its names, its call sites' keyword tuples, and the two functions that
// `TESSARO_DEFINE_NAME_TABLE` defines.
#define TESSARO_NAME_TABLE_MEMBERS(NAMES, KEYWORD_CALLS) \
    NAMES(TESSARO_DECLARE_NAME)                          \
    KEYWORD_CALLS(TESSARO_DECLARE_KEYWORD_NAMES)         \
    bool intern() override;                              \
    void clear() noexcept override;

#define TESSARO_INTERN_NAME(member, text)                \
    if (!::tessaro::name_tables::intern(member, text)) { \
        return false;                                    \
    }
#define TESSARO_INTERN_KEYWORD_NAMES(member, Pack, ...)           \
    if (!::tessaro::name_tables::intern(member, {__VA_ARGS__})) { \
        return false;                                             \
    }
#define TESSARO_RELEASE_NAME(member, ...) ::tessaro::name_tables::release(member);

// `intern` and `clear` of `Table`, whose table below is `Base`: the names below first, as the keyword tuples are
// made of names of every floor.
#define TESSARO_DEFINE_NAME_TABLE(Table, Base, NAMES, KEYWORD_CALLS) \
    bool Table::intern() {                                           \
        if (!Base::intern()) {                                       \
            return false;                                            \
        }                                                            \
        NAMES(TESSARO_INTERN_NAME)                                   \
        KEYWORD_CALLS(TESSARO_INTERN_KEYWORD_NAMES)                  \
        return true;                                                 \
    }                                                                \
    void Table::clear() noexcept {                                   \
        KEYWORD_CALLS(TESSARO_RELEASE_NAME)                          \
        NAMES(TESSARO_RELEASE_NAME)                                  \
        Base::clear();                                               \
    }
