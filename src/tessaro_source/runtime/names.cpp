// The runtime's own names, interned.
#include "runtime/names.h"

namespace tessaro {

TESSARO_DEFINE_NAME_TABLE(RuntimeNames, NameTable, TESSARO_RUNTIME_NAMES, TESSARO_RUNTIME_KEYWORD_CALLS)

}  // namespace tessaro
