## deadtime through Octave: the 1 ms refractory dead time.

## All 0.5 in, at 2 dead samples, 1 dead sample (the worked sequences of tests/data) and
## none.
%!test
%! halving = 0.5 .^ (1:8).';
%! two = worked_calls ("deadtime_2000");
%! one = worked_calls ("deadtime_1000");
%! assert ([two.in{1}, one.in{1}], 0.5 * ones (8, 2));
%! assert ([two.in{2}, one.in{2}], [2000, 1000]);
%! cases = {2000, two.out{1}; 1000, one.out{1}; 1999, one.out{1}; -2000, two.out{1};
%!          999, halving; -999, halving; 0, halving};
%! for k = 1:rows (cases)
%!   [console, y] = call_console (@deadtime, 1, {0.5 * ones(8, 2), cases{k, 1}});
%!   assert (console, "");
%!   assert_bits (y{1}, [cases{k, 2}, cases{k, 2}], sprintf ("fs = %g", cases{k, 1}));
%! endfor

## 44100 samples per second: 44 dead samples; a signal no longer than that stays zero.
%!test
%! y = deadtime (0.01 * ones (100, 1), 44100);
%! assert_bits (y(1:44), zeros (44, 1), "dead samples");
%! assert_bits (y(45), 0.01, "first live sample");
%! assert_bits (deadtime (0.5 * ones (44, 3), 44100), zeros (44, 3), "all dead");

## A sampling rate with no usable dead time is refused.
%!test
%! for fs = {Inf, "inf"; -Inf, "-inf"; NaN, "nan"; 2^31 * 1000, "2.14748e+12"}.'
%!   message = ["deadtime: input 2 (fs) must be finite, with |fs| * 0.001 below 2^31 dead samples, got ", fs{2}, ". Usage: y = deadtime(signal, fs)"];
%!   assert_refused (@deadtime, {0.5 * ones(4, 1), fs{1}}, "corti:deadtime:badRate", message);
%! endfor
%! assert (size (deadtime (0.5 * ones (4, 1), (2^31 - 1) * 1000)), [4, 1]);  # the largest dead time

## The channel-count guard; an empty signal passes it.
%!test
%! [console, y] = call_console (@deadtime, 1, {0.5 * ones(1, 8), 1000});
%! assert (console, "More channels than samples?");
%! assert_bits (y{1}, zeros (1, 8), "guarded");
%! [console, y] = call_console (@deadtime, 1, {[], 1000});
%! assert (console, "");
%! assert (size (y{1}), [0, 0]);
