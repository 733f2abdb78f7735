## chirpcascade through Octave: the level-dependent asymmetric compensation filter.

%!function assert_digits (actual, expected, what)
%!  ## Equal when both are written with six significant digits.
%!  assert (strsplit (sprintf ("%.6g ", actual), " "), strsplit (sprintf ("%.6g ", expected), " "), what);
%!endfunction

## A unit impulse and four zeros at fc = 1000 Hz, fs = 16000: the filtered signal and the
## level track, to six significant digits.
%!test
%! [console, out] = call_console (@chirpcascade, 2, {[1, 0, 0, 0, 0], 1000, 16000});
%! assert (console, "");
%! assert (size (out{1}), [5, 1]);
%! assert (size (out{2}), [5, 1]);
%! assert_digits (out{1}, [0.971833, -0.0802349, -0.10613, -0.0976119, -0.0722199], "output 1");
%! assert_digits (out{2}, [19.9992, 19.9721, 19.9449, 19.9178, 19.8907], "output 2");

## A row and a column give the same columns; a matrix of two or more rows gives its first
## (column count) stored values.
%!test
%! x = sin (0.2 * (1:60)) .* exp (-0.02 * (1:60));
%! [y, L] = chirpcascade (x, 1500, 16000);
%! [yc, Lc] = chirpcascade (x.', 1500, 16000);
%! assert_bits ([yc, Lc], [y, L], "column");
%! [ym, Lm] = chirpcascade (reshape (x, 3, 20), 1500, 16000);
%! [yf, Lf] = chirpcascade (x(1:20), 1500, 16000);
%! assert_bits ([ym, Lm], [yf, Lf], "3-by-20");

## Silence: output 1 stays 0, the level starts at 20 + 20 log10(alpha) and falls by
## 1000 / (fs ln 10) dB per sample.
%!test
%! fs = 16000;
%! [y, L] = chirpcascade (zeros (200, 1), 1000, fs);
%! assert_bits (y, zeros (200, 1), "silence");
%! alpha = exp (-1 / (0.02 * fs));
%! assert (L(1), 20 + 20 * log10 (alpha), 1e-12);
%! assert (diff (L), -1000 / (fs * log (10)) * ones (199, 1), 1e-9);

## A sampling rate of 0 makes every value NaN; no input is empty of outputs.
%!test
%! [y, L] = chirpcascade (ones (1, 4), 1000, 0);
%! assert (all (isnan ([y; L])));
%! for x = {zeros(1, 0), zeros(0, 1), [], zeros(0, 3)}
%!   [console, out] = call_console (@chirpcascade, 2, {x{1}, 1000, 16000});
%!   assert (console, "");
%!   assert (size (out{1}), [0, 1]);
%!   assert (size (out{2}), [0, 1]);
%! endfor
