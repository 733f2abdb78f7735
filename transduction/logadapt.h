// The logarithmic adaptive hair cell inside corti: all of it is public (<corti/logadapt.h>).
#pragma once

#include <corti/logadapt.h>
