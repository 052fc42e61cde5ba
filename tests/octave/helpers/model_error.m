function model_error (code, id)
  % Runs `code` in the caller's workspace and checks that it fails with the
  % identifier `id` and a message that names the function.
  try
    evalin ('caller', code);
  catch err
    prefix = [strtok(id, ':') ': '];
    if ! strcmp (err.identifier, id) || ! strncmp (err.message, prefix, numel (prefix))
      error ('model_error:mismatch', '%s\n  expected %s\n  got      %s: "%s"', ...
             code, id, err.identifier, err.message);
    end
    return;
  end
  error ('model_error:none', '%s\n  expected %s, but it succeeded', code, id);
end
