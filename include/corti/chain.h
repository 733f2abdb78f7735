// corti::chain: the model chain's settings and conventions (chain/chain.h) and its streaming
// engine, block by block.
#pragma once

#include "chain/engine.h"
