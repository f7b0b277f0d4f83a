// The detection module's names, interned.
#include "detection/detection_names.h"

namespace tessaro::detection {

TESSARO_DEFINE_NAME_TABLE(DetectionNames, EngineNames, TESSARO_DETECTION_NAMES, TESSARO_DETECTION_KEYWORD_CALLS)

}  // namespace tessaro::detection
