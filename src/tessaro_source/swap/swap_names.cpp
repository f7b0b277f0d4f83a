// The swap module's names, interned.
#include "swap/swap_names.h"

namespace tessaro::swap {

TESSARO_DEFINE_NAME_TABLE(SwapNames, EngineNames, TESSARO_SWAP_NAMES, TESSARO_SWAP_KEYWORD_CALLS)

}  // namespace tessaro::swap
