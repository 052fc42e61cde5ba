# glmnet (sparse input) at the lambda of a tarnfit fit, for the sparse
# benchmark's comparison: one fit at that lambda alone, then glmnet's usual
# path of 100 lambdas down to it (warm starts from one to the next).
#   Rscript bench/sparse_glmnet.R MATRIX.mtx[.gz] LABELS.txt LAMBDA [WORDS [single|path]]
# LAMBDA is tarnfit's (summed loss); glmnet's loss is the mean, so it gets
# LAMBDA / M.  Its own intercept stands in for the bias column; no
# standardization, as tarnfit's fit of the same matrix.  WORDS keeps the
# most frequent words only (all by default).
suppressPackageStartupMessages({library(Matrix); library(glmnet)})
a <- commandArgs(trailingOnly = TRUE)
path <- a[1]
con <- if (grepl("\\.gz$", path)) gzfile(path) else file(path)
X <- as(readMM(con), "CsparseMatrix")
y <- scan(a[2], quiet = TRUE)
lambda <- as.numeric(a[3])
if (length(a) >= 4) {
  keep <- sort(order(-colSums(X != 0), seq_len(ncol(X)))[seq_len(min(as.integer(a[4]), ncol(X)))])
  X <- X[, keep]
}
modes <- if (length(a) >= 5) a[5] else c("single", "path")
for (mode in modes) {
  lam <- lambda / nrow(X)
  if (mode == "path") {
    # lambda_max: the smallest lambda with every weight at zero.
    p <- mean(y)
    top <- max(abs(crossprod(X, y - p))) / nrow(X)
    lam <- exp(seq(log(top), log(lam), length.out = 100))
  }
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(glmnet(X, y, family = "binomial", lambda = lam, standardize = FALSE),
                  warning = function(w) { message("glmnet: ", conditionMessage(w)); NULL })
  t1 <- proc.time()[["elapsed"]]
  if (is.null(fit)) {
    cat(sprintf("glmnet %s: %.3f s, did not converge\n", mode, t1 - t0))
    next
  }
  b <- as.numeric(coef(fit, s = lambda / nrow(X)))
  cat(sprintf("glmnet %s: M %d, P %d, lambda %g (glmnet %g): %.3f s, %d non-zero weights, %d passes\n",
              mode, nrow(X), ncol(X) + 1, lambda, lambda / nrow(X), t1 - t0, sum(b[-1] != 0),
              fit$npasses))
}
