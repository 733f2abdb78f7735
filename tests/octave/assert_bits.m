## assert_bits (actual, expected, what)
##
## Fails unless ACTUAL and EXPECTED have the same size and the same bits in every element,
## real and imaginary parts alike (NaN included: the same NaN in the same place). A real
## matrix counts as complex with imaginary parts +0, as Octave narrows complex values whose
## imaginary parts are all zero.
function assert_bits (actual, expected, what = "")
  if (! isequal (size (actual), size (expected)))
    error ("%s: size %s, expected %s", what, mat2str (size (actual)), mat2str (size (expected)));
  endif
  parts = {"real", @real; "imaginary", @imag};
  for p = 1:2
    a = typecast (double (parts{p, 2} (actual(:))), "uint64");
    e = typecast (double (parts{p, 2} (expected(:))), "uint64");
    k = find (a != e, 1);
    if (! isempty (k))
      error ("%s: %s part of element %d is %.17g (%s), expected %.17g (%s)", what, parts{p, 1},
             k, typecast (a(k), "double"), dec2hex (a(k), 16), typecast (e(k), "double"),
             dec2hex (e(k), 16));
    endif
  endfor
endfunction
