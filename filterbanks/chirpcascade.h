// chirpcascade inside corti: the public API (<corti/chirpcascade.h>) and the step the
// tests check on its own.
#pragma once

#include <corti/chirpcascade.h>

namespace corti::chirpcascade {

// Fills the tables for chirp parameter c, as process does before each sample. Section k
// gets the gain A[k] / B[k].
void fillTables(double c, const Coefficients& pc, const Tables& t);

}  // namespace corti::chirpcascade
