// corti::phasorfilter: one signal through a bank of complex recursive filters.
#pragma once

#include "filterbanks/phasorfilter.h"
