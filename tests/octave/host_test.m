## What Octave can pass that the stand-in host never does, tried on every plug-in: each call
## ends in an Octave error with its message, or in the result the plug-in documents.

%!shared p
%! p = plugin_calls ();

## The folder of MEX files holds exactly the plug-ins of the table.
%!test
%! files = dir (fullfile (getenv ("CORTI_OCTAVE_MEX_DIR"), "*.mex"));
%! names = sort (regexprep ({files.name}, '\.mex$', ''));
%! assert (names, sort ({p.name}));

## A valid call gives the outputs the plug-in creates, the same bits every time.
%!test
%! for q = p.'
%!   f = str2func (q.name);
%!   [~, first] = call_console (f, q.nout, q.in);
%!   [~, again] = call_console (f, q.nout, q.in);
%!   for k = 1:q.nout
%!     assert_bits (again{k}, first{k}, sprintf ("%s output %d", q.name, k));
%!   endfor
%! endfor

## Too few inputs.
%!test
%! for q = p.'
%!   for n = 0:q.needed - 1
%!     message = sprintf ("%s: expects at least %d input%s, got %d. Usage: %s", q.name,
%!                        q.needed, merge (q.needed == 1, "", "s"), n, q.usage);
%!     assert_refused (str2func (q.name), q.in(1:n), ["corti:" q.name ":nargin"], message);
%!   endfor
%! endfor

## Text, integers, logicals, single precision, sparse, cell, struct and function handle at
## every input.
%!test
%! odd = {"abc", int32(5), true, single(2), sparse(1), sparse([1 0; 0 1i]), {1}, struct("a", 1), @sin, uint8([])};
%! for q = p.'
%!   for k = 1:numel (q.in)
%!     message = sprintf ("%s: input %d (%s) must be a full double matrix. Usage: %s", q.name, k,
%!                        q.names{k}, q.usage);
%!     for v = odd
%!       in = q.in;  in{k} = v{1};
%!       assert_refused (str2func (q.name), in, ["corti:" q.name ":notDouble"], message);
%!     endfor
%!   endfor
%! endfor

## An empty scalar input.
%!test
%! for q = p.'
%!   for k = find (q.scalar)
%!     message = sprintf ("%s: input %d (%s) must hold a value, got an empty matrix. Usage: %s",
%!                        q.name, k, q.names{k}, q.usage);
%!     for v = {[], zeros(0, 3), zeros(2, 0)}
%!       in = q.in;  in{k} = v{1};
%!       assert_refused (str2func (q.name), in, ["corti:" q.name ":empty"], message);
%!     endfor
%!   endfor
%! endfor

## Octave's counts are 64-bit: a matrix input with 2^31 rows or columns (and no element).
%!test
%! for q = p.'
%!   for k = find (! q.scalar)
%!     for dim = {"rows", [2^31, 0]; "columns", [0, 2^31]}.'
%!       message = sprintf ("%s: input %d (%s) has 2147483648 %s, more than 2147483647. Usage: %s",
%!                          q.name, k, q.names{k}, dim{1}, q.usage);
%!       in = q.in;  in{k} = zeros (dim{2});
%!       assert_refused (str2func (q.name), in, ["corti:" q.name ":tooLarge"], message);
%!     endfor
%!   endfor
%! endfor

## A complex input where a real one is read: its imaginary part is ignored. A scalar input
## given as a matrix: its first element is read.
%!test
%! for q = p.'
%!   f = str2func (q.name);
%!   [~, expected] = call_console (f, q.nout, q.in);
%!   for k = find (! q.complex)
%!     in = q.in;  in{k} = complex (in{k}, ones (size (in{k})));
%!     [~, out] = call_console (f, q.nout, in);
%!     for j = 1:q.nout
%!       assert_bits (out{j}, expected{j}, sprintf ("%s, input %d complex: output %d", q.name, k, j));
%!     endfor
%!     if (q.scalar(k))
%!       in = q.in;  in{k} = [in{k}, 7; 3, 9];
%!       [~, out] = call_console (f, q.nout, in);
%!       for j = 1:q.nout
%!         assert_bits (out{j}, expected{j}, sprintf ("%s, input %d a matrix: output %d", q.name, k, j));
%!       endfor
%!     endif
%!   endfor
%! endfor

## However many outputs are asked for: none (ans is the first), one, every one the plug-in
## creates; one more is Octave's own error.
%!test
%! for q = p.'
%!   f = str2func (q.name);
%!   [~, all] = call_console (f, q.nout, q.in);
%!   for n = 0:q.nout - 1
%!     [~, out] = call_console (f, n, q.in);
%!     for j = 1:max (n, 1)
%!       assert_bits (out{j}, all{j}, sprintf ("%s with %d outputs asked: output %d", q.name, n, j));
%!     endfor
%!   endfor
%!   err = [];
%!   try
%!     call_console (f, q.nout + 1, q.in);
%!   catch err
%!   end_try_catch
%!   assert (! isempty (err), [q.name ": an output too many"]);
%!   assert (err.message, sprintf ("element number %d undefined in return list", q.nout + 1));
%! endfor

## An array of three dimensions is read as the matrix of its storage: columns times pages.
%!test
%! for q = p.'
%!   if (any (strcmp (q.name, {"gammatonedesign", "phasorfilter", "chirpcascade"})))
%!     continue;  # no signal matrix
%!   endif
%!   f = str2func (q.name);
%!   X = [q.in{1}, q.in{1}(:, end:-1:1)];
%!   in = q.in;  in{1} = X;
%!   [~, expected] = call_console (f, q.nout, in);
%!   in{1} = reshape (X, rows (X), columns (X) / 2, 2);
%!   [~, out] = call_console (f, q.nout, in);
%!   for j = 1:q.nout
%!     assert_bits (out{j}, expected{j}, sprintf ("%s of a 3-D signal: output %d", q.name, j));
%!   endfor
%! endfor


## Octave reclaims the scratch arrays (NFArray) of every call when the entry returns: 1500
## calls with 500 channels would otherwise keep 1500 * 3 * 500 doubles, 18 MB.
%!test
%! rss = @() str2double (regexp (fileread ("/proc/self/status"), 'VmRSS:\s*(\d+)', "tokens"){1}{1});
%! x = rand (500, 500);
%! for k = 1:100
%!   y = haircell (x, 16000);
%! endfor
%! before = rss ();
%! for k = 1:1500
%!   y = haircell (x, 16000);
%! endfor
%! assert (rss () - before < 6000, "resident memory grew by %d kB", rss () - before);
