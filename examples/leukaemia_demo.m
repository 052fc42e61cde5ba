% Leukaemia demo: which genes tell BCR/ABL from NEG acute lymphoblastic
% leukaemia?  111 patients by 12625 gene-expression values (the ALL data of
% Chiaretti et al., 2004; see examples/data/README.md).  Every fourth patient
% is held out; a model (tarnfit_model) is fitted to the other 84 and judged
% on the 27 (tarnfit_predict).
%
% Run from anywhere after building (the module is looked for on the path,
% then in build/):
%   octave-cli --norc --no-history --quiet examples/leukaemia_demo.m
% It also writes build/leukaemia_weights.png where Octave can draw.

here = fileparts (mfilename ('fullpath'));
root = fileparts (here);
if exist ('tarnfit', 'file') ~= 3            % no module on the path yet
  addpath (fullfile (root, 'build'));
end
if exist ('tarnfit', 'file') ~= 3
  error ('leukaemia_demo: no tarnfit module in %s; build it first: cmake -S . -B build && cmake --build build', ...
         fullfile (root, 'build'));
end
if exist ('tarnfit_model', 'file') ~= 2      % the model functions, behind the module
  addpath (fullfile (root, 'mex'), '-end');
end
build = fileparts (which ('tarnfit'));       % the plot goes beside the module

data = load (fullfile (here, 'data', 'all_bcrabl.mat'));   % X, T, genes
[M, G] = size (data.X);
held = false (M, 1);
held(4:4:M) = true;                % a fixed hold-out set: every fourth patient
fit = ~held;
T = data.T;

% tarnfit_model standardizes each gene on the training patients alone, fits,
% and returns the model on the raw expression values, which tarnfit_predict
% applies to the held-out patients as they are.
fprintf ('Fitting %d patients (%d BCR/ABL, %d NEG) by %d genes; %d held out.\n', ...
         nnz (fit), nnz (T(fit) == 1), nnz (T(fit) == 0), G, nnz (held));
tic;
model = tarnfit_model (data.X(fit, :), T(fit), 'Solver', 'passes');
seconds = toc;

% Target 1 is BCR/ABL (model.classes(2)): a positive weight points to
% BCR/ABL (more expression, higher odds of BCR/ABL), a negative one to NEG.
% The weights are printed on two scales, each with its own bias:
%   per SD: per standard deviation of each gene's training values (the
%           sample standard deviation, normalised by M - 1), which ranks the
%           genes; the log-odds are bias_sd + sum(w_sd .* (x - mean) ./ sd),
%           so bias_sd is the log-odds of a patient at every gene's mean;
%   raw:    per unit of log2 expression; the log-odds are
%           model.bias + x * model.weights.
sd = std (data.X(fit, :), 0, 1)';
chosen = model.selected(:);                     % gene indices
[~, order] = sort (abs (model.weights(chosen) .* sd(chosen)), 'descend');
chosen = chosen(order);
w = model.weights(chosen) .* sd(chosen);
fprintf ('\n%d of %d genes selected in %.2f s; a positive weight points to %s, a negative one to NEG.\n', ...
         numel (chosen), G, seconds, 'BCR/ABL');
fprintf ('  %-14s %10s %10s\n', 'probe set', 'per SD', 'raw');
fprintf ('  %-14s %10.4f %10.4f\n', 'bias', model.alpha(1), model.bias);
for k = 1:numel (chosen)
  fprintf ('  %-14s %10.4f %10.4f\n', data.genes{chosen(k)}, w(k), model.weights(chosen(k)));
end

[~, train_labels] = tarnfit_predict (model, data.X(fit, :));
[~, held_labels] = tarnfit_predict (model, data.X(held, :));
train_acc = mean (train_labels == T(fit));
held_acc = mean (held_labels == T(held));
fprintf ('\nTraining accuracy: %.1f%% (%d patients)\n', 100 * train_acc, nnz (fit));
fprintf ('Held-out accuracy: %.1f%% (%d of %d patients)\n', 100 * held_acc, ...
         round (held_acc * nnz (held)), nnz (held));

% A bar chart of the selected weights, where Octave has a toolkit that can
% draw without a display (gnuplot).
png = fullfile (build, 'leukaemia_weights.png');
try
  if exist ('OCTAVE_VERSION', 'builtin')
    if ~any (strcmp (available_graphics_toolkits (), 'gnuplot'))
      error ('leukaemia_demo:noGnuplot', 'gnuplot is not installed');
    end
    warning ('off', 'Octave:gnuplot-graphics');
    warning ('off', 'print:nogs');   % pngcairo is drawn by gnuplot itself
    graphics_toolkit ('gnuplot');
  end
  fig = figure ('visible', 'off');
  n = numel (w);
  barh (1:n, flipud (w));
  % Probe names as plain text (gnuplot would read the '_' in them as a
  % subscript), right-aligned left of the axes, and the axis title further
  % left still, rotated.
  names = flipud (data.genes(chosen));
  left = min ([w; 0]) - 0.02 * (max ([w; 0]) - min ([w; 0]));
  set (gca, 'ytick', [], 'ylim', [0.4, n + 0.6], 'fontsize', 9, ...
       'position', [0.27 0.16 0.66 0.72]);
  for i = 1:n
    text (left, i, [names{i} ' '], 'interpreter', 'none', 'horizontalalignment', 'right', 'fontsize', 8);
  end
  text (-0.31, 0.5, 'probe set', 'units', 'normalized', 'rotation', 90, ...
        'horizontalalignment', 'center', 'fontsize', 9);
  xlabel ('weight per SD (> 0: BCR/ABL, < 0: NEG)', 'fontsize', 9);
  title (sprintf ('%d of %d genes; held out: %.0f%% correct', n, G, 100 * held_acc), 'fontsize', 10);
  grid on;
  if exist ('OCTAVE_VERSION', 'builtin')
    print (fig, png, '-dpngcairo', '-S960,720');
  else
    print (fig, png, '-dpng', '-r100');
  end
  close (fig);
  fprintf ('\nWrote %s\n', png);
catch err
  fprintf ('\nNo plot (%s).\n', err.message);
end
