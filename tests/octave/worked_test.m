## The worked plug-in calls of tests/data, which the C++ and Python suites check too,
## through Octave: every output's size and bits, and the console text.

%!test
%! calls = worked_calls ();
%! assert (numel (unique ({calls.name})), numel (calls));
%! for c = calls
%!   [console, out] = call_console (str2func (c.plugin), numel (c.out), c.in);
%!   assert (console, c.console, c.name);
%!   for k = 1:numel (c.out)
%!     assert_bits (out{k}, c.out{k}, sprintf ("%s output %d", c.name, k));
%!   endfor
%! endfor
