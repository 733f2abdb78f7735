## softclip through Octave: the element-wise hyperbolic tangent.

## The library's tanh of every element; a row comes back as a column, other shapes stay.
%!test
%! x = [-3, -0.5, 0, 0.7, 20];
%! cases = {x, [5, 1]; x.', [5, 1]; reshape(-5:6, 3, 4), [3, 4]; 0.25, [1, 1]};
%! for k = 1:rows (cases)
%!   [console, y] = call_console (@softclip, 1, cases(k, 1));
%!   assert (console, "");
%!   assert_bits (y{1}, reshape (tanh (cases{k, 1}), cases{k, 2}), mat2str (size (cases{k, 1})));
%! endfor

## Empty inputs: 1-by-0 gives 0-by-1, 0-by-N stays.
%!test
%! assert (size (softclip (zeros (1, 0))), [0, 1]);
%! assert (size (softclip (zeros (0, 4))), [0, 4]);
%! assert (size (softclip ([])), [0, 0]);

## NaN, infinities, zeros of both signs and large magnitudes.
%!test
%! assert_bits (softclip ([NaN; Inf; -Inf; 0; -0; 1e300; -1e300]), [NaN; 1; -1; 0; -0; 1; -1], "limits");
