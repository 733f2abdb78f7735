## phasorfilter through Octave: the bank of complex recursive filters.

%!shared usage
%! usage = "Usage: [y, state] = phasorfilter(b, a, signal) or [y, state] = phasorfilter(b, a, signal, state) with one row of b and of a per channel";

## w[n] = x[n] + 0.5i w[n - 1] from the impulse: 2, 0, -0.5, 0 and the state -0.125i, 0, 0;
## a delay of one sample: 0, 2, 4 and the state 3, 0, 0 (tests/data).
%!test
%! pole = worked_calls ("phasorfilter_pole");
%! [console, out] = call_console (@phasorfilter, 2, pole.in);
%! assert (console, "");
%! assert_bits (out{1}, pole.out{1}, "pole output 1");
%! assert_bits (out{2}, pole.out{2}, "pole state");
%! delay = worked_calls ("phasorfilter_delay");
%! [y, state] = phasorfilter (delay.in{:});
%! assert_bits (y, delay.out{1}, "delay output 1");
%! assert_bits (state, delay.out{2}, "delay state");

## One coefficient each: 2 Re(b x / a) per sample, and a state of two zeros.
%!test
%! b = [complex(0.5, 2); -1i];  a = [complex(2, -1); 4];
%! x = [1, -2, 0.25];
%! [y, state] = phasorfilter (b, a, x);
%! assert (y, 2 * real ((b ./ a) * x).', 1e-15);
%! assert (state, [0, 0]);

## Real coefficients are coefficients with imaginary parts 0 (Octave passes a complex
## matrix whose imaginary parts are all 0 as a real one).
%!test
%! b = [0.5, -0.25, 0.125];  a = [1, -0.5, 0.25];  x = sin (1:50);
%! [y, state] = phasorfilter (b, a, x);
%! [yc, statec] = phasorfilter (complex (b, 0), complex (a, 0), x);
%! assert_bits (y, yc, "output 1");
%! assert_bits (state, statec, "state");

## Rows and columns of the signal; identical rows of coefficients give identical columns; a
## zero a(1) makes its channel NaN and leaves the next one clean; a given state reaches
## neither output while there is a channel.
%!test
%! b = [complex(0.3, 0.1), 0.2i; complex(0.3, 0.1), 0.2i; 1, 0];
%! a = [1, complex(-0.4, 0.3); 1, complex(-0.4, 0.3); 1, 0];
%! x = cos (0.3 * (1:40));
%! [y, state] = phasorfilter (b, a, x);
%! assert (size (y), [40, 3]);
%! assert_bits (y(:, 2), y(:, 1), "identical rows");
%! assert_bits (phasorfilter (b, a, x.'), y, "column signal");
%! assert_bits (phasorfilter (b, a, reshape ([x, -x], 2, 40)), y, "2-by-40: its first 40 stored values");
%! [y4, state4] = phasorfilter (b, a, x, [1i, 2, 3]);
%! assert_bits (y4, y, "output 1 with a given state");
%! assert_bits (state4, state, "state with a given state");
%! a(1, 1) = 0;
%! z = phasorfilter (b, a, x);
%! assert (all (isnan (z(:, 1))));
%! assert_bits (z(:, 2:3), y(:, 2:3), "after a NaN channel");

## No channel: output 1 has no columns and the state returns a given state's first L values;
## no sample: output 1 has no rows and the state is zero.
%!test
%! [y, state] = phasorfilter (zeros (0, 2), zeros (0, 3), [1, 2, 3, 4], [1i, 2, 3]);
%! assert (size (y), [4, 0]);
%! assert (state, [1i, 2, 3, 0]);
%! [y, state] = phasorfilter (zeros (0, 2), zeros (0, 3), [1, 2, 3, 4]);
%! assert (state, zeros (1, 4));
%! [y, state] = phasorfilter ([1, 0.5; 1, 0.5], [1, 0.1; 1, 0.1], zeros (1, 0));
%! assert (size (y), [0, 2]);
%! assert (state, zeros (1, 3));

## Refusals of its own.
%!test
%! assert_refused (@phasorfilter, {[1, 2], [1, 2; 3, 4], 1}, "corti:phasorfilter:rowMismatch", ...
%!   ["phasorfilter: input 2 (a) must have one row per channel like input 1 (b), got 2 rows for 1 channel. " usage]);
%! assert_refused (@phasorfilter, {zeros(2, 0), [1; 1], 1}, "corti:phasorfilter:noCoefficients", ...
%!   ["phasorfilter: every channel needs its first numerator and denominator coefficients, got 0 columns in input 1 (b) and 1 in input 2 (a). " usage]);
%! assert_refused (@phasorfilter, {[1, 2], [1, 2, 3], 1, [1, 2]}, "corti:phasorfilter:stateTooShort", ...
%!   ["phasorfilter: input 4 (state) must hold at least L = max(columns of b, columns of a) = 3 elements, got 2. " usage]);
%! assert_refused (@phasorfilter, {zeros(0, 2^31 - 1), zeros(0, 1), 1}, "corti:phasorfilter:tooLarge", ...
%!   ["phasorfilter: 2147483647 coefficient columns would need a state of one element more than 2147483647. " usage]);
