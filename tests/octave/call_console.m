## [console, out] = call_console (f, nout, in)
##
## Calls f(in{:}) asking for NOUT outputs, as [out{1:nout}] = f(in{:}) does (with NOUT 0,
## as the statement f(in{:}) does, out{1} being ans), and returns what it printed.
function [console, out] = call_console (f, nout, in = {})
  if (nout == 0)
    console = evalc ("f (in{:}); out = {ans};");
  else
    out = cell (1, nout);
    console = evalc ("[out{1:nout}] = f (in{:});");
  endif
endfunction
