// The runtime's own names: the dunders of class statements and of `with`, the built-ins it calls, and what it asks
// `inspect` for to describe a method's signature.
#pragma once

#include "runtime/name_tables.h"

namespace tessaro {

#define TESSARO_RUNTIME_NAMES(X)                      \
    X(dunder_module, "__module__")                    \
    X(dunder_qualname, "__qualname__")                \
    X(dunder_doc, "__doc__")                          \
    X(dunder_prepare, "__prepare__")                  \
    X(dunder_mro_entries, "__mro_entries__")          \
    X(dunder_orig_bases, "__orig_bases__")            \
    X(dunder_classcell, "__classcell__")              \
    X(dunder_enter, "__enter__")                      \
    X(dunder_exit, "__exit__")                        \
    X(print, "print")                                 \
    X(open, "open")                                   \
    X(read, "read")                                   \
    X(read_binary, "rb")                              \
    X(Parameter, "Parameter")                         \
    X(POSITIONAL_OR_KEYWORD, "POSITIONAL_OR_KEYWORD") \
    X(Signature, "Signature")                         \
    X(empty, "empty")                                 \
    X(default_value, "default")                       \
    X(annotation, "annotation")                       \
    X(return_annotation, "return_annotation")         \
    X(return_key, "return")

#define TESSARO_RUNTIME_KEYWORD_CALLS(X)                                                   \
    X(signature_parameter_keywords, SignatureParameterKeywords, default_value, annotation) \
    X(signature_keywords, SignatureKeywords, return_annotation)

TESSARO_RUNTIME_KEYWORD_CALLS(TESSARO_DECLARE_KEYWORD_PACK)

class RuntimeNames : public NameTable {
public:
    TESSARO_NAME_TABLE_MEMBERS(TESSARO_RUNTIME_NAMES, TESSARO_RUNTIME_KEYWORD_CALLS)
};

}  // namespace tessaro
