## console = assert_refused (f, in, id, message)
##
## Fails unless f(in{:}) ends in an Octave error with identifier ID and exactly MESSAGE.
## Returns what the call printed before its error.
function console = assert_refused (f, in, id, message)
  err = [];
  console = evalc ("try, f (in{:}); catch err, end_try_catch");
  if (isempty (err))
    error ("%s: not refused, expected %s", func2str (f), id);
  endif
  if (! strcmp (err.identifier, id) || ! strcmp (err.message, message))
    error ("refused as %s \"%s\", expected %s \"%s\"", err.identifier, err.message, id, message);
  endif
endfunction
