# Sparse x: the fit of the dgCMatrix's slots has the bits of the fit of the
# same matrix made dense, and other sparse classes are read as a dgCMatrix.

test_that("a dgCMatrix gives the dense matrix's bits with either solver", {
  d <- sparse_fixture()
  dense <- as.matrix(d$x)
  for (solver in c("passes", "settle")) {
    sparse_fit <- suppressWarnings(tarnfit(d$x, d$t, solver = solver, standardize = FALSE))
    dense_fit <- suppressWarnings(tarnfit(dense, d$t, solver = solver, standardize = FALSE))
    expect_true(sparse_fit$sparse)
    expect_false(dense_fit$sparse)
    expect_identical(bits(sparse_fit$coefficients), bits(dense_fit$coefficients))
    expect_identical(fit_fields(sparse_fit), fit_fields(dense_fit))
  }
})

test_that("standardized sparse columns are scaled and not centred", {
  d <- sparse_fixture()
  fit <- suppressWarnings(tarnfit(d$x, d$t, solver = "passes"))
  expect_identical(fit$mean, rep(0, ncol(d$x)))
  # The empty column is left out; the others have their deviation about
  # the mean, the zeros included.
  expect_identical(fit$scale[3L], 0)
  kept <- fit$scale != 0
  dense <- as.matrix(d$x)
  deviation <- sqrt(colMeans(sweep(dense, 2L, colMeans(dense))^2))
  expect_equal(fit$scale[kept], deviation[kept], tolerance = 1e-12)
  # The fit is that of the scaled columns, centred nowhere.
  scaled <- sweep(dense[, kept, drop = FALSE], 2L, fit$scale[kept], "/")
  again <- suppressWarnings(tarnfit(Matrix::Matrix(scaled, sparse = TRUE), d$t,
                                    solver = "passes", standardize = FALSE))
  expect_identical(bits(again$coefficients), bits(fit$alpha[c(TRUE, kept)]))
})

test_that("other sparse classes give the dgCMatrix's bits", {
  d <- sparse_fixture()
  ref <- suppressWarnings(tarnfit(d$x, d$t, solver = "passes", standardize = FALSE))
  for (x in list(methods::as(d$x, "TsparseMatrix"), methods::as(d$x, "RsparseMatrix"))) {
    fit <- suppressWarnings(tarnfit(x, d$t, solver = "passes", standardize = FALSE))
    expect_identical(bits(fit$coefficients), bits(ref$coefficients))
  }
})
