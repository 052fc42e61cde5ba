# The settled fit against glmnet (Debian r-cran-glmnet), a general-purpose
# L1-penalised logistic regression, on the bundled sets.  Not run by CI.
#
#   Rscript bench/settle_glmnet.R [CLI [DATA_DIR [SPLITS]]]
#
# CLI is tarnfit-cli (default build/tarnfit-cli), DATA_DIR the bundled data
# (default examples/data), SPLITS the number of random 2/3 training splits
# for the quality figures (default 20; 0 skips them).
#
# 1. Same lambda: each set standardized on the whole set (features minus
#    their mean over their population standard deviation), fitted by
#    `tarnfit-cli --solver settle`; glmnet then fits the same data at
#    lambda_glmnet = lambda / M (glmnet scales the loss by 1/M), alpha = 1,
#    standardize = FALSE, thresh 1e-14.  Printed: both times (glmnet's the
#    median of 5), the supports, the largest weight difference, and both
#    objectives E_D + lambda sum |alpha_k|.
# 2. Quality: SPLITS random 2/3 training splits (seeded), each standardized
#    on its training part; the default fit, the settled fit and cv.glmnet's
#    lambda.min (10 folds) are scored on the held-out third by mean
#    log-loss and AUC.  Printed: means over the splits, and the mean number
#    of features selected.
suppressPackageStartupMessages(library(glmnet))

args <- commandArgs(trailingOnly = TRUE)
cli <- if (length(args) >= 1) args[1] else "build/tarnfit-cli"
data_dir <- if (length(args) >= 2) args[2] else "examples/data"
splits <- if (length(args) >= 3) as.integer(args[3]) else 20L
sets <- c("all_bcrabl", "breast_cancer", "ionosphere", "sonar", "spam")

read_set <- function(name) {
  d <- read.csv(gzfile(file.path(data_dir, paste0(name, ".csv.gz"))))
  list(x = as.matrix(d[, -1, drop = FALSE]), y = d[, 1])
}

# Means and population standard deviations of `x`; constant columns are left
# out (weight 0), as the project's standardization does.
scaler <- function(x) {
  m <- colMeans(x)
  s <- sqrt(colMeans(sweep(x, 2, m)^2))
  list(m = m, s = s, keep = s > 0)
}
apply_scaler <- function(x, sc) {
  z <- sweep(sweep(x, 2, sc$m), 2, ifelse(sc$keep, sc$s, 1), "/")
  z[, !sc$keep] <- 0
  z
}

# A tarnfit-cli fit of targets y on features z: list(alpha, lambda, seconds, converged).
tarnfit <- function(z, y, solver) {
  f <- tempfile(fileext = ".csv")
  on.exit(unlink(f))
  colnames(z) <- paste0("f", seq_len(ncol(z)))
  write.csv(data.frame(target = y, z), f, row.names = FALSE)
  out <- system2(cli, c("--solver", solver, f), stdout = TRUE)
  json <- paste(out, collapse = "")
  num <- function(key) as.numeric(sub(paste0('.*"', key, '": ([-0-9.eE+]+).*'), "\\1", json))
  alpha <- as.numeric(strsplit(sub('.*"alpha": \\[([^]]*)\\].*', "\\1", json), ", ")[[1]])
  list(alpha = alpha, lambda = num("lambda"), seconds = num("seconds"),
       stopped = sub('.*"stopped": "([a-z]+)".*', "\\1", json))
}

logloss <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log(1 - p))
}
auc <- function(p, y) {
  r <- rank(p)
  n1 <- sum(y == 1); n0 <- sum(y == 0)
  (sum(r[y == 1]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}
objective <- function(alpha, z, y, lambda) {
  u <- alpha[1] + z %*% alpha[-1]
  sum(log1p(exp(-abs(u))) + pmax(u, 0) - y * u) + lambda * sum(abs(alpha[-1]))
}

cat("1. The same lambda: tarnfit --solver settle against glmnet (alpha = 1, standardize = FALSE, thresh 1e-14)\n")
cat(sprintf("%-14s %6s %5s | %10s %10s | %4s %4s %8s | %9s | %14s %14s\n", "dataset", "M", "P",
            "settle", "glmnet", "N", "Ng", "support", "max |da|", "objective", "glmnet's"))
for (name in sets) {
  d <- read_set(name)
  z <- apply_scaler(d$x, scaler(d$x))
  fit <- tarnfit(z, d$y, "settle")
  M <- nrow(z)
  times <- numeric(5)
  for (r in 1:5) {
    times[r] <- system.time(g <- glmnet(z, d$y, family = "binomial", alpha = 1,
                                        lambda = fit$lambda / M, standardize = FALSE,
                                        thresh = 1e-14, maxit = 1e7))[["elapsed"]]
  }
  b <- c(as.numeric(g$a0), as.numeric(as.matrix(g$beta)))
  ours <- fit$alpha
  same <- all((ours[-1] != 0) == (b[-1] != 0))
  cat(sprintf("%-14s %6d %5d | %8.3f s %8.3f s | %4d %4d %8s | %9.2g | %14.8f %14.8f\n", name, M,
              ncol(z) + 1, fit$seconds, median(times), sum(ours[-1] != 0), sum(b[-1] != 0),
              if (same) "same" else "differs", max(abs(ours - b)),
              objective(ours, z, d$y, fit$lambda), objective(b, z, d$y, fit$lambda)))
}

if (splits > 0) {
  cat(sprintf("\n2. Held-out quality over %d random 2/3 splits (training-split standardization)\n", splits))
  cat(sprintf("%-14s | %-24s | %-24s | %-24s\n", "", "passes (default)", "settle", "cv.glmnet lambda.min"))
  cat(sprintf("%-14s | %8s %7s %7s | %8s %7s %7s | %8s %7s %7s\n", "dataset", "log-loss", "AUC", "N",
              "log-loss", "AUC", "N", "log-loss", "AUC", "N"))
  for (name in sets) {
    d <- read_set(name)
    set.seed(20261222)
    score <- matrix(0, 3, 3)
    for (s in seq_len(splits)) {
      train <- sample(nrow(d$x), round(2 * nrow(d$x) / 3))
      sc <- scaler(d$x[train, , drop = FALSE])
      ztr <- apply_scaler(d$x[train, , drop = FALSE], sc)
      zte <- apply_scaler(d$x[-train, , drop = FALSE], sc)
      yte <- d$y[-train]
      j <- 0
      for (solver in c("passes", "settle")) {
        j <- j + 1
        f <- tarnfit(ztr, d$y[train], solver)
        p <- 1 / (1 + exp(-(f$alpha[1] + zte %*% f$alpha[-1])))
        score[j, ] <- score[j, ] + c(logloss(p, yte), auc(p, yte), sum(f$alpha[-1] != 0))
      }
      cv <- cv.glmnet(ztr, d$y[train], family = "binomial", alpha = 1, standardize = FALSE, nfolds = 10)
      p <- as.numeric(predict(cv, zte, s = "lambda.min", type = "response"))
      nz <- sum(as.numeric(coef(cv, s = "lambda.min"))[-1] != 0)
      score[3, ] <- score[3, ] + c(logloss(p, yte), auc(p, yte), nz)
    }
    score <- score / splits
    cat(sprintf("%-14s | %8.4f %7.4f %7.1f | %8.4f %7.4f %7.1f | %8.4f %7.4f %7.1f\n", name,
                score[1, 1], score[1, 2], score[1, 3], score[2, 1], score[2, 2], score[2, 3],
                score[3, 1], score[3, 2], score[3, 3]))
  }
}
