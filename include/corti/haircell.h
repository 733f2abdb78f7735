// corti::haircell: the Meddis hair cell with fixed constants (corti::meddis for the blocks).
#pragma once

#include "transduction/haircell.h"
