// corti::adaptstage: one adaptation loop.
#pragma once

#include "neural/adaptstage.h"
