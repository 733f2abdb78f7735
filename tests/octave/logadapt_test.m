## logadapt through Octave: the logarithmic adaptive hair-cell stage.

## A channel of zeros: ratio 0 and level 0.14 - 0.15 at every sample.
%!test
%! [console, out] = call_console (@logadapt, 2, {zeros(50, 2), 16000});
%! assert (console, "");
%! silence = worked_calls ("logadapt_silence");  # its level at rest (tests/data)
%! assert_bits (out{1}, repmat (silence.out{1}(1), 50, 2), "level");
%! assert_bits (out{2}, zeros (50, 2), "ratio");

## The first sample, from states at 0 (the first row, one channel per column): x itself up
## to e^3.5, sqrt(x) e^1.75 up to e^4.5, e^4 above.
%!test
%! x = [1, 20, exp(3.5), 50, 80, exp(4.5), 100, 1e6];
%! [~, ratio] = logadapt (repmat (x, 8, 1), 16000);
%! assert_bits (ratio(1, 1:3), x(1:3), "x up to e^3.5");
%! assert (ratio(1, 4:6), sqrt (x(4:6)) * exp (1.75), 1e-12 * exp (4));
%! assert (ratio(1, 7:8), exp ([4, 4]), 1e-12 * exp (4));

## A negative or NaN sample: ratio exactly 300, level NaN; the channel is finite again at
## its next positive sample, with ratio e^4.
%!test
%! [level, ratio] = logadapt ([10, 10; -1, NaN; 7, 7], 16000);
%! assert_bits (ratio(2, :), [300, 300], "limited ratio");
%! assert (all (isnan (level(2, :))));
%! assert (ratio(3, :), exp ([4, 4]), 1e-12 * exp (4));
%! assert (all (isfinite (level(3, :))));

## A steady 100 settles the ratio near 3.39 (r e^r = 100) and the level near 1.17.
%!test
%! [level, ratio] = logadapt (100 * ones (8000, 1), 2000);
%! assert (round (100 * [ratio(end), level(end)]) / 100, [3.39, 1.17]);

## The channel-count guard: message and two zero outputs; no columns pass it.
%!test
%! cases = {[1, 4], true; [0, 2], true; [5, 0], false; [3, 3], false};
%! for k = 1:rows (cases)
%!   shape = cases{k, 1};
%!   [console, out] = call_console (@logadapt, 2, {10 * ones(shape), 16000});
%!   assert (console, merge (cases{k, 2}, "More channels than samples?", ""));
%!   assert (size (out{1}), shape);
%!   assert (size (out{2}), shape);
%!   if (cases{k, 2})
%!     assert_bits ([out{1}, out{2}], zeros (shape(1), 2 * shape(2)), "guarded");
%!   endif
%! endfor
