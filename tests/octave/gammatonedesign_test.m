## gammatonedesign through Octave: the coefficients of the complex gammatone filterbank.

%!shared usage
%! usage = "Usage: [b, a, fc] = gammatonedesign(fs, nChannels, fLow, fHigh) with b complex nChannels-by-1, a complex nChannels-by-5, fc nChannels-by-1 in Hz, for y = phasorfilter(b, a, signal)";

## Shapes, the centre frequencies from fLow to fHigh, and through phasorfilter a steady tone
## at each centre frequency comes out with gain 1.
%!test
%! fs = 16000;
%! [console, out] = call_console (@gammatonedesign, 3, {fs, 6, 200, 5000});
%! assert (console, "");
%! [b, a, fc] = out{:};
%! assert ([size(b); size(a); size(fc)], [6, 1; 6, 5; 6, 1]);
%! assert (iscomplex (b) && iscomplex (a) && isreal (fc));
%! assert ([fc(1), fc(end)], [200, 5000], 1e-9);
%! assert (all (diff (fc) > 0));
%! t = (0:fs - 1).' / fs;
%! for ch = 1:6
%!   y = phasorfilter (b(ch, :), a(ch, :), sin (2 * pi * fc(ch) * t));
%!   assert (max (abs (y(end / 2:end))), 1, 1e-3);
%! endfor
%! [~, ~, one] = gammatonedesign (fs, 1, 300, 5000);
%! assert (one, 300, 1e-9);

## Refusals of its own.
%!test
%! assert_refused (@gammatonedesign, {-1, 4, 100, 2000}, "corti:gammatonedesign:badRate", ...
%!   ["gammatonedesign: fs must be a positive sampling rate, got -1. " usage]);
%! assert_refused (@gammatonedesign, {16000, 0.5, 100, 2000}, "corti:gammatonedesign:badCount", ...
%!   ["gammatonedesign: nChannels must be a whole number from 1 to 2147483647, got 0.5. " usage]);
%! assert_refused (@gammatonedesign, {16000, 4, 10, 9000}, "corti:gammatonedesign:badRange", ...
%!   ["gammatonedesign: the centre frequencies must satisfy 0 < fLow <= fHigh < fs/2 = 8000 Hz, got fLow = 10 Hz and fHigh = 9000 Hz. " usage]);
