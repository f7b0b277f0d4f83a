// Interning the names of names.h.
#include "shared/names.h"

namespace tessaro {

bool Names::intern() {
#define TESSARO_INTERN_NAME(member, text)                  \
    member = py::handle(PyUnicode_InternFromString(text)); \
    if (!member) {                                         \
        clear();                                           \
        return false;                                      \
    }
    TESSARO_INTERNED_NAMES(TESSARO_INTERN_NAME)
#undef TESSARO_INTERN_NAME
    return true;
}

void Names::clear() noexcept {
#define TESSARO_CLEAR_NAME(member, text) \
    if (member) {                        \
        member.dec_ref();                \
        member = py::handle();           \
    }
    TESSARO_INTERNED_NAMES(TESSARO_CLEAR_NAME)
#undef TESSARO_CLEAR_NAME
}

}  // namespace tessaro
