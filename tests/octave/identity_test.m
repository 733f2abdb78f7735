## Cross-host identity: seeded random inputs, with NaN, infinities and the guard's shapes
## among them, through Octave and through the stand-in host (the corti command, via
## MAT-files) give the same outputs bit for bit and the same console text.

%!function nans = same_on_both_hosts (plugin, nout, cases)
%!  ## Every case through both hosts; returns how many NaN the outputs held.
%!  nans = 0;
%!  for c = 1:numel (cases)
%!    in = cases{c};
%!    [console, octave] = call_console (str2func (plugin), nout, in);
%!    [text, standin] = corti_call (plugin, nout, in);
%!    if (! isempty (console))
%!      console = [console, "\n"];
%!    endif
%!    assert (text, console, sprintf ("%s case %d: console", plugin, c));
%!    for k = 1:nout
%!      assert_bits (octave{k}, standin{k}, sprintf ("%s case %d: output %d", plugin, c, k));
%!      nans += nnz (isnan (octave{k}));
%!    endfor
%!  endfor
%!endfunction

%!function x = with_specials (x)
%!  ## x with a NaN, +Inf and -Inf at seeded places.
%!  x(randperm (numel (x), 3)) = [NaN, Inf, -Inf];
%!endfunction

%!shared covered
%! covered = {};

%!test
%! rand ("state", 11);  randn ("state", 11);
%! cases = {{with_specials(60 * randn(400, 3)), 16000}, {60 * randn(300, 2), 1000}, ...
%!          {randn(1, 4), 10000}, {zeros(5, 0), 10000}, {zeros(0, 2), 10000}};
%! assert (same_on_both_hosts ("haircell", 1, cases) > 0);
%! covered{end + 1} = "haircell";

%!test
%! rand ("state", 12);  randn ("state", 12);
%! defaults = [5, 300, 2000, 5.05, 2500, 6580, 66.31];
%! X = with_specials (60 * randn (400, 3));
%! cases = {{X, 16000, defaults .* (0.8 + 0.4 * rand(1, 7))}, {X, 22050}, ...
%!          {X, 16000, [0, defaults(2:end)]}, {X, 16000, [defaults, 1, 2].'}, ...
%!          {X, 16000, defaults, 7}, {randn(2, 5), 8000, defaults}};
%! assert (same_on_both_hosts ("haircellparam", 1, cases) > 0);
%! covered{end + 1} = "haircellparam";

%!test
%! rand ("state", 13);  randn ("state", 13);
%! X = 40 * abs (randn (500, 3));
%! X(randperm (numel (X), 6)) = [0, 0, -1, -20, NaN, Inf];
%! cases = {{X, 16000}, {X, 50}, {randn(2, 3), 16000}, {zeros(3, 0), 16000}};
%! assert (same_on_both_hosts ("logadapt", 2, cases) > 0);
%! covered{end + 1} = "logadapt";

%!test
%! rand ("state", 14);  randn ("state", 14);
%! X = [1 + 10 * abs(randn(1200, 2)), zeros(1200, 1)];  # the zero channel turns NaN
%! X(randperm (1200, 2)) = [-3, NaN];
%! cases = {{X, rand()}, {X, 0.5}, {X, 0}, {X, 1}, {X, 1.5}, {randn(1, 3), 0.5}, ...
%!          {zeros(0, 2), 0.5}};
%! assert (same_on_both_hosts ("adaptstage", 1, cases) > 0);
%! covered{end + 1} = "adaptstage";

%!test
%! rand ("state", 15);  randn ("state", 15);
%! P = 0.2 * rand (600, 3);
%! P(randperm (numel (P), 2)) = [NaN, 2];
%! cases = {{P, 44100}, {P, 2000}, {P, -999}, {P, 1999.9}, {P(1:20, :), 44100}, ...
%!          {rand(2, 6), 2000}, {zeros(0, 0), 2000}};
%! assert (same_on_both_hosts ("deadtime", 1, cases) > 0);
%! covered{end + 1} = "deadtime";

%!test
%! rand ("state", 16);  randn ("state", 16);
%! cases = {{with_specials(5 * randn(7, 5))}, {with_specials(5 * randn(1, 9))}, {zeros(0, 3)}, ...
%!          {zeros(1, 0)}, {1e308 * randn(4, 1)}};
%! assert (same_on_both_hosts ("softclip", 1, cases) > 0);
%! covered{end + 1} = "softclip";

%!test
%! rand ("state", 17);  randn ("state", 17);
%! x = randn (1, 700);
%! cases = {{x, 500 + 3000 * rand(), 16000}, {x.', 1000, 16000}, {1e6 * x, 1000, 16000}, ...
%!          {x, 1000, 0}, {reshape(x(1:600), 20, 30), 2000, 32000}, {zeros(0, 3), 1000, 16000}};
%! assert (same_on_both_hosts ("chirpcascade", 2, cases) > 0);
%! covered{end + 1} = "chirpcascade";

%!test
%! rand ("state", 18);  randn ("state", 18);
%! b = complex (randn (3, 7), randn (3, 7));
%! a = [ones(3, 1), 0.2 * complex(randn(3, 6), randn(3, 6))];
%! a(2, 1) = 0;  # channel 2 is NaN
%! x = randn (1, 400);
%! [gb, ga] = gammatonedesign (16000, 4, 200, 4000);
%! cases = {{b, a, x}, {b, a, x.', complex(randn(1, 8), randn(1, 8))}, {gb, ga, x}, ...
%!          {real(b), real(a(:, 1:3)), x}, {b(:, 1), a(:, 1), x}, ...
%!          {zeros(0, 2), zeros(0, 3), x, [1i, 2, 3]}, {b, a, zeros(1, 0)}, ...
%!          {[b, b(:, 1:2)], [a, 0.1 * a(:, 2:4)], x}};  # more than 7 coefficients
%! assert (same_on_both_hosts ("phasorfilter", 2, cases) > 0);
%! covered{end + 1} = "phasorfilter";

%!test
%! cases = {{16000, 8, 100, 6000}, {44100, 1, 1000, 1000}, {8000, 30, 50, 3999}};
%! same_on_both_hosts ("gammatonedesign", 3, cases);
%! covered{end + 1} = "gammatonedesign";

## Every plug-in of the build has been through both hosts.
%!test
%! names = regexprep ({dir(fullfile (getenv ("CORTI_OCTAVE_MEX_DIR"), "*.mex")).name}, '\.mex$', '');
%! assert (sort (covered), sort (names));
