## Usage: s = corti_chain (sound, fs, NAME, VALUE, ...)
##
## A sound through the whole auditory-periphery chain, in one call: the filterbank
## design of gammatonedesign, phasorfilter, optionally the gammachirp's compensation
## filter (the chain's own) or chirpcascade on every channel, then the adaptation-loop
## model's envelope and loops (the default), or haircell, a chain of adaptstage loops,
## deadtime and softclip, on corti's streaming chain library. The result has the bits of
## calling those functions one after another with the chain's conventions, and of the
## command corti chain on the same sound.
##
## Inputs:
##   sound   a real vector: the sound, in any units (it is scaled to 'level'), or the
##           integers of a fixed-point format (int16, int32, int8, uint8, as
##           audioread (..., "native") gives them), read into [-1, 1) as sound files are.
##   fs      its sampling rate in samples per second.
##
## Options (NAME, VALUE pairs): the settings of the command corti chain and of Python's
## corti.chain, by the same names (the command's --full-scale is 'full_scale'), in the
## same units (times in ms, levels in dB SPL, frequencies in Hz) and through the same
## checks. [] or "" gives a setting's default.
##   'model'       'dau1996' (default: the adaptation-loop model of Dau, Puschel and
##                 Kohlrausch, 1996: halfwave, lowpass and floor in the hair cell's place,
##                 then the loops, in model units, MU), 'perception' (the same), 'nerve'
##                 or 'meddis1990' (ihclowpass, the hair cell with one fibre type's
##                 constants and deadtime: firing, in spikes per second) or 'meddis1986'
##                 (the fixed-constant haircell and deadtime); 'loops', 'skip' and 'limit'
##                 change it further. The hair cell's chain of before: 'model',
##                 'meddis1986', 'loops', [5, 50, 129, 253, 500], 'softclip', true.
##   'fibre'       the fibre type of model 'nerve' (and 'meddis1990'): 'high' (default),
##                 'medium' or 'low' spontaneous rate.
##   'level'       the sound's RMS level in dB SPL (default 60), from -100 to 200. The
##                 hair cell's input units have an RMS of 1 at 10 dB SPL; each channel has
##                 0 dB gain at its centre frequency. A silent sound stays silent.
##   'full_scale'  in place of 'level': a full-scale sine (amplitude 1) is at this many
##                 dB SPL, so that a quieter recording stays quieter.
##   'calibration' 'pascal', in place of 'level': the samples are sound pressure in
##                 pascals (an RMS of 20e-6 is 0 dB SPL), as corti stimulus writes them.
##   'channels'    the number of filterbank channels, from 1 to 4096 (default 64).
##   'low'         the lowest centre frequency in Hz (default 100).
##   'high'        the highest centre frequency in Hz (default 8000, or 0.4 fs when
##                 lower, fs the lower of the sound's rate and the model rate);
##                 0 < low <= high < fs/2 of the model rate.
##   'rate'        the model rate in Hz, at which the chain runs and its outputs are:
##                 the sound is resampled to it (libsoxr, high quality). Default: fs, or,
##                 when a stage cannot run there (the hair cell below 9080 Hz), the
##                 lowest of 16000, 22050, 32000, 44100 and 48000 Hz at which it can,
##                 with a warning. The hair cell is more accurate at 44100 Hz or more.
##   'chirp'       true: the gammachirp's level-dependent compensation filter on every
##                 channel at its centre frequency (finite at any level).
##   'chirp_filter'  with 'chirp': 'gammachirp' (default) or 'chirpcascade', the
##                 plug-in's kernel as it is (its level feedback can run away).
##   'loops'       the adaptation loops' time constants in ms, one adaptstage loop each,
##                 each from 1 to 86400000 (default [5, 50, 129, 253, 500]); [] for none.
##   'limit'       the overshoot limiter's factor on the loops after the envelope (Dau,
##                 Kollmeier and Kohlrausch, 1997): 10 is the value commonly used
##                 (default 0: none); refused for the loops after the hair cell.
##   'skip'        a cell of stages to leave out: adaptstage, deadtime, softclip.
##   'deadtime', 'softclip'  true: the stage after the hair cell's chain, false: none
##                 (default: as the model says).
##   'stop'        the name of the last stage to run (default: the last of them).
##   'save'        a cell of the outputs to return (default: every one): 'x' (the sound
##                 as scaled), 'gammachirp_level' (its level track, dB SPL, or
##                 'chirpcascade_level', dB) and the names
##                 of the stages that run; {} for none.
##   'frames', 'hop'  each output's per-channel mean (the RMS for x and the filterbank
##                 stages) over frames of 'frames' ms every 'hop' ms (default: the frame
##                 length), in place of every sample.
##   'float32'     true: the outputs in single precision.
##   'non_finite'  'zero': take samples that are NaN or infinite as 0; without it a
##                 sound holding any is refused, saying where the first is.
##   'keep_non_finite'  true: go on when a stage's output becomes NaN or infinite, with
##                 a warning (corti:warning) and the words in s.warnings; without it
##                 the call fails, naming the stage, the channel's fc and the time.
##   'spikes'      the spike trains of this many fibres per channel, from 1 to 1000
##                 (default: none), of the hair cell's fibre type; needs a model that
##                 runs the hair cell ('nerve', 'meddis1990', 'meddis1986'). Each fibre is
##                 a renewal process on the firing probability before the dead time: the
##                 1 ms absolute refractory period, then the relative refractory
##                 recovery of Carney (1993), 1 - 0.5 exp(-t/1 ms) - 0.5 exp(-t/12.5 ms),
##                 t the time since the absolute period ended.
##   'seed'        the spike trains' seed, from 0 to 2147483647 (default 0): the same
##                 seed gives the same spikes, whatever the block and threads.
##   'block', 'threads', 'fast_maths'  as for corti chain: the engine's block size,
##                 the threads that run blocks of channels, the fast mathematics mode.
##
## Output: a struct with what corti chain's chain.mat holds:
##   s.fs, s.fc  the model rate, of the outputs, and the nChannels-by-1 centre
##               frequencies (Hz)
##   s.fs_sound  the sound's own rate (Hz): s.fs unless it was resampled
##   s.b, s.a    the filterbank, as gammatonedesign returns it
##   s.t0, s.step  the time of the first row and from one row to the next (s): the
##               centre of the first frame and the hop with 'frames'
##   s.frame_rate, s.frame_length, s.hop  with 'frames' (Hz, s, s)
##   s.duration  the outputs' length (s): their samples at s.fs
##   s.level     the sound's RMS level as the chain took it (dB SPL; -Inf when silent)
##   s.gain      the factor on every sample
##   s.calibration, s.level_text, s.model, s.settings  in words
##   s.stages    the names of the stages that ran, in order
##   s.warnings  a cell of warnings (the sound resampled by default, samples taken as
##               0, a stage's NaN values kept)
##   s.NAME_units  what each saved output's values are, in words with their units
##   s.x         the sound as scaled, a row per sample (or frame)
##   s.STAGE     rows-by-nChannels, that stage's output, for every stage saved:
##               s.phasorfilter, s.gammachirp and s.gammachirp_level (or
##               s.chirpcascade and s.chirpcascade_level),
##               s.haircell (cleft contents), s.adaptstage (the last loop's output),
##               s.deadtime (firing probability per sample), s.softclip
##   s.spikes    with 'spikes', a struct of arrays, one element a spike in time order:
##               times (s), channel and fibre (from 1), and fibres (per channel) and
##               class (their type: the 'fibre' setting, or 'fixed'); corti chain's
##               chain.mat holds them as spike_times, spike_channel, spike_fibre,
##               spike_fibres and spike_class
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
## The presets, as corti chain --model list gives them, with the numbers corti validate
## measured beside their papers' (docs/validation/report.md):
@CORTI_PRESET_LIST@
##
## A setting or a sound that cannot be used raises an error with the identifier and the
## words of the command's and Python's refusal after "corti_chain: ": corti:NAME for a
## setting (corti:loops, corti:channels, ...), corti:setting for an unknown name,
## corti:calibration for two of 'level', 'full_scale' and 'calibration', corti:range for a frequency range
## outside (0, fs/2), corti:rate for a 'rate' the hair cell cannot step at (below
## 9080 Hz) or model nerve's low-pass cannot run at (15000 Hz or below), corti:fibre for a fibre type that is not high,
## medium or low or a model without one, corti:nonfinite (NaN or infinite samples, with where the first is),
## corti:diverged (a stage's output became NaN or infinite, with the stage, fc and time),
## corti:short (fewer samples than channels), corti:sound (not a vector of samples);
## corti:corti_chain:nargin and corti:corti_chain:noMemory for the call itself.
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
  if (mod (numel (varargin), 2) != 0)
    error ("corti:setting", "corti_chain: settings come in NAME, VALUE pairs. Usage: s = corti_chain (sound, fs, NAME, VALUE, ...)");
  endif
  try
    s = __corti_chain__ (sound, fs, varargin{:});
  catch err
    ## Octave puts the MEX function's name before its message.
    error (err.identifier, "corti_chain: %s", regexprep (err.message, "^__corti_chain__: ", ""));
  end_try_catch
  ## Each warning said, as the command and Python say them.
  for k = 1:numel (s.warnings)
    warning ("corti:warning", "corti_chain: %s", s.warnings{k});
  endfor
endfunction

%!demo
%! ## A vowel-like harmonic complex and a tone burst through 32 channels.
%! fs = 16000;
%! t = (0:round (0.6 * fs) - 1).' / fs;
%! vowel = sum (sin (2 * pi * (125:125:2000) .* t) .* exp (-((125:125:2000) - 700) .^ 2 / 2e5), 2);
%! x = vowel .* (t < 0.3) + sin (2 * pi * 3000 * t) .* (t > 0.4 & t < 0.55);
%! s = corti_chain (x, fs, "channels", 32, "level", 65);
%! [~, busiest] = max (mean (s.adaptstage(t < 0.3, :)));
%! printf ("stages: %s\n", strjoin (s.stages, ", "));
%! printf ("%d channels from %.0f to %.0f Hz; during the vowel the most active is at %.0f Hz\n", ...
%!         numel (s.fc), s.fc(1), s.fc(end), s.fc(busiest));
%! printf ("adaptstage output (MU): %d-by-%d, from %.3f to %.3f\n", rows (s.adaptstage), ...
%!         columns (s.adaptstage), min (s.adaptstage(:)), max (s.adaptstage(:)));

%!shared fs, x, s
%! fs = 16000;
%! t = (0:1599).' / fs;
%! x = sin (2 * pi * 1000 * t) .* (t > 0.02);
%! ## The hair cell's chain, whose stages the plug-ins run one after another.
%! s = corti_chain (x, fs, "channels", 8, "level", 70, "model", "meddis1986", "loops", [5, 50, 129, 253, 500], ...
%!                  "softclip", true);
%!test
%! ## The fields, their shapes, and the stages one after another with the chain's
%! ## conventions give the same bits.
%! outputs = {"x"; "phasorfilter"; "haircell"; "adaptstage"; "deadtime"; "softclip"};
%! assert (sort (fieldnames (s)), sort ([{"fs"; "fs_sound"; "fc"; "b"; "a"; "t0"; "step"; "duration"; "level"; "gain"; ...
%!                                        "calibration"; "level_text"; "model"; "settings"; "stages"; ...
%!                                        "warnings"}; outputs; strcat(outputs, "_units")]));
%! assert ([s.t0, s.step, s.level], [0, 1 / fs, 70]);
%! assert (s.calibration, "RMS scaled to 70 dB SPL");
%! assert (s.softclip_units, "dimensionless: tanh(firing rate x 1 ms), 0 to 1");
%! assert (s.stages, {"phasorfilter", "haircell", "adaptstage", "deadtime", "softclip"});
%! assert (size (s.softclip), [1600, 8]);
%! [b, a, fc] = gammatonedesign (fs, 8, 100, 0.4 * fs);
%! assert ([s.b, s.a, s.fc], [b, a, fc], 0);
%! assert (sqrt (mean (s.x .^ 2)), 10 ^ (6 / 2), 1e-9);
%! assert (phasorfilter (b, a, s.x), s.phasorfilter, 0);
%! assert (haircell (s.phasorfilter, fs), s.haircell, 0);
%!test
%! ## Options: fewer stages, fewer outputs, a chirp.
%! ## No model given is dau1996; perception is the same.
%! for model = {{}, {"model", "perception"}}
%!   r = corti_chain (x, fs, "channels", 2, model{1}{:});
%!   assert (r.stages, {"phasorfilter", "halfwave", "lowpass", "floor", "adaptstage"});
%! endfor
%! r = corti_chain (x, fs, "channels", 4, "model", "meddis1986", "stop", "haircell", "save", {"haircell"});
%! assert (fieldnames (r)(end - 1:end), {"haircell_units"; "haircell"});
%! assert (r.stages, {"phasorfilter", "haircell"});
%! r = corti_chain (x, fs, "channels", 4, "model", "meddis1986", "softclip", true, "chirp", true, ...
%!                  "save", "gammachirp_level");
%! assert (fieldnames (r)(end), {"gammachirp_level"});
%! assert (r.stages, {"phasorfilter", "gammachirp", "haircell", "deadtime", "softclip"});
%! assert (size (r.gammachirp_level), [1600, 4]);
%! r = corti_chain (x, fs, "channels", 4, "chirp", true, "chirp_filter", "chirpcascade", "stop", "chirpcascade");
%! assert (r.stages, {"phasorfilter", "chirpcascade"});
%! ## A silent sound stays silent: haircell at rest throughout.
%! r = corti_chain (zeros (800, 1), fs, "channels", 2, "model", "meddis1986", "save", {"haircell"});
%! assert (all (r.haircell(:) == r.haircell(1)));
%! ## The presets, full scale and frames, as the command takes them.
%! r = corti_chain (x, fs, "channels", 4, "model", "meddis1986", "full_scale", 100, "frames", 10, "hop", 5);
%! assert (r.stages, {"phasorfilter", "haircell", "deadtime"});
%! assert (r.calibration, "full scale 100 dB SPL");
%! assert ([size(r.deadtime), r.step, r.hop], [19, 4, 0.005, 0.005]);
%! ## Pascals: a sine of RMS 0.02 Pa is at 60 dB SPL.
%! p = 0.02 * sqrt (2) * sin (2 * pi * 1000 * (0:1599)' / fs);
%! r = corti_chain (p, fs, "channels", 2, "calibration", "pascal");
%! assert ([r.level, strcmp(r.calibration, "sound pressure in pascals")], [60, 1], 1e-9);
%! ## Fixed-point samples are read as a sound file's: int16 by 2^-15.
%! q = int16 (round (x * 16000));
%! assert (corti_chain (q, fs, "channels", 2, "full_scale", 100).level, ...
%!         corti_chain (double (q) / 32768, fs, "channels", 2, "full_scale", 100).level);
%!error id=corti:corti_chain:nargin corti_chain (1)
%!error id=corti:setting corti_chain (x, fs, "chanels", 8)
%!error <there is no setting 'chanels'> corti_chain (x, fs, "chanels", [])
%!error id=corti:stop corti_chain (x, fs, "stop", "cochlea")
%!error <stop adaptstage names a stage that does not run> corti_chain (x, fs, "loops", [], "stop", "adaptstage")
%!error id=corti:range corti_chain (x, fs, "high", 9000)
%!error <loops takes time constants in ms \(milliseconds\), from 1 to 86400000 ms \(one day\), got '0.005'> corti_chain (x, fs, "loops", [0.005, 0.05])
%!error <the first at sample 3> corti_chain ([1; 2; NaN; Inf], fs)
%!error id=corti:nonfinite corti_chain ([1; 2; NaN; Inf], fs)
%!error id=corti:sound corti_chain (ones (10, 2), fs)
%!error id=corti:sound corti_chain (int64 (ones (10, 1)), fs)
%!error <not accurate at 9000 Hz: .* a model rate of at least 9080 Hz> corti_chain (zeros (800, 1), 8000, "channels", 2, "model", "meddis1986", "rate", 9000)
%!error id=corti:rate corti_chain (zeros (800, 1), 8000, "channels", 2, "model", "meddis1986", "rate", 9000)
%!test
%! ## Below 9080 Hz the sound is resampled up, with a warning.
%! warning ("off", "corti:warning", "local");
%! up = corti_chain (sin (2 * pi * 300 * (0:799).' / 8000), 8000, "channels", 2, "model", "meddis1986");
%! assert ([up.fs, up.fs_sound, rows(up.deadtime)], [16000, 8000, 1600]);
%! assert (min (up.deadtime(:)) >= 0);
%! assert (strncmp (up.warnings{1}, "resampled from 8000 Hz to 16000 Hz: ", 36));
%!error id=corti:limit corti_chain (x, fs, "model", "nerve", "limit", 10)
%!shared loud
%! loud = sin (2 * pi * 1000 * (0:1599).' / 16000);
%!error <the chirpcascade output of the sound became NaN or infinite, first in channel 1 \(fc 1100 Hz\) at 0.08125 s> corti_chain (loud, 16000, "chirp", true, "chirp_filter", "chirpcascade", "level", 95, "channels", 1, "low", 1100, "high", 1100)
%!error id=corti:diverged corti_chain (loud, 16000, "chirp", true, "chirp_filter", "chirpcascade", "level", 95, "channels", 1, "low", 1100, "high", 1100)
%!warning id=corti:warning corti_chain (loud, 16000, "chirp", true, "chirp_filter", "chirpcascade", "level", 95, "channels", 1, "low", 1100, "high", 1100, "keep_non_finite", true);
