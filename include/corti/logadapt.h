// corti::logadapt: the hair-cell stage whose gain adapts to the logarithmic level.
#pragma once

#include "transduction/logadapt.h"
