// corti::softclip: the element-wise hyperbolic tangent.
#pragma once

#include "compression/softclip.h"
