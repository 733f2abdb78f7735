// Scratch memory for kernels called directly, without a host: ScratchScope is public
// (<corti/scratch.h>); NFArray (frame/nfarray.h) takes its blocks from the innermost one.
#pragma once

#include <corti/scratch.h>
