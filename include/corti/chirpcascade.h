// corti::chirpcascade: the level-dependent asymmetric chirp filter of one channel.
#pragma once

#include "filterbanks/chirpcascade.h"
