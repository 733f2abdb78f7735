// Static compression inside corti: all of it is public (<corti/softclip.h>).
#pragma once

#include <corti/softclip.h>
