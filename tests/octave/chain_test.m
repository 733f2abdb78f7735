## examples/chain.m runs under octave-cli: the whole chain, and its picture saved to a PNG.

%!test
%! folder = tempname ();
%! mkdir (folder);
%! here = pwd ();
%! examples = fullfile (getenv ("CORTI_SOURCE_DIR"), "examples");
%! addpath (examples);
%! unwind_protect
%!   cd (folder);
%!   text = evalc ("chain");
%!   assert (text, sprintf ("chain.m: picture saved to %s\n", fullfile (pwd (), "chain.png")));
%!   info = imfinfo ("chain.png");
%!   assert (info.Format, "PNG");
%!   assert (info.Width >= 300 && info.Height >= 200);
%!   ## Every stage ran: values between 0 and 1, and the onset of each burst strongest in
%!   ## the channel tuned to it.
%!   assert (size (response), [0.5 * fs, n_channels]);
%!   assert (all (response(:) >= 0 & response(:) < 1));
%!   [~, near1k] = min (abs (fc - 1000));
%!   [~, near4k] = min (abs (fc - 4000));
%!   burst1k = round (0.05 * fs) + (1:round (0.15 * fs));
%!   burst4k = round (0.3 * fs) + (1:round (0.15 * fs));
%!   assert (max (response(burst1k, near1k)) > max (response(burst1k, near4k)) + 0.1);
%!   assert (max (response(burst4k, near4k)) > max (response(burst4k, near1k)) + 0.1);
%! unwind_protect_cleanup
%!   cd (here);
%!   rmpath (examples);
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (folder, "s");
%! end_unwind_protect
