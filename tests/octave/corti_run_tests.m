## status = corti_run_tests (file)
##
## Runs the test blocks of FILE with the MEX files of this build on the path and returns
## the exit status for CTest: 0 when every block passed, 1 otherwise (or when the file has
## no test block).
function status = corti_run_tests (file)
  mex_dir = getenv ("CORTI_OCTAVE_MEX_DIR");
  if (isempty (mex_dir) || ! isfolder (mex_dir))
    printf ("CORTI_OCTAVE_MEX_DIR does not name the folder of the MEX files\n");
    status = 1;
    return;
  endif
  addpath (mex_dir);
  [n, nmax] = test (file, "quiet", stdout);
  printf ("%s: %d of %d test blocks passed\n", file, n, nmax);
  status = double (nmax == 0 || n < nmax);
endfunction
