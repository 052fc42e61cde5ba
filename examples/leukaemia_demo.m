% Leukaemia demo: which genes tell BCR/ABL from NEG acute lymphoblastic
% leukaemia?  111 patients by 12625 gene-expression values (the ALL data of
% Chiaretti et al., 2004; see examples/data/README.md).  Every fourth patient
% is held out; tarnfit is fitted to the other 84 and judged on the 27.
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
build = fileparts (which ('tarnfit'));       % the plot goes beside the module

data = load (fullfile (here, 'data', 'all_bcrabl.mat'));   % X, T, genes
[M, G] = size (data.X);
held = false (M, 1);
held(4:4:M) = true;                % a fixed hold-out set: every fourth patient
fit = ~held;

% Standardize each gene on the training patients alone, and apply the same
% shift and scale to the held-out ones; the column of ones feeds the bias.
mu = mean (data.X(fit, :), 1);
sd = std (data.X(fit, :), 0, 1);
sd(sd == 0) = 1;
Z = (data.X - mu) ./ sd;
X = [ones(M, 1) Z];
T = data.T;

fprintf ('Fitting %d patients (%d BCR/ABL, %d NEG) by %d genes; %d held out.\n', ...
         nnz (fit), nnz (T(fit) == 1), nnz (T(fit) == 0), G, nnz (held));
tic;
alpha = tarnfit (X(fit, :), T(fit));
seconds = toc;

chosen = find (alpha(2:end) ~= 0);              % gene indices
[~, order] = sort (abs (alpha(chosen + 1)), 'descend');
chosen = chosen(order);
fprintf ('\n%d of %d genes selected in %.2f s (bias %.4f):\n', numel (chosen), G, seconds, alpha(1));
fprintf ('  %-14s %10s\n', 'probe set', 'weight');
for j = chosen(:)'
  fprintf ('  %-14s %10.4f\n', data.genes{j}, alpha(j + 1));
end

predict = @(rows) 1 ./ (1 + exp (-X(rows, :) * alpha)) > 0.5;
train_acc = mean (predict (fit) == (T(fit) == 1));
held_acc = mean (predict (held) == (T(held) == 1));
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
  w = alpha(chosen + 1);
  n = numel (w);
  barh (1:n, flipud (w));
  % Probe names as plain text (gnuplot would read the '_' in them as a subscript).
  names = flipud (data.genes(chosen));
  left = min ([w; 0]) - 0.02 * (max ([w; 0]) - min ([w; 0]));
  set (gca, 'ytick', [], 'ylim', [0.4, n + 0.6], 'position', [0.22 0.16 0.72 0.70]);
  for i = 1:n
    text (left, i, [names{i} ' '], 'interpreter', 'none', 'horizontalalignment', 'right', 'fontsize', 9);
  end
  xlabel ('weight (standardized expression)');
  title (sprintf ('%d of %d genes; held out: %.0f%% correct', n, G, 100 * held_acc), 'fontsize', 13);
  grid on;
  if exist ('OCTAVE_VERSION', 'builtin')
    print (fig, png, '-dpngcairo', '-S800,600');
  else
    print (fig, png, '-dpng', '-r100');
  end
  close (fig);
  fprintf ('\nWrote %s\n', png);
catch err
  fprintf ('\nNo plot (%s).\n', err.message);
end
