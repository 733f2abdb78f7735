## status = package_test (tarball, doc_dir)
##
## The Octave package as a user gets it: installed with pkg install into the scratch home
## and package folders that HOME and pkg prefix name (never the user's own), loaded with
## pkg load, then for every function: help shows the usage line of doc/plugins/NAME.txt
## (corti_chain: its own) with its example, demo runs every demonstration without one
## failing, and test passes every test block, each through the installed MEX file.
## Returns 0 when all of that holds, 1 otherwise, for CTest.
function status = package_test (tarball, doc_dir)
  status = 1;
  home = getenv ("HOME");
  if (isempty (strfind (home, "octave-package-home")))
    printf ("package_test: HOME (%s) is not a scratch home\n", home);
    return;
  endif
  pkg ("prefix", fullfile (home, "packages"), fullfile (home, "packages-arch"));
  pkg ("local_list", fullfile (home, "octave_packages"));
  pkg ("install", tarball);
  pkg ("load", "corti");
  where = fileparts (which ("haircell"));
  if (! strncmp (where, home, numel (home)))
    printf ("package_test: haircell is %s, not the installed package's\n", which ("haircell"));
    return;
  endif
  names = {"gammatonedesign", "phasorfilter", "chirpcascade", "haircell", "haircellparam", ...
           "logadapt", "adaptstage", "deadtime", "softclip", "corti_chain"};
  failed = {};
  for k = 1:numel (names)
    name = names{k};
    if (exist (name) != 3 && ! strcmp (name, "corti_chain"))
      failed{end + 1} = sprintf ("%s is not a MEX function (exist gives %d)", name, exist (name));
      continue;
    endif
    if (strcmp (name, "corti_chain"))
      usage = "s = corti_chain (sound, fs, NAME, VALUE, ...)";
    else
      doc = fileread (fullfile (doc_dir, [name ".txt"]));
      usage = regexp (doc, '^usage: ([^\n]*)', "tokens", "once", "lineanchors"){1};
    endif
    text = evalc (sprintf ("help %s", name));
    if (isempty (strfind (text, ["Usage: " usage])) || isempty (strfind (text, "Example:")))
      failed{end + 1} = sprintf ("help %s does not show 'Usage: %s' and an example:\n%s", name, usage, text);
    endif
    text = evalc (sprintf ("demo %s", name));
    if (isempty (strfind (text, sprintf ("%s example 1:", name))) || ! isempty (strfind (text, "failed")))
      failed{end + 1} = sprintf ("demo %s:\n%s", name, text);
    endif
    [n, nmax] = test (name, "quiet", stdout);
    printf ("%s: %d of %d test blocks passed\n", name, n, nmax);
    if (nmax == 0 || n < nmax)
      failed{end + 1} = sprintf ("test %s: %d of %d blocks passed", name, n, nmax);
    endif
  endfor
  if (isempty (failed))
    printf ("package_test: help, demo and test of %d functions of the installed package\n", numel (names));
    status = 0;
  else
    printf ("package_test: %s\n", failed{:});
  endif
endfunction
