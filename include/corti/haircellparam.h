// corti::haircellparam: the Meddis hair cell with caller-given parameters.
#pragma once

#include "transduction/haircellparam.h"
