// Scratch arrays for the kernels.
#pragma once

// n doubles, all zero, valid until the plug-in's entry returns (or, without a host, until
// the innermost corti::ScratchScope closes). Never released by the caller.
double* NFArray(int n);
