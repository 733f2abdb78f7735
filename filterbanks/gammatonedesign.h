// The filterbank design inside corti: all of it is public (<corti/gammatonedesign.h>).
#pragma once

#include <corti/gammatonedesign.h>
