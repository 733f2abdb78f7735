// corti::deadtime: the 1 ms refractory dead time on firing probabilities.
#pragma once

#include "neural/deadtime.h"
