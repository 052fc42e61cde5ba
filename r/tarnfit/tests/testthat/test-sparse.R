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

test_that("standardized sparse columns are centred implicitly: the dense matrix's model", {
  # Data on which the method converges (on this low-signal fixture most seeds
  # send its epochs round a cycle, which has no one end).
  d <- sparse_fixture(seed = 1)
  fit <- tarnfit(d$x, d$t, tol = 1e-10)
  dense <- as.matrix(d$x)
  ref <- tarnfit(dense, d$t, tol = 1e-10)
  # The empty column is left out; the others have their mean and their
  # deviation about it, the zeros included.
  expect_false(3L %in% fit$kept)
  expect_identical(fit$kept, ref$kept)
  deviation <- sqrt(colMeans(sweep(dense, 2L, colMeans(dense))^2))
  expect_equal(fit$mean, colMeans(dense)[fit$kept], tolerance = 1e-12)
  expect_equal(fit$scale, deviation[fit$kept], tolerance = 1e-12)
  # One fixed point of the method: the same support, signs and N, the
  # weights and lambda to the tolerance.
  expect_true(fit$converged && ref$converged)
  expect_identical(sign(fit$coefficients), sign(ref$coefficients))
  expect_identical(fit$N, ref$N)
  expect_equal(fit$coefficients, ref$coefficients, tolerance = 1e-8)
  expect_equal(fit$lambda, ref$lambda, tolerance = 1e-8)
})

test_that("other sparse classes give the dgCMatrix's bits", {
  d <- sparse_fixture()
  ref <- suppressWarnings(tarnfit(d$x, d$t, solver = "passes", standardize = FALSE))
  for (x in list(methods::as(d$x, "TsparseMatrix"), methods::as(d$x, "RsparseMatrix"))) {
    fit <- suppressWarnings(tarnfit(x, d$t, solver = "passes", standardize = FALSE))
    expect_identical(bits(fit$coefficients), bits(ref$coefficients))
  }
})
