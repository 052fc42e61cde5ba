# Run by test-interrupt.R in a child R: a long fit (a TOL of 1e-300 is never met,
# so it runs to its limit) that a SIGINT arrives in a third of the way through.  A
# fit that honours it ends at once; one that does not runs on to its limit.
# Prints "interrupted" or "finished", then the seconds of the whole fit and of
# the interrupted one.
library(tarnfit)
solver <- commandArgs(trailingOnly = TRUE)[1L]
set.seed(3)
M <- 250L
repeat {
  x <- matrix(rnorm(M * 12L), M, 12L)
  y <- as.numeric(x[, 1L] - x[, 2L] + rnorm(M) > 0)
  t0 <- system.time(suppressWarnings(tarnfit(x, y, tol = 1e-300, solver = solver)))[["elapsed"]]
  # Long enough that a third of it dwarfs the interval between checks.
  if (t0 >= 0.6 || M >= 1024000L) break
  M <- M * 2L
}
system(sprintf("(sleep %.3f; kill -INT %d) &", t0 / 3, Sys.getpid()))
start <- proc.time()[["elapsed"]]
outcome <- tryCatch({
  suppressWarnings(tarnfit(x, y, tol = 1e-300, solver = solver))
  "finished"
}, interrupt = function(e) "interrupted")
cat(outcome, t0, proc.time()[["elapsed"]] - start, "\n")
