// corti::ScratchScope: where the kernels take their scratch arrays when no host gives them.
#pragma once

#include "frame/scratch.h"
