// corti::gammatonedesign: ERB-spaced complex gammatone filter coefficients.
#pragma once

#include "filterbanks/gammatonedesign.h"
