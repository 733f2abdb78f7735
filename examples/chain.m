## chain.m: a test sound through the model chain, from Octave.
##
##   addpath ("build/octave");   # the corti plug-ins as MEX files
##   addpath ("examples");
##   chain
##
## Two tone bursts, 1 kHz and then 4 kHz, pass through a complex gammatone filterbank
## (coefficients from gammatonedesign, filtering by phasorfilter), the Meddis hair cell
## (haircell), five adaptation loops (adaptstage), the 1 ms dead time (deadtime) and the
## compression (softclip). The result is shown as a picture of activity over time and
## centre frequency; without a display (octave-cli) it is saved to chain.png in the
## current folder. The stages meet as in the corti chain command:
##   level       the sound is scaled to its RMS level in the hair cell's input units, in
##               which an RMS of 1 is 10 dB SPL; each channel has gain 1 at its centre
##               frequency
##   adaptstage  takes the cleft contents relative to rest, c / c0
##   deadtime    takes the firing probability per sample, h c0 activity / fs with
##               h = 50000 per second (65 spikes per second at rest)
##   softclip    takes the firing rate times the 1 ms dead time, the share of the highest
##               rate the dead time allows

if (exist ("haircell") != 3)
  error ("chain.m: the corti MEX files are not on the path: addpath the folder octave/ of the build");
endif

fs = 16000;              # samples per second
level = 60;              # dB SPL, RMS of the whole sound
n_channels = 32;
f_low = 100;             # Hz, centre frequencies from f_low to f_high on the ERB scale
f_high = 6000;
loops = [5, 50, 129, 253, 500] / 1000;  # adaptation time constants, s
c0 = 0.0012953543974203721;             # cleft contents at rest
h = 50000;                              # firing rate per unit of cleft contents, 1/s

## The test sound: 50 ms of silence, 150 ms of 1 kHz, 100 ms of silence, 150 ms of 4 kHz and
## 50 ms of silence, each burst with 5 ms raised-cosine ramps.
t = (0:round (0.15 * fs) - 1).' / fs;
ramp = min (1, min (t, t(end) - t) / 0.005);
envelope = 0.5 - 0.5 * cos (pi * ramp);
gap = @(seconds) zeros (round (seconds * fs), 1);
x = [gap(0.05); envelope .* sin(2 * pi * 1000 * t); gap(0.1); envelope .* sin(2 * pi * 4000 * t); gap(0.05)];
x = x * 10 ^ ((level - 10) / 20) / sqrt (mean (x .^ 2));

## The model chain, one stage per plug-in call.
[b, a, fc] = gammatonedesign (fs, n_channels, f_low, f_high);
filtered = phasorfilter (b, a, x);          # one column per channel
cleft = haircell (filtered, fs);
activity = cleft / c0;                      # 1 at rest
for tau = loops
  activity = adaptstage (activity, exp (-1 / (tau * fs)));
endfor
probability = deadtime (h * c0 * activity / fs, fs);
response = softclip (probability * fs * 0.001);

## The picture: the response averaged over 2 ms, channel by channel.
bin = round (0.002 * fs);
n_bins = floor (rows (response) / bin);
picture = squeeze (mean (reshape (response(1:n_bins * bin, :), bin, n_bins, n_channels), 1)).';
no_display = ! have_window_system () || isempty (getenv ("DISPLAY"));
if (no_display)
  quiet = warning ("off", "Octave:gnuplot-graphics");  # the only toolkit without a display
  figure_handle = figure ("visible", "off");
else
  figure_handle = figure ();
endif
imagesc ((0.5:n_bins) * bin / fs * 1000, 1:n_channels, picture);
axis ("xy");
ticks = unique (round (linspace (1, n_channels, 6)));
set (gca (), "ytick", ticks, "yticklabel", arrayfun (@(f) sprintf ("%.0f", f), fc(ticks), "UniformOutput", false));
xlabel ("time (ms)");
ylabel ("centre frequency (Hz)");
title (sprintf ("corti chain: tone bursts at %g dB SPL, softclip output", level));
colorbar ();
if (no_display)
  print (figure_handle, "-dpng", "-r80", "chain.png");
  close (figure_handle);
  warning (quiet);
  printf ("chain.m: picture saved to %s\n", fullfile (pwd (), "chain.png"));
endif
