// corti::chain: the model chain's settings and conventions (chain/chain.h), its streaming
// engine, block by block, and the frame reducer of its outputs (chain/frames.h).
#pragma once

#include "chain/engine.h"
#include "chain/frames.h"
