// The fixed-constant hair cell inside corti: the public API (<corti/haircell.h>) on the
// transmitter model with its reference form (meddis.h).
#pragma once

#include <corti/haircell.h>

#include "meddis.h"
