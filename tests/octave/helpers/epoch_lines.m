function n = epoch_lines (text)
  % How many progress messages a fit printed (the opening line included).
  n = numel (strfind (text, 'epoch = '));
end
