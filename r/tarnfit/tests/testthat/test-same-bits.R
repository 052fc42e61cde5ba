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

test_that("both forms of the dense standardization give tarnfit-cli's bits", {
  # Where the CPU has AVX2 the default form is the AVX2 one; the portable one
  # runs on every other CPU.  Odd counts of rows and columns leave remainders.
  on.exit(tarnfit:::.standardize_form("auto"))
  d <- dense_fixture(M = 37)
  x <- cbind(d$x, extra = d$x[, 1L] * 7 - 3)
  cli <- run_cli(x, d$t, "settle", TRUE)
  for (form in c("portable", "auto")) {
    tarnfit:::.standardize_form(form)
    fit <- tarnfit(x, d$t)
    expect_cli_bits(fit, cli, TRUE)
  }
  expect_identical(tarnfit:::.standardize_form("portable"), "portable")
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
  expect_identical(z$scale[3L], 0)
  expect_identical(z$coefficients[4L], 0)
})

test_that("the verbose progress line is the CLI's", {
  d <- dense_fixture()
  text <- paste(capture.output(fit <- tarnfit(d$x, d$t, verbose = TRUE), type = "message"),
                collapse = "\n")
  cli <- run_cli(d$x, d$t, "settle", TRUE, progress = TRUE)
  expect_identical(text, cli$stderr)
  expect_match(text, "epoch = 0   : Q = ", fixed = TRUE)
  expect_silent(tarnfit(d$x, d$t))
})
