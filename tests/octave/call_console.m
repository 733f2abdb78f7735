## [console, out] = call_console (f, nout, in)
##
## Calls f(in{:}) as the statement [o1, ..., oNOUT] = f(in{:}) does (with NOUT 0, as the
## statement f(in{:}) does, out{1} being ans) and returns what it printed and the outputs.
function [console, out] = call_console (f, nout, in = {})
  if (nout == 0)
    console = evalc ("f (in{:}); out = {ans};");
  else
    targets = strjoin (arrayfun (@(k) sprintf ("o%d", k), 1:nout, "UniformOutput", false), ", ");
    console = evalc (["[" targets "] = f (in{:});"]);
    out = cell (1, nout);
    for k = 1:nout
      out{k} = eval (sprintf ("o%d", k));
    endfor
  endif
endfunction
