# Small fixtures and the comparison with tarnfit-cli.
#
# TARNFIT_CLI names the tarnfit-cli built from the same tree (scripts/test
# sets it); without it the comparisons with the CLI are skipped.

cli_path <- function() {
  path <- Sys.getenv("TARNFIT_CLI")
  if (!nzchar(path)) skip("TARNFIT_CLI is not set (scripts/test sets it to build/tarnfit-cli)")
  path
}

# Dense features of a logistic model, on scales from 1e-2 to 1e3 so that
# standardizing matters: a constant column, a column of a few values (ties),
# two correlated columns, an integer count; 0/1 targets.
dense_fixture <- function(M = 90, seed = 7) {
  set.seed(seed)
  a <- rnorm(M)
  x <- cbind(signal = 3 * a + rnorm(M),
             near = 3 * a + 0.3 * rnorm(M),
             constant = rep(2.5, M),
             small = 0.01 * rnorm(M),
             large = 1000 * rnorm(M) + 40,
             ties = sample(c(-1, 0, 2), M, replace = TRUE),
             count = rpois(M, 3),
             noise = rnorm(M))
  t <- as.numeric(a + 0.8 * rnorm(M) + 0.2 * x[, "ties"] > 0)
  list(x = x, t = t)
}

# A sparse matrix of the kinds of column the engine treats apart: an empty
# column, a column of stored ones only, a column stored in every row, stored
# zeros, and sparse columns of real values; the last column is not empty (an
# svmlight file's widest index sets the CLI's P).
sparse_fixture <- function(M = 120, F = 25, seed = 11) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(M, F, density = 0.15)
  x[, 3] <- 0
  x[, 5] <- 0
  x[sample(M, 30), 5] <- 1
  x[, 7] <- rnorm(M) + 2
  x[, F] <- 0
  x[sample(M, 10), F] <- rnorm(10)
  x <- methods::as(x, "CsparseMatrix")
  # One stored zero, which must give the fit of the matrix without it.
  stored <- which(x@x != 0)[4L]
  x@x[stored] <- 0
  w <- c(2, -1.5, 0, 1, 0.8, rep(0, F - 5))
  t <- as.numeric(as.vector(x %*% w) + rnorm(M) > 0)
  list(x = x, t = t)
}

# Every double as its 17-digit decimal form, which tells doubles (and the
# sign of zero) apart exactly as their bits do, and is the form tarnfit-cli
# prints.
bits <- function(v) sprintf("%.17g", v)

write_csv <- function(x, t, path) {
  header <- paste(c("target", colnames(x) %||% paste0("f", seq_len(ncol(x)))), collapse = ",")
  body <- apply(cbind(t, x), 1L, function(row) paste(bits(row), collapse = ","))
  writeLines(c(header, body), path)
}

write_svmlight <- function(x, t, path) {
  s <- Matrix::summary(methods::as(x, "TsparseMatrix"))
  s <- s[order(s$i, s$j), ]
  cells <- split(sprintf("%d:%s", s$j, bits(s$x)), factor(s$i, levels = seq_len(nrow(x))))
  writeLines(vapply(seq_len(nrow(x)), function(r) {
    paste(c(format(t[r]), cells[[r]]), collapse = " ")
  }, ""), path)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# tarnfit-cli's JSON for the fixture, and its standard error text.
run_cli <- function(x, t, solver, standardize, progress = FALSE) {
  sparse <- methods::is(x, "sparseMatrix")
  path <- tempfile(fileext = if (sparse) ".svm" else ".csv")
  on.exit(unlink(path))
  if (sparse) write_svmlight(x, t, path) else write_csv(x, t, path)
  err <- tempfile()
  on.exit(unlink(err), add = TRUE)
  args <- c("--solver", solver, if (standardize) "--standardize", if (progress) "--progress",
            path)
  out <- system2(cli_path(), args, stdout = TRUE, stderr = err)
  status <- attr(out, "status")
  if (!is.null(status)) stop("tarnfit-cli failed: ", paste(readLines(err), collapse = "\n"))
  list(json = paste(out, collapse = ""), stderr = readChar(err, file.size(err), useBytes = TRUE))
}

# A field of the CLI's JSON as printed: numbers (or a list of them) as text.
json_field <- function(json, key) {
  m <- regmatches(json, regexpr(sprintf('"%s": (\\[[^]]*\\]|"[^"]*"|[^,}]+)', key), json))
  if (length(m) == 0L) stop("no field ", key, " in the CLI's output")
  value <- sub(sprintf('^"%s": ', key), "", m)
  value <- gsub('^\\[|\\]$|"', "", value)
  if (!nzchar(value)) character() else strsplit(value, ", ", fixed = TRUE)[[1L]]
}

# The fit's statistics in the CLI's terms, as text.
fit_fields <- function(fit) {
  list(lambda = bits(fit$lambda), Q = bits(fit$Q), E_D = bits(fit$E_D), E_w = bits(fit$E_w),
       N = as.character(fit$N), passes = as.character(fit$passes),
       epochs = as.character(fit$epochs), converged = tolower(fit$converged),
       stopped = fit$stopped)
}

expect_cli_bits <- function(fit, cli, standardize) {
  expect_identical(bits(fit$coefficients), json_field(cli$json, "alpha"))
  if (standardize) {
    # The CLI lists every column; the fit keeps the kept columns' alone.
    expect_identical(bits(fit$alpha),
                     json_field(cli$json, "alpha_standardized")[c(1L, fit$kept + 1L)])
    expect_identical(bits(fit$mean), json_field(cli$json, "mean")[fit$kept])
    expect_identical(bits(fit$scale), json_field(cli$json, "scale")[fit$kept])
  }
  # The statistics are made afresh from the weights returned; the raw CLI
  # (without --standardize) prints its fit's running ones, which may differ
  # from them in the last bits.
  for (key in names(fit_fields(fit))) {
    if (!standardize && key %in% c("lambda", "Q", "E_D", "E_w"))
      expect_equal(fit[[key]], as.numeric(json_field(cli$json, key)), tolerance = 1e-12,
                   label = key)
    else
      expect_identical(fit_fields(fit)[[key]], json_field(cli$json, key), label = key)
  }
}

# What a shell command writes to a terminal: the pseudo-terminal of script(1),
# which passes the progress bytes through as they are (it would make a
# newline CR LF).
on_terminal <- function(command) {
  out <- tempfile()
  on.exit(unlink(out))
  status <- system2("script", c("-qefc", shQuote(command), "/dev/null"), stdout = out,
                    stdin = "/dev/null")
  if (!identical(as.integer(status), 0L)) stop("the command failed on the terminal: ", command)
  readChar(out, file.size(out), useBytes = TRUE)
}

# Runs `code` with the environment variables `vars` (a named character
# vector) set, then puts them back as they were.
with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  on.exit({
    for (n in names(old)) if (is.na(old[[n]])) Sys.unsetenv(n) else do.call(Sys.setenv, as.list(old[n]))
  })
  do.call(Sys.setenv, as.list(vars))
  force(code)
}
