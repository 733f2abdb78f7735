## status = package_test (tarball, doc_dir)
##
## The Octave package as a user gets it: installed with pkg install into the scratch home
## that HOME names, its package folders and lists there (never the user's own nor the
## system's), loaded with
## pkg load, then for every function: help shows the usage line of doc/plugins/NAME.txt
## (corti_chain: its own) with its example, demo runs every demonstration without one
## failing, and test passes every test block, each through the installed MEX file, none
## of which has a run path, and the package's index lists every plug-in of the build
## (CORTI_PLUGINS, comma-separated). With
## CORTI_EXE naming the corti command, corti_chain must give the bits of corti chain's
## chain.mat for a sound written here.
## Returns 0 when all of that holds, 1 otherwise, for CTest.
function status = package_test (tarball, doc_dir)
  status = 1;
  home = getenv ("HOME");
  if (isempty (strfind (home, "octave-package-home")))
    printf ("package_test: HOME (%s) is not a scratch home\n", home);
    return;
  endif
  pkg ("prefix", fullfile (home, "packages"), fullfile (home, "packages-arch"));
  ## Both lists in the scratch home, and a local install even for root, whose plain pkg
  ## install would write the system's global list.
  pkg ("local_list", fullfile (home, "octave_packages"));
  pkg ("global_list", fullfile (home, "global_octave_packages"));
  pkg ("install", "-local", tarball);
  pkg ("load", "corti");
  where = fileparts (which ("haircell"));
  if (! strncmp (where, home, numel (home)))
    printf ("package_test: haircell is %s, not the installed package's\n", which ("haircell"));
    return;
  endif
  ## The plug-ins registered in the build (CORTI_PLUGINS), each in the package's index.
  plugins = getenv ("CORTI_PLUGINS");
  if (isempty (plugins))
    printf ("package_test: CORTI_PLUGINS does not name the build's plug-ins\n");
    return;
  endif
  names = [strsplit(plugins, ","), {"corti_chain"}];
  failed = {};
  desc = pkg ("describe", "corti");
  listed = cellfun (@(group) group.functions, desc{1}.provides, "UniformOutput", false);
  listed = [listed{:}];
  for k = 1:numel (names)
    if (! any (strcmp (listed, names{k})))
      failed{end + 1} = sprintf ("the package's INDEX does not list %s", names{k});
    endif
  endfor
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
  ## No MEX file of the package names a folder to load libraries from: the build's would
  ## mean nothing here, and an empty entry would be the current folder.
  mex = [glob(fullfile (where, "*.mex")); glob(fullfile (where, "private", "*.mex"))];
  if (numel (mex) != numel (names))
    failed{end + 1} = sprintf ("the package holds %d MEX files, not %d", numel (mex), numel (names));
  endif
  for k = 1:numel (mex)
    [code, text] = system (sprintf ('readelf -d "%s"', mex{k}));
    if (code != 0 || ! isempty (regexp (text, "R(UN)?PATH", "once")))
      failed{end + 1} = sprintf ("%s has a run path:\n%s", mex{k}, text);
    endif
  endfor

  ## corti_chain gives the bits of corti chain's chain.mat for the same sound.
  exe = getenv ("CORTI_EXE");
  if (! isempty (exe))
    folder = fullfile (home, "chain");
    mkdir (folder);
    fs = 16000;
    t = (0:3199).' / fs;
    audiowrite (fullfile (folder, "tone.wav"), 0.5 * sin (2 * pi * 700 * t) .* (t > 0.05), fs);
    [code, text] = system (sprintf ('"%s" chain "%s" -o "%s" --channels 8 --level 70', exe, ...
                                    fullfile (folder, "tone.wav"), fullfile (folder, "out")));
    if (code != 0)
      failed{end + 1} = sprintf ("corti chain: %s", text);
    else
      stored = load (fullfile (folder, "out", "chain.mat"));
      [x, rate] = audioread (fullfile (folder, "tone.wav"));
      s = corti_chain (x, rate, "channels", 8, "level", 70);
      ## What the file says of itself is the result's too, but where it came from: its
      ## texts (as their codes, as Octave's load gives version 7.3 text) the same words.
      texts = {"calibration", "model", "settings"};
      for name = fieldnames (stored).'
        if (any (strcmp (name{1}, {"source", "version"})))
          continue;
        endif
        value = stored.(name{1});
        if (any (strcmp (name{1}, texts)) || (numel (name{1}) > 6 && strcmp (name{1}(end-5:end), "_units")))
          value = char (value(:).');
        endif
        if (! isfield (s, name{1}) || ! isequal (s.(name{1}), value))
          failed{end + 1} = sprintf ("corti_chain's %s is not chain.mat's", name{1});
        endif
      endfor
      printf ("corti_chain: the bits of chain.mat's %s\n", strjoin (fieldnames (stored).', ", "));
      ## The spike trains: corti_chain's struct of arrays holds chain.mat's columns.
      [code, text] = system (sprintf ('"%s" chain "%s" -o "%s" --model nerve --channels 4 --spikes 20 --seed 3 --save none', ...
                                      exe, fullfile (folder, "tone.wav"), fullfile (folder, "spikes")));
      if (code != 0)
        failed{end + 1} = sprintf ("corti chain --spikes: %s", text);
      else
        stored = load (fullfile (folder, "spikes", "chain.mat"));
        s = corti_chain (x, rate, "model", "nerve", "channels", 4, "spikes", 20, "seed", 3, "save", {});
        if (! isfield (s, "spikes") || numel (s.spikes.times) < 100
            || ! isequal (s.spikes.times, stored.spike_times) || ! isequal (s.spikes.channel, stored.spike_channel)
            || ! isequal (s.spikes.fibre, stored.spike_fibre) || s.spikes.fibres != 20
            || ! strcmp (s.spikes.class, char (stored.spike_class(:).')))
          failed{end + 1} = "corti_chain's spikes are not chain.mat's";
        else
          printf ("corti_chain: the spikes of chain.mat, %d of them\n", numel (s.spikes.times));
        endif
      endif
    endif
  endif

  if (isempty (failed))
    printf ("package_test: help, demo and test of %d functions of the installed package\n", numel (names));
    status = 0;
  else
    printf ("package_test: %s\n", failed{:});
  endif
endfunction
