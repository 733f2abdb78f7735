## Usage: s = corti_chain (sound, fs, NAME, VALUE, ...)
##
## A sound through the whole auditory-periphery chain, in one call: the filterbank
## design of gammatonedesign, phasorfilter, optionally chirpcascade on every channel,
## haircell, a chain of adaptstage loops, deadtime and softclip, on corti's streaming
## chain library. The result has the bits of calling those functions one after another
## with the chain's conventions, and of the command corti chain on the same sound.
##
## Inputs:
##   sound   a real vector: the sound, in any units (it is scaled to 'level').
##   fs      its sampling rate in samples per second.
##
## Options (NAME, VALUE pairs):
##   'level'     the sound's RMS level in dB SPL (default 60). The hair cell's input
##               units have an RMS of 1 at 10 dB SPL; each channel has 0 dB gain at its
##               centre frequency. A silent sound stays silent.
##   'channels'  the number of filterbank channels (default 64).
##   'low'       the lowest centre frequency in Hz (default 100).
##   'high'      the highest centre frequency in Hz (default 8000, or 0.4 fs when lower);
##               0 < low <= high < fs/2.
##   'chirp'     true: chirpcascade on every channel at its centre frequency
##               (default false).
##   'loops'     the adaptation loops' time constants in seconds, one adaptstage loop
##               each (default [0.005, 0.05, 0.129, 0.253, 0.5]); [] for none.
##   'deadtime'  false: no deadtime stage (default true).
##   'softclip'  false: no softclip stage (default true).
##   'stop'      the name of the last stage to run (default: the last of them).
##   'save'      a cell of the outputs to return (default: every one): 'x' (the sound
##               as scaled), 'chirpcascade_level' (its level track, dB) and the names
##               of the stages that run.
##
## Output: a struct with
##   s.fs, s.fc  the sampling rate and the nChannels-by-1 centre frequencies (Hz)
##   s.b, s.a    the filterbank, as gammatonedesign returns it
##   s.level     the level the sound was scaled to (dB SPL)
##   s.stages    the names of the stages that ran, in order
##   s.x         nSamples-by-1, the sound as scaled
##   s.STAGE     nSamples-by-nChannels, that stage's output, for every stage saved:
##               s.phasorfilter, s.chirpcascade and s.chirpcascade_level,
##               s.haircell (cleft contents), s.adaptstage (the last loop's output),
##               s.deadtime (firing probability per sample), s.softclip
##
## How the stages meet: adaptstage takes the cleft contents relative to rest (c / c0);
## deadtime takes the firing probability per sample, 50000 c / fs (about 65 spikes per
## second at rest); softclip takes the firing rate times the 1 ms dead time.
##
## The command corti chain writes the same fields into chain.mat. Load it as a struct,
##   s = load ('chain.mat');
## never with a plain load ('chain.mat'): its variables are named after the functions
## (haircell, softclip, ...) and would hide them.
##
## Errors have identifiers corti:corti_chain:REASON: badSound (not a real vector, or
## empty), nonFinite (NaN or infinite samples, with where the first is), badOption,
## badSettings (a frequency range or rate that cannot run), noMemory.
##
## Example:
##   fs = 16000;
##   t = (0:fs/2 - 1).' / fs;
##   x = sin (2 * pi * 1000 * t) .* (t > 0.1 & t < 0.3);
##   s = corti_chain (x, fs, 'channels', 32, 'level', 70);
##   imagesc (t, 1:32, s.softclip.'); axis xy;
##   ylabel ('channel'); xlabel ('time (s)');
##
## See also: gammatonedesign, phasorfilter, chirpcascade, haircell, adaptstage,
## deadtime, softclip.

function s = corti_chain (sound, fs, varargin)
  if (nargin < 2)
    error ("corti:corti_chain:nargin", "corti_chain: expects a sound and its sampling rate. Usage: s = corti_chain (sound, fs, NAME, VALUE, ...)");
  endif
  names = {"level", "channels", "low", "high", "chirp", "loops", "deadtime", "softclip", "stop", "save"};
  values = {60, 64, 100, [], false, [0.005, 0.05, 0.129, 0.253, 0.5], true, true, "", []};
  if (mod (numel (varargin), 2) != 0)
    error ("corti:corti_chain:badOption", "corti_chain: options come in NAME, VALUE pairs. Usage: s = corti_chain (sound, fs, NAME, VALUE, ...)");
  endif
  for k = 1:2:numel (varargin)
    name = varargin{k};
    at = [];
    if (ischar (name))
      at = find (strcmpi (name, names));
    endif
    if (isempty (at))
      if (! ischar (name))
        name = class (name);
      endif
      error ("corti:corti_chain:badOption", "corti_chain: no option '%s'; the options are %s", name, strjoin (names, ", "));
    endif
    values{at} = varargin{k + 1};
  endfor
  for at = [5, 7, 8]
    if (! ((islogical (values{at}) || isnumeric (values{at})) && isscalar (values{at})))
      error ("corti:corti_chain:badOption", "corti_chain: '%s' must be true or false", names{at});
    endif
    values{at} = logical (values{at});
  endfor
  if (ischar (values{10}))
    values{10} = {values{10}};
  endif
  try
    s = __corti_chain__ (sound, fs, values{:});
  catch err
    error (err.identifier, "corti_chain: %s", err.message);
  end_try_catch
endfunction

%!demo
%! ## A vowel-like harmonic complex and a tone burst through 32 channels.
%! fs = 16000;
%! t = (0:round (0.6 * fs) - 1).' / fs;
%! vowel = sum (sin (2 * pi * (125:125:2000) .* t) .* exp (-((125:125:2000) - 700) .^ 2 / 2e5), 2);
%! x = vowel .* (t < 0.3) + sin (2 * pi * 3000 * t) .* (t > 0.4 & t < 0.55);
%! s = corti_chain (x, fs, "channels", 32, "level", 65);
%! [~, busiest] = max (mean (s.softclip(t < 0.3, :)));
%! printf ("stages: %s\n", strjoin (s.stages, ", "));
%! printf ("%d channels from %.0f to %.0f Hz; during the vowel the most active is at %.0f Hz\n", ...
%!         numel (s.fc), s.fc(1), s.fc(end), s.fc(busiest));
%! printf ("softclip output: %d-by-%d, from %.3f to %.3f\n", rows (s.softclip), columns (s.softclip), ...
%!         min (s.softclip(:)), max (s.softclip(:)));

%!shared fs, x, s
%! fs = 16000;
%! t = (0:1599).' / fs;
%! x = sin (2 * pi * 1000 * t) .* (t > 0.02);
%! s = corti_chain (x, fs, "channels", 8, "level", 70);
%!test
%! ## The fields, their shapes, and the stages one after another with the chain's
%! ## conventions give the same bits.
%! assert (sort (fieldnames (s)), sort ({"fs"; "fc"; "b"; "a"; "level"; "stages"; "x"; "phasorfilter"; ...
%!                                       "haircell"; "adaptstage"; "deadtime"; "softclip"}));
%! assert (s.stages, {"phasorfilter", "haircell", "adaptstage", "deadtime", "softclip"});
%! assert (size (s.softclip), [1600, 8]);
%! [b, a, fc] = gammatonedesign (fs, 8, 100, 0.4 * fs);
%! assert ([s.b, s.a, s.fc], [b, a, fc], 0);
%! assert (sqrt (mean (s.x .^ 2)), 10 ^ (6 / 2), 1e-9);
%! assert (phasorfilter (b, a, s.x), s.phasorfilter, 0);
%! assert (haircell (s.phasorfilter, fs), s.haircell, 0);
%!test
%! ## Options: fewer stages, fewer outputs, a chirp.
%! r = corti_chain (x, fs, "channels", 4, "stop", "haircell", "save", {"haircell"});
%! assert (fieldnames (r)(end), {"haircell"});
%! assert (r.stages, {"phasorfilter", "haircell"});
%! r = corti_chain (x, fs, "channels", 4, "chirp", true, "loops", [], "save", "chirpcascade_level");
%! assert (r.stages, {"phasorfilter", "chirpcascade", "haircell", "deadtime", "softclip"});
%! assert (size (r.chirpcascade_level), [1600, 4]);
%! ## A silent sound stays silent: haircell at rest throughout.
%! r = corti_chain (zeros (800, 1), fs, "channels", 2, "save", {"haircell"});
%! assert (all (r.haircell(:) == r.haircell(1)));
%!error id=corti:corti_chain:nargin corti_chain (1)
%!error id=corti:corti_chain:badOption corti_chain (x, fs, "chanels", 8)
%!error id=corti:corti_chain:badOption corti_chain (x, fs, "stop", "cochlea")
%!error id=corti:corti_chain:badSettings corti_chain (x, fs, "high", 9000)
%!error <the first at sample 3> corti_chain ([1; 2; NaN; Inf], fs)
%!error id=corti:corti_chain:badSound corti_chain (ones (10, 2), fs)
