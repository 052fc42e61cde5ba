function ok = same_bits (a, b)
  % True when a and b are double arrays of one size holding the same bits
  % (so -0 differs from 0, and a NaN matches only the same NaN).
  ok = isa (a, 'double') && isa (b, 'double') && isequal (size (a), size (b)) ...
       && all (typecast (a(:), 'uint64') == typecast (b(:), 'uint64'));
end
