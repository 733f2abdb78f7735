// The hair cell with caller-given constants inside corti: the public API (<corti/haircellparam.h>) on the
// transmitter model with its reference form (meddis.h).
#pragma once

#include <corti/haircellparam.h>

#include "meddis.h"
