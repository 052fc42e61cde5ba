# The R package against tarnfit-cli and against cv.glmnet (Debian's
# r-cran-glmnet) on the bundled sets.  Not run by CI.
#
#   Rscript bench/r_tarnfit.R [--cli PATH] [--data DIR] [--splits N] [--rounds N] [PART...]
#
# with the tarnfit R package installed (docs/r.md).  PART is one or more of
# overhead, rss and glmnet (default: all three).  --cli is tarnfit-cli
# (default build/tarnfit-cli), --data the bundled data (examples/data).
#
# overhead: each CSV set, both solvers.  The R fit's time is system.time
#   around tarnfit() (checks, the standardization, the copy with the bias
#   column, the fit), over a loop of enough fits to take some 0.2 s, per fit;
#   the CLI's is the "seconds" of its JSON (the fit alone, after reading and
#   standardizing), from the same doubles written as a CSV.  Twice: the raw
#   set standardized by both (standardize = TRUE, --standardize), and the set
#   standardized beforehand in R and fitted as it is by both, which leaves
#   the call's own cost alone.  Medians of --rounds interleaved rounds
#   (default 7); the ratio is R's over the CLI's.  Both weights must agree to
#   the bit.
# rss: the Debian training set (42677 x 6258, 270k stored ones) read into a
#   dgCMatrix and fitted with solver = "passes", tol 1e-3, standardized; the
#   peak resident memory of the R process during the fit alone (VmHWM, reset
#   before the fit through /proc/self/clear_refs), against the size of the
#   dgCMatrix and of the matrix made dense.
# glmnet: --splits random 2/3 training splits of each CSV set (seeded,
#   default 10) and the Debian set's own training and test parts.  tarnfit()
#   (its defaults: settle, standardized; passes, tol 1e-3 on the Debian set)
#   against cv.glmnet(family = "binomial", nfolds = 10) at lambda.min (its
#   defaults: standardized, alpha 1), scored on the held-out part: fit time,
#   mean log-loss, AUC and features selected, means over the splits.
suppressPackageStartupMessages({
  library(tarnfit)
  library(Matrix)
})

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) return(default)
  value <- args[at + 1L]
  args <<- args[-c(at, at + 1L)]
  value
}
cli <- option("--cli", "build/tarnfit-cli")
data_dir <- option("--data", "examples/data")
splits <- as.integer(option("--splits", "10"))
rounds <- as.integer(option("--rounds", "7"))
parts <- if (length(args)) args else c("overhead", "rss", "glmnet")
sets <- c("all_bcrabl", "breast_cancer", "ionosphere", "sonar", "spam")

read_set <- function(name) {
  d <- read.csv(gzfile(file.path(data_dir, paste0(name, ".csv.gz"))), check.names = FALSE)
  list(x = as.matrix(d[, -1L, drop = FALSE]), y = d[, 1L])
}

# An svmlight file of 0/1 (or -1/+1) labels as a dgCMatrix and targets;
# ncol is the widest index unless given.
read_svmlight <- function(path, ncol = NULL) {
  con <- gzfile(path)
  lines <- readLines(con)
  close(con)
  lines <- sub("#.*", "", lines)
  lines <- lines[grepl("[^[:space:]]", lines)]
  tokens <- strsplit(trimws(lines), "[[:space:]]+")
  y <- as.numeric(vapply(tokens, `[`, "", 1L))
  cells <- lapply(tokens, `[`, -1L)
  counts <- lengths(cells)
  cells <- unlist(cells)
  j <- as.integer(sub(":.*", "", cells))
  x <- as.numeric(sub(".*:", "", cells))
  i <- rep.int(seq_along(tokens), counts)
  n <- if (is.null(ncol)) max(j) else ncol
  list(x = sparseMatrix(i = i, j = j, x = x, dims = c(length(tokens), n)),
       y = as.numeric(y > 0))
}

bits <- function(v) sprintf("%.17g", v)

write_csv <- function(x, y, path) {
  body <- apply(cbind(y, x), 1L, function(row) paste(bits(row), collapse = ","))
  writeLines(c(paste(c("target", paste0("f", seq_len(ncol(x)))), collapse = ","), body), path)
}

# The CLI's fit of a CSV file: its seconds and its weights as text.
cli_fit <- function(path, solver, standardize) {
  out <- paste(system2(cli, c(if (standardize) "--standardize", "--solver", solver, path),
                       stdout = TRUE), collapse = "")
  alpha <- sub('.*"alpha": \\[([^]]*)\\].*', "\\1", out)
  list(seconds = as.numeric(sub('.*"seconds": ([^,}]+).*', "\\1", out)),
       alpha = strsplit(alpha, ", ", fixed = TRUE)[[1L]])
}

# Seconds per call of f(), from system.time around a loop of n calls.
per_call <- function(f, n) system.time(for (r in seq_len(n)) f())[["elapsed"]] / n

# Medians of R's and the CLI's times for one fit, and whether the weights agree.
time_both <- function(x, y, path, solver, standardize) {
  fit <- function() suppressWarnings(tarnfit(x, y, solver = solver, standardize = standardize))
  once <- system.time(f0 <- fit())[["elapsed"]]
  n <- max(1L, min(200L, as.integer(ceiling(0.2 / max(once, 1e-4)))))
  r_times <- cli_times <- numeric(rounds)
  for (r in seq_len(rounds)) {
    r_times[r] <- per_call(fit, n)
    cli_times[r] <- cli_fit(path, solver, standardize)$seconds
  }
  c(r = median(r_times), cli = median(cli_times),
    same = identical(bits(f0$coefficients), cli_fit(path, solver, standardize)$alpha))
}

overhead <- function() {
  cat("Call overhead: system.time around tarnfit() in R against tarnfit-cli's fit time\n")
  cat(sprintf("(medians of %d interleaved rounds; threads: %s)\n", rounds,
              Sys.getenv("TARNFIT_NUM_THREADS", "the engine's default")))
  cat("standardized: both standardize the raw set (the CLI before its timer starts);\n")
  cat("given standardized: the set standardized beforehand, both fit it as it is\n\n")
  cat(sprintf("%-14s %6s %6s  %-7s | %-29s | %-29s | %s\n", "", "", "", "",
              "standardized", "given standardized", "same"))
  cat(sprintf("%-14s %6s %6s  %-7s | %9s %9s %7s | %9s %9s %7s | %s\n", "dataset", "M", "F",
              "solver", "R", "CLI", "ratio", "R", "CLI", "ratio", "bits"))
  for (name in sets) {
    d <- read_set(name)
    raw_path <- tempfile(fileext = ".csv")
    write_csv(d$x, d$y, raw_path)
    keep <- apply(d$x, 2L, function(v) min(v) != max(v))
    z <- d$x[, keep, drop = FALSE]
    z <- sweep(z, 2L, colMeans(z))
    z <- sweep(z, 2L, sqrt(colMeans(z^2)), "/")
    z_path <- tempfile(fileext = ".csv")
    write_csv(z, d$y, z_path)
    for (solver in c("settle", "passes")) {
      a <- time_both(d$x, d$y, raw_path, solver, TRUE)
      b <- time_both(z, d$y, z_path, solver, FALSE)
      cat(sprintf("%-14s %6d %6d  %-7s | %6.2f ms %6.2f ms %6.2fx | %6.2f ms %6.2f ms %6.2fx | %s\n",
                  name, nrow(d$x), ncol(d$x), solver, 1e3 * a[["r"]], 1e3 * a[["cli"]],
                  a[["r"]] / a[["cli"]], 1e3 * b[["r"]], 1e3 * b[["cli"]], b[["r"]] / b[["cli"]],
                  if (a[["same"]] && b[["same"]]) "yes" else "NO"))
    }
    unlink(c(raw_path, z_path))
  }
  cat("\n")
}

# The fit of the Debian set in a fresh R that only loads the dgCMatrix (from
# an .rds file), so that its peak is not hidden by the memory that reading
# the text took.
rss_child <- '
suppressPackageStartupMessages({ library(tarnfit); library(Matrix) })
status <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", line)) / 1024
}
d <- readRDS(commandArgs(trailingOnly = TRUE)[1L])
invisible(gc())
before <- status("VmRSS")
writeLines("5", "/proc/self/clear_refs")  # VmHWM from the current RSS on
seconds <- system.time(fit <- suppressWarnings(
  tarnfit(d$x, d$y, solver = "passes", tol = 1e-3)))[["elapsed"]]
cat(before, status("VmHWM"), seconds, fit$stopped, fit$passes, fit$N, fit$lambda, "\n")
'

rss <- function() {
  d <- read_svmlight(file.path(data_dir, "debdesc_train.svm.gz"))
  path <- tempfile(fileext = ".rds")
  saveRDS(d, path)
  script <- tempfile(fileext = ".R")
  writeLines(rss_child, script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script, path),
                 stdout = TRUE)
  unlink(c(path, script))
  v <- strsplit(trimws(out[length(out)]), " ")[[1L]]
  cat("Peak memory: the Debian training set as a dgCMatrix, solver = \"passes\", tol 1e-3,\n")
  cat("in an R that has read the dgCMatrix from an .rds file\n\n")
  cat(sprintf("x: %d x %d, %d stored values: %.1f MB as a dgCMatrix, %.0f MB dense\n",
              nrow(d$x), ncol(d$x), length(d$x@x), as.numeric(object.size(d$x)) / 2^20,
              8 * nrow(d$x) * ncol(d$x) / 2^20))
  cat(sprintf("resident before the fit %.1f MB, peak during it %.1f MB (+%.1f MB)\n",
              as.numeric(v[1L]), as.numeric(v[2L]), as.numeric(v[2L]) - as.numeric(v[1L])))
  cat(sprintf("fit: %.2f s, %s after %s passes, N = %s, lambda = %.4g\n\n", as.numeric(v[3L]),
              v[4L], v[5L], v[6L], as.numeric(v[7L])))
}

auc <- function(p, y) {
  r <- rank(p)
  n1 <- sum(y == 1)
  n0 <- length(y) - n1
  (sum(r[y == 1]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}
log_loss <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log(1 - p))
}

# One training and test split: both methods' time, log-loss, AUC and features.
compare <- function(xtr, ytr, xte, yte, solver, tol) {
  t1 <- system.time(f <- suppressWarnings(tarnfit(xtr, ytr, solver = solver, tol = tol)))
  p1 <- predict(f, xte, type = "response")
  t2 <- system.time(g <- glmnet::cv.glmnet(xtr, ytr, family = "binomial", nfolds = 10))
  p2 <- as.vector(predict(g, xte, s = "lambda.min", type = "response"))
  c(t1 = t1[["elapsed"]], ll1 = log_loss(p1, yte), auc1 = auc(p1, yte), n1 = f$N,
    t2 = t2[["elapsed"]], ll2 = log_loss(p2, yte), auc2 = auc(p2, yte),
    n2 = sum(as.vector(coef(g, s = "lambda.min"))[-1L] != 0))
}

glmnet_part <- function() {
  cat(sprintf(paste0("tarnfit() against cv.glmnet (lambda.min, 10 folds): means over %d ",
                     "random 2/3 splits (Debian: its own test part)\n\n"), splits))
  cat(sprintf("%-14s | %-34s | %-34s\n", "", "tarnfit (settle; Debian: passes)",
              "cv.glmnet lambda.min"))
  cat(sprintf("%-14s | %8s %8s %7s %7s | %8s %8s %7s %7s\n", "dataset", "time", "log-loss",
              "AUC", "N", "time", "log-loss", "AUC", "N"))
  row <- function(name, m) {
    cat(sprintf("%-14s | %6.3f s %8.4f %7.4f %7.1f | %6.3f s %8.4f %7.4f %7.1f\n", name,
                m[["t1"]], m[["ll1"]], m[["auc1"]], m[["n1"]], m[["t2"]], m[["ll2"]],
                m[["auc2"]], m[["n2"]]))
  }
  for (name in sets) {
    d <- read_set(name)
    set.seed(20)
    results <- vapply(seq_len(splits), function(s) {
      train <- sample(nrow(d$x), round(2 * nrow(d$x) / 3))
      compare(d$x[train, ], d$y[train], d$x[-train, ], d$y[-train], "settle", 1e-6)
    }, numeric(8))
    row(name, rowMeans(results))
  }
  train <- read_svmlight(file.path(data_dir, "debdesc_train.svm.gz"), ncol = 6258L)
  test <- read_svmlight(file.path(data_dir, "debdesc_test.svm.gz"), ncol = 6258L)
  row("debdesc", compare(train$x, train$y, test$x, test$y, "passes", 1e-3))
  cat("\n")
}

cat(sprintf("tarnfit %s, glmnet %s, %s\n\n", utils::packageVersion("tarnfit"),
            utils::packageVersion("glmnet"), R.version.string))
for (part in parts) {
  switch(part, overhead = overhead(), rss = rss(), glmnet = glmnet_part(),
         stop("unknown part: ", part))
}
