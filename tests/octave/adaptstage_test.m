## adaptstage through Octave: one adaptation loop.

## The first output of every channel is its first input; a steady x settles at sqrt(x); a
## step from 100 to 400 passes as 40 and relaxes toward 20.
%!test
%! x = [100 * ones(400, 1); 400 * ones(400, 1)];
%! [console, y] = call_console (@adaptstage, 1, {[x, 3 * x], 0.9});
%! assert (console, "");
%! y = y{1};
%! assert_bits (y(1, :), [100, 300], "first sample");
%! assert (y(400, 1), 10, 1e-12);
%! assert (y(401, 1), 40, 1e-10);
%! assert (y(end, 1), 20, 1e-12);
%! assert (y(400, 2), sqrt (300), 1e-12);

## s = 1 holds the divisor at 1; s = 0 makes it the previous output: x, 1, x, 1, ...
## (tests/data).
%!test
%! for name = {"adaptstage_s1", "adaptstage_s0"}
%!   c = worked_calls (name{1});
%!   assert_bits (adaptstage (c.in{:}), c.out{1}, name{1});
%! endfor

## A channel of zeros with s = 0.5: 0 at its first 1075 samples, NaN from the 1076th on.
%!test
%! y = adaptstage (zeros (1200, 2), 0.5);
%! assert_bits (y(1:1075, :), zeros (1075, 2), "zeros");
%! assert (all (isnan (y(1076:end, :)(:))));

## More channels than samples: both messages, run together, and a zero output. No
## columns pass; no rows with columns print both.
%!test
%! both = "More channels than samples?Puschel: More channels than samples?";
%! cases = {[1, 4], both; [0, 3], both; [5, 0], ""; [2, 2], ""};
%! for k = 1:rows (cases)
%!   shape = cases{k, 1};
%!   [console, y] = call_console (@adaptstage, 1, {2 * ones(shape), 0.5});
%!   assert (console, cases{k, 2});
%!   assert (size (y{1}), shape);
%!   if (! isempty (cases{k, 2}))
%!     assert_bits (y{1}, zeros (shape), "guarded");
%!   endif
%! endfor

## The shared message comes before the loop coefficient is read: a refused coefficient
## still prints it.
%!test
%! console = assert_refused (@adaptstage, {ones(1, 3), "s"}, "corti:adaptstage:notDouble", ...
%!   "adaptstage: input 2 (s) must be a full double matrix. Usage: y = adaptstage(signal, s)");
%! assert (console, "More channels than samples?");
