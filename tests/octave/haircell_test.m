## haircell through Octave: the Meddis hair cell with fixed constants.

%!shared c0
%! c0 = hex2num ("3F55391C31837C7C");  # resting cleft contents

## Cleft contents after 95, 95, 0 at 10 kHz (tests/data), in each of three channels (a
## square signal).
%!test
%! start = worked_calls ("haircell_start");
%! [console, y] = call_console (@haircell, 1, {repmat(start.in{1}, 1, 3), start.in{2}});
%! assert (console, "");
%! assert_bits (y{1}, repmat (start.out{1}, 1, 3), "worked start");

## Silence keeps every channel at rest.
%!test
%! y = haircell (zeros (5000, 2), 20000);
%! assert (y, c0 * ones (5000, 2), 1e-15);

## At -5, below it and NaN there is no release: the cleft drains at the rate l + r.
%!test
%! y = haircell ([-5, -100, NaN; 0, 0, 0; 0, 0, 0], 10000);
%! ldt = 2500 / 10000;  rdt = 6580 / 10000;
%! assert_bits (y(1,:), repmat (((0 - ldt * c0) - rdt * c0) + c0, 1, 3), "no release");

## At 1000 samples per second the explicit step diverges to NaN.
%!test
%! y = haircell (zeros (1000, 1), 1000);
%! assert (isnan (y(end)));
%! assert (any (isinf (y)));

## The channel-count guard: shapes, message and zeros.
%!test
%! cases = {[1, 5], true; [0, 3], true; [4, 0], false; [0, 0], false; [1, 1], false; [6, 1], false};
%! for k = 1:rows (cases)
%!   shape = cases{k, 1};
%!   [console, y] = call_console (@haircell, 1, {50 * ones(shape), 10000});
%!   assert (size (y{1}), shape);
%!   if (cases{k, 2})
%!     assert (console, "More channels than samples?");
%!     assert_bits (y{1}, zeros (shape), mat2str (shape));
%!   else
%!     assert (console, "");
%!     assert (all (y{1}(:) > c0));
%!   endif
%! endfor
