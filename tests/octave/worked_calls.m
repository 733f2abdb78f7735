## calls = worked_calls ()
## call = worked_calls (name)
##
## The worked plug-in calls of tests/data/worked_calls.txt, which the C++ and Python suites
## check too: a struct array with name, plugin, in and out (cells of matrices) and console
## (its console text run together); or the one called NAME.
function calls = worked_calls (name = "")
  file = fullfile (getenv ("CORTI_SOURCE_DIR"), "tests", "data", "worked_calls.txt");
  text = fileread (file);
  calls = struct ("name", {}, "plugin", {}, "in", {}, "out", {}, "console", {});
  for line = strsplit (text, "\n")
    line = line{1};
    if (isempty (line) || line(1) == "#")
      continue;
    endif
    [key, rest] = strtok (line);
    words = strsplit (strtrim (rest));
    switch (key)
      case "call"
        calls(end + 1) = struct ("name", words{1}, "plugin", words{2}, "in", {{}}, "out", {{}}, "console", "");
      case "console"
        calls(end).console = [calls(end).console, rest(2:end)];
      case {"in", "cin", "out", "cout"}
        m = matrix_of (words, key(1) == "c", line);
        if (any (strcmp (key, {"in", "cin"})))
          calls(end).in{end + 1} = m;
        else
          calls(end).out{end + 1} = m;
        endif
      otherwise
        error ("worked_calls.txt: cannot read '%s'", line);
    endswitch
  endfor
  if (! isempty (name))
    calls = calls(strcmp ({calls.name}, name));
    if (numel (calls) != 1)
      error ("no worked call '%s' in %s", name, file);
    endif
  endif
endfunction

function m = matrix_of (words, is_complex, line)
  dims = str2double (words(1:2));
  n = prod (dims);
  values = str2double (words(3:end));  # exact for 17 significant digits, Inf and NaN too
  if (numel (values) != n * (1 + is_complex))
    error ("worked_calls.txt: %d values in '%s'", numel (values), line);
  endif
  m = reshape (values(1:n), dims);
  if (is_complex)
    m = complex (m, reshape (values(n+1:end), dims));
  endif
endfunction
