function expect_error (code, id, message)
  % Runs `code` in the caller's workspace and checks that it fails with the
  % identifier `id` and the text `message` (Octave puts "tarnfit: " before a
  % MEX file's message; MATLAB does not).
  try
    evalin ('caller', code);
  catch err
    expected = message;
    if exist ('OCTAVE_VERSION', 'builtin')
      expected = ['tarnfit: ' message];
    end
    if ! strcmp (err.identifier, id) || ! strcmp (err.message, expected)
      error ('expect_error:mismatch', '%s\n  expected %s: "%s"\n  got      %s: "%s"', ...
             code, id, expected, err.identifier, err.message);
    end
    return;
  end
  error ('expect_error:none', '%s\n  expected %s, but it succeeded', code, id);
end
