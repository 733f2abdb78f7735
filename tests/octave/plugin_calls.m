## p = plugin_calls ()
##
## Every plug-in with one valid call, for the tests that try the same thing on all of them:
##   name     the plug-in (its MEX file NAME.mex)
##   usage    the usage its refusals end with
##   in       the inputs of a valid call, every input the plug-in reads
##   names    what its refusals call each input
##   needed   the fewest inputs it takes
##   nout     the outputs it creates
##   scalar   true for the inputs read as one value (the first element)
##   complex  true for the inputs whose imaginary part it reads
function p = plugin_calls ()
  x = [0.25; 0.5; 2; 8; 1; 0.125];  # a column of positive samples
  X = [x, flipud(x), x / 4];          # three channels
  [b, a] = deal ([complex(0.5, -0.25), 0.125i], [1, complex(-0.5, 0.25)]);
  pf = "[y, state] = phasorfilter(b, a, signal) or [y, state] = phasorfilter(b, a, signal, state) with one row of b and of a per channel";
  gd = "[b, a, fc] = gammatonedesign(fs, nChannels, fLow, fHigh) with b complex nChannels-by-1, a complex nChannels-by-5, fc nChannels-by-1 in Hz, for y = phasorfilter(b, a, signal)";
  hp = "y = haircellparam(signal, fs) or y = haircellparam(signal, fs, params)";
  rows = {
    ## name            usage                                      inputs                                names                                     needed nout scalar                    complex
    "adaptstage",      "y = adaptstage(signal, s)",                {X, 0.9},                            {"signal", "s"},                           2,     1,   [false, true],            [false, false];
    "chirpcascade",    "[y, L] = chirpcascade(signal, fc, fs)",    {x.', 1000, 16000},                  {"signal", "fc", "fs"},                    3,     2,   [false, true, true],      [false, false, false];
    "deadtime",        "y = deadtime(signal, fs)",                 {X / 16, 2000},                      {"signal", "fs"},                          2,     1,   [false, true],            [false, false];
    "gammatonedesign", gd,                                         {16000, 3, 200, 4000},               {"fs", "nChannels", "fLow", "fHigh"},      4,     3,   [true, true, true, true], [false, false, false, false];
    "haircell",        "y = haircell(signal, fs)",                 {40 * X, 16000},                     {"signal", "fs"},                          2,     1,   [false, true],            [false, false];
    "haircellparam",   hp,                                         {40 * X, 16000, [5, 300, 2000, 5.05, 2500, 6580, 66.31]}, {"signal", "fs", "params"}, 2, 1, [false, true, false], [false, false, false];
    "logadapt",        "[level, ratio] = logadapt(signal, fs)",    {100 * X, 16000},                    {"signal", "fs"},                          2,     2,   [false, true],            [false, false];
    "phasorfilter",    pf,                                         {b, a, x, [0.5i, -1, 0]},            {"b", "a", "signal", "state"},             3,     2,   [false, false, false, false], [true, true, false, true];
    "softclip",        "y = softclip(x)",                          {X - 1},                             {"x"},                                     1,     1,   false,                    false;
  };
  p = cell2struct (rows, {"name", "usage", "in", "names", "needed", "nout", "scalar", "complex"}, 2);
endfunction
