#include "frame/mex_api.h"

namespace {
const char* const version = "MATLAB R11 native";
}

CORTI_PLUGIN_EXPORT const char* mexVersion() { return version; }
