// corti::meddis: the Meddis transmitter model's parameters, state, reset and process.
#pragma once

#include "transduction/meddis.h"
