// The engines' names, interned.
#include "engines/engine_names.h"

namespace tessaro {

TESSARO_DEFINE_NAME_TABLE(EngineNames, RuntimeNames, TESSARO_ENGINE_NAMES, TESSARO_ENGINE_KEYWORD_CALLS)

}  // namespace tessaro
