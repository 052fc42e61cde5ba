# The model object: print, coef, predict, the classes of y, and warnings.

d <- dense_fixture()

test_that("coef is a sparse column, the intercept first, named from colnames(x)", {
  fit <- tarnfit(d$x, d$t)
  b <- coef(fit)
  expect_s4_class(b, "dgCMatrix")
  expect_identical(dim(b), c(ncol(d$x) + 1L, 1L))
  expect_identical(rownames(b), c("(Intercept)", colnames(d$x)))
  expect_identical(as.vector(b), fit$coefficients)
  expect_identical(length(b@x), fit$N + 1L)
  unnamed <- tarnfit(unname(d$x), d$t)
  expect_identical(rownames(coef(unnamed))[2:3], c("V1", "V2"))
})

test_that("predict gives the link, the response and the class of raw newx", {
  y <- factor(ifelse(d$t == 1, "yes", "no"), levels = c("no", "yes"))
  fit <- tarnfit(d$x, y)
  newx <- d$x[1:20, ]
  link <- predict(fit, newx)
  expect_equal(link, as.vector(newx %*% fit$coefficients[-1L]) + fit$coefficients[1L])
  expect_equal(predict(fit, newx, type = "response"), 1 / (1 + exp(-link)))
  cls <- predict(fit, newx, type = "class")
  expect_identical(cls, factor(ifelse(link > 0, "yes", "no"), levels = c("no", "yes")))
  expect_equal(predict(fit, Matrix::Matrix(newx, sparse = TRUE)), link)
  err <- tryCatch(predict(fit, newx[, -1L]), tarnfit_error = identity)
  expect_match(conditionMessage(err), "newx must have 8 columns, as x had: it has 7", fixed = TRUE)
  err <- tryCatch(predict(fit, newx, type = "odds"), tarnfit_error = identity)
  expect_s3_class(err, "tarnfit_error")
})

test_that("factor, logical and 0/1 y give the same fit, the second class positive", {
  ref <- tarnfit(d$x, d$t)
  as_factor <- tarnfit(d$x, factor(d$t, levels = c(0, 1), labels = c("neg", "pos")))
  as_logical <- tarnfit(d$x, d$t == 1)
  as_text <- tarnfit(d$x, ifelse(d$t == 1, "pos", "neg"))
  for (fit in list(as_factor, as_logical, as_text))
    expect_identical(fit$coefficients, ref$coefficients)
  expect_identical(levels(as_factor$classes), c("neg", "pos"))
  expect_type(predict(as_logical, d$x, type = "class"), "logical")
  expect_identical(predict(ref, d$x[1:3, ], type = "class"),
                   as.numeric(predict(ref, d$x[1:3, ]) > 0))
  # The other order of the levels flips the model.
  flipped <- tarnfit(d$x, factor(d$t, levels = c(1, 0)))
  expect_equal(flipped$coefficients, -ref$coefficients, tolerance = 1e-6)
})

test_that("an integer matrix is fitted as doubles", {
  xi <- round(d$x)
  storage.mode(xi) <- "integer"
  xd <- xi
  storage.mode(xd) <- "double"
  expect_identical(tarnfit(xi, d$t)$coefficients, tarnfit(xd, d$t)$coefficients)
})

test_that("print says N, lambda and how the fit ended", {
  fit <- tarnfit(d$x, d$t)
  text <- capture.output(print(fit))
  expect_true(any(grepl("90 patterns x 8 features (dense, standardized), solver \"settle\"",
                        text, fixed = TRUE)))
  expect_true(any(grepl(sprintf("^converged after %d steps and %d epochs$", fit$passes,
                                fit$epochs), text)))
  expect_true(any(grepl(sprintf("N = %d features selected, lambda = ", fit$N), text,
                        fixed = TRUE)))
  expect_identical(fit$stopped, "converged")
  expect_true(fit$converged)
})

test_that("a fit stopped at its limit warns and says so", {
  # TOL 0 is never met: the pass-limited fit runs to its limit.
  expect_warning(fit <- tarnfit(d$x, d$t, tol = 0, solver = "passes"),
                 class = "tarnfit_warning")
  expect_identical(fit$stopped, "limit")
  expect_identical(fit$passes, 10000L)
  expect_true(any(grepl("stopped at its limit", capture.output(print(fit)))))
})

test_that("the fit leaves x as it was", {
  # A raw dense x is read in place, and a dgCMatrix's slots directly.
  s <- sparse_fixture()
  for (case in list(list(d$x, d$t), list(s$x, s$t))) {
    x <- case[[1L]]
    kept <- x + 0
    for (standardize in c(FALSE, TRUE))
      suppressWarnings(tarnfit(x, case[[2L]], solver = "passes", standardize = standardize))
    expect_identical(x, kept)
  }
})
