## [console, out] = corti_call (plugin, nout, in)
##
## The same call through the stand-in host: the inputs go to a MAT-file (save -v7), the corti
## command of this build calls PLUGIN on them and writes its outputs to another MAT-file,
## read back here. Returns what the plug-in printed (the command ends it with a line end)
## and the NOUT outputs; the command must have written exactly that many.
function [console, out] = corti_call (plugin, nout, in)
  exe = getenv ("CORTI_EXE");
  folder = tempname ();
  mkdir (folder);
  unwind_protect
    inputs = fullfile (folder, "in.mat");
    outputs = fullfile (folder, "out.mat");
    vars = struct ();
    args = "";
    for k = 1:numel (in)
      name = sprintf ("in%d", k);
      vars.(name) = in{k};
      args = [args, sprintf(' "%s:%s"', inputs, name)];
    endfor
    save ("-v7", inputs, "-struct", "vars");
    [status, console] = system (sprintf ('"%s" call %s%s -o "%s"', exe, plugin, args, outputs));
    if (status != 0)
      error ("corti call %s: exit status %d: %s", plugin, status, console);
    endif
    written = load (outputs);
    names = sort (fieldnames (written));
    expected = sort (arrayfun (@(k) sprintf ("out%d", k), 1:nout, "UniformOutput", false));
    if (! isequal (names(:), expected(:)))
      error ("corti call %s wrote %s, expected %s", plugin, strjoin (names, ", "),
             strjoin (expected, ", "));
    endif
    out = arrayfun (@(k) written.(sprintf ("out%d", k)), 1:nout, "UniformOutput", false);
  unwind_protect_cleanup
    confirm_recursive_rmdir (false, "local");
    rmdir (folder, "s");
  end_unwind_protect
endfunction
