// The chain's settings and conventions: declared with the rest of the chain's public API in
// <corti/chain.h>.
#pragma once

#include <corti/chain.h>
