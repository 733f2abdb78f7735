## haircellparam through Octave: the Meddis hair cell with a parameter vector.

%!function X = two_channels ()
%!  X = 40 * [sin(0.3 * (1:300)).', cos(0.05 * (1:300)).'];
%!endfunction

%!shared defaults, usage
%! defaults = [5, 300, 2000, 5.05, 2500, 6580, 66.31];
%! usage = "Usage: y = haircellparam(signal, fs) or y = haircellparam(signal, fs, params)";

## Without parameters, with the defaults (1-by-7 or 7-by-1, or longer), or with a fourth
## input (the defaults apply and input 3 is ignored): the output of haircell.
%!test
%! X = two_channels ();
%! expected = haircell (X, 16000);
%! for in = {{X, 16000}, {X, 16000, defaults}, {X, 16000, defaults.'}, {X, 16000, [defaults, 1, 2]}, ...
%!           {X, 16000, zeros(1, 7), 1}, {X, 16000, "text", "more"}}
%!   [console, y] = call_console (@haircellparam, 1, in{1});
%!   assert (console, "");
%!   assert_bits (y{1}, expected, sprintf ("%d inputs", numel (in{1})));
%! endfor
%! start = worked_calls ("haircellparam_start");
%! assert (start.in{3}, defaults);
%! assert_bits (haircellparam (start.in{:}), start.out{1}, "worked start");

## Other parameters change the result; the shape of the vector does not.
%!test
%! X = two_channels ();
%! p = defaults .* [1.2, 0.9, 1.1, 1, 0.8, 1.05, 1.3];
%! y = haircellparam (X, 16000, p);
%! assert (! isequal (y, haircell (X, 16000)));
%! assert_bits (haircellparam (X, 16000, p.'), y, "7-by-1");
%! q = [p; 2 * p];  # its first seven elements in storage order: p(1), 2 p(1), p(2), ...
%! assert_bits (haircellparam (X, 16000, q), haircellparam (X, 16000, q(1:7)), "storage order");

## A = 0, g = 0 or A + B = 0: no resting state, every element NaN.
%!test
%! X = two_channels ();
%! for p = {[0, defaults(2:end)], [defaults(1:2), 0, defaults(4:end)], [5, -5, defaults(3:end)]}
%!   assert (all (isnan (haircellparam (X, 16000, p{1})(:))), mat2str (p{1}));
%! endfor

## A vector of fewer than seven parameters is refused.
%!test
%! X = two_channels ();
%! for p = {[], 1, defaults(1:6), ones(2, 3)}
%!   n = numel (p{1});
%!   message = sprintf ("haircellparam: input 3 (params) must hold the seven parameters A, B, g, y, l, r, x, got %d element%s. %s", n, merge (n == 1, "", "s"), usage);
%!   assert_refused (@haircellparam, {X, 16000, p{1}}, "corti:haircellparam:shortParams", message);
%! endfor

## The channel-count guard, with and without parameters.
%!test
%! X = two_channels ();
%! for in = {{ones(1, 4), 16000}, {ones(1, 4), 16000, defaults}}
%!   [console, y] = call_console (@haircellparam, 1, in{1});
%!   assert (console, "More channels than samples?");
%!   assert_bits (y{1}, zeros (1, 4), "guarded");
%! endfor
%! assert (size (haircellparam (zeros (6, 0), 16000, defaults)), [6, 0]);
