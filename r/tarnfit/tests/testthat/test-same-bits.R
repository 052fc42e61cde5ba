# The R fit against tarnfit-cli built from the same tree: the same weights,
# statistics and outcome, bit for bit, for both solvers, raw and standardized.

cases <- expand.grid(solver = c("passes", "settle"), standardize = c(FALSE, TRUE),
                     stringsAsFactors = FALSE)

test_that("a dense matrix gives tarnfit-cli's bits (CSV input)", {
  d <- dense_fixture()
  for (r in seq_len(nrow(cases))) {
    solver <- cases$solver[r]
    standardize <- cases$standardize[r]
    fit <- suppressWarnings(tarnfit(d$x, d$t, solver = solver, standardize = standardize))
    cli <- run_cli(d$x, d$t, solver, standardize)
    expect_cli_bits(fit, cli, standardize)
  }
})

test_that("a dgCMatrix gives tarnfit-cli's bits (svmlight input)", {
  d <- sparse_fixture()
  for (r in seq_len(nrow(cases))) {
    solver <- cases$solver[r]
    standardize <- cases$standardize[r]
    fit <- suppressWarnings(tarnfit(d$x, d$t, solver = solver, standardize = standardize))
    cli <- run_cli(d$x, d$t, solver, standardize)
    expect_cli_bits(fit, cli, standardize)
  }
})

test_that("the fixtures fit weights that standardizing changes and leaves out constant columns", {
  d <- dense_fixture()
  raw <- suppressWarnings(tarnfit(d$x, d$t, solver = "settle", standardize = FALSE))
  z <- tarnfit(d$x, d$t, solver = "settle")
  expect_gt(z$N, 1L)
  expect_false(identical(raw$coefficients, z$coefficients))
  expect_false(3L %in% z$kept)
  expect_identical(z$coefficients[4L], 0)
})

test_that("the verbose progress is the CLI's, plain lines where messages go to a log", {
  d <- dense_fixture()
  # Every epoch's line: an interval of 0.
  text <- with_env(c(TARNFIT_PROGRESS_INTERVAL = "0"),
                   capture.output(fit <- tarnfit(d$x, d$t, verbose = TRUE), type = "message"))
  cli <- with_env(c(TARNFIT_PROGRESS_INTERVAL = "0"),
                  run_cli(d$x, d$t, "settle", TRUE, progress = TRUE))
  expect_identical(paste0(text, "\n", collapse = ""), cli$stderr)
  expect_gt(length(text), 3L)
  expect_match(text[1L], "^epoch = 0   : Q = ")
  expect_match(text[length(text)], sprintf("^epoch = %d +: .*: N = %d$", fit$epochs, fit$N))
  expect_silent(tarnfit(d$x, d$t))
  # At most one line a second: of this fit of some milliseconds, the opening
  # line, rarely one more, and its final state last.
  shown <- with_env(c(TARNFIT_PROGRESS_INTERVAL = "1"),
                    capture.output(invisible(tarnfit(d$x, d$t, verbose = TRUE)), type = "message"))
  expect_identical(shown[c(1L, length(shown))], text[c(1L, length(text))])
  expect_true(all(shown %in% text) && length(shown) < length(text))
})

test_that("on a terminal the verbose progress line is redrawn in place, as the CLI's", {
  skip_on_os("windows")
  d <- dense_fixture()
  data <- tempfile(fileext = ".rds")
  csv <- tempfile(fileext = ".csv")
  on.exit(unlink(c(data, csv)))
  saveRDS(d, data)
  write_csv(d$x, d$t, csv)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  code <- sprintf("library(tarnfit); d <- readRDS('%s'); invisible(tarnfit(d$x, d$t, verbose = TRUE))",
                  data)
  ours <- on_terminal(sprintf("R_LIBS=%s %s --vanilla -e %s > /dev/null", shQuote(libs),
                              shQuote(rscript), shQuote(code)))
  theirs <- on_terminal(sprintf("%s --solver settle --standardize --progress %s > /dev/null",
                                shQuote(cli_path()), shQuote(csv)))
  expect_identical(ours, theirs)
  expect_match(ours, "^epoch = 0   : Q = [^\n]*\b")
})

test_that("the progress is redrawn where R's messages reach a terminal or a console", {
  cases <- list(
    list("a terminal", list(sink = 2L, terminal = TRUE, session = FALSE), TRUE),
    list("an interactive console (RStudio, Rgui)", list(sink = 2L, terminal = FALSE, session = TRUE), TRUE),
    list("Rscript into a log", list(sink = 2L, terminal = FALSE, session = FALSE), FALSE),
    list("sink(type = \"message\") to a file", list(sink = 3L, terminal = TRUE, session = TRUE), FALSE))
  for (case in cases)
    expect_identical(do.call(tarnfit:::progress_redraws, case[[2L]]), case[[3L]], label = case[[1L]])
})
