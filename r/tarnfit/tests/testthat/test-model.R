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
  err <- tryCatch(predict(fit, unname(newx[, -1L])), tarnfit_error = identity)
  expect_match(conditionMessage(err), "newx must have 8 columns, as x had: it has 7", fixed = TRUE)
  err <- tryCatch(predict(fit, newx, type = "odds"), tarnfit_error = identity)
  expect_s3_class(err, "tarnfit_error")
})

test_that("predict matches newx's columns to x's by name where both have names", {
  fit <- tarnfit(d$x, d$t)
  newx <- d$x[1:20, ]
  link <- predict(fit, newx)
  shuffled <- newx[, rev(colnames(newx))]
  renamed <- newx
  colnames(renamed)[2L] <- "nearby"
  twice <- newx
  colnames(twice)[2L] <- "signal"
  unnamed_fit <- tarnfit(unname(d$x), d$t)
  cases <- list(
    list("columns in another order", fit, shuffled, link),
    list("sparse, in another order", fit, Matrix::Matrix(shuffled, sparse = TRUE), link),
    list("no names: by position", fit, unname(newx), unname(link)),
    list("a fit without names: by position", unnamed_fit, shuffled,
         as.vector(shuffled %*% unnamed_fit$coefficients[-1L]) + unnamed_fit$coefficients[1L]),
    list("a column missing", fit, newx[, -4L], "newx has no column 'small' of x"),
    list("a column x lacks", fit, cbind(newx, extra = 1),
         "newx's column 'extra' is no column of x"),
    list("another name", fit, renamed, "newx has no column 'near' of x"),
    list("other names altogether", fit, `colnames<-`(newx, paste0("g", 1:8)),
         "newx has no column 'signal' of x (and 7 more)"),
    list("a name twice", fit, twice, "newx has two columns named 'signal'"),
    list("unnamed, too few", fit, unname(newx[, -1L]),
         "newx must have 8 columns, as x had: it has 7 (and no column names to match x's by)"))
  for (case in cases) {
    got <- tryCatch(predict(case[[2L]], case[[3L]]), tarnfit_error = conditionMessage)
    if (is.character(case[[4L]]))
      expect_match(got, case[[4L]], fixed = TRUE, label = case[[1L]])
    else
      expect_equal(got, case[[4L]], tolerance = 1e-14, label = case[[1L]])
  }
  # Matched by name, the sums run in x's order: the same bits.
  expect_identical(predict(fit, shuffled, type = "response"), predict(fit, newx, type = "response"))
})

test_that("predict treats rows with NA or NaN by na.action, as predict.lm does", {
  y <- factor(ifelse(d$t == 1, "yes", "no"), levels = c("no", "yes"))
  fit <- tarnfit(d$x, y)
  newx <- d$x[1:6, ]
  rownames(newx) <- letters[1:6]
  full <- predict(fit, newx)
  newx[2L, "noise"] <- NA
  newx[5L, "constant"] <- NaN  # a column the fit left out counts all the same
  kept <- c(1L, 3L, 4L, 6L)
  padded <- replace(full, c(2L, 5L), NA)
  omitted <- full[kept]
  cases <- list(
    list("the default, na.pass", list(), padded),
    list("na.omit", list(na.action = na.omit), omitted),
    list("by name", list(na.action = "na.omit"), omitted),
    list("na.exclude", list(na.action = na.exclude), padded),
    list("sparse newx", list(newx = Matrix::Matrix(newx, sparse = TRUE)), padded),
    list("no row names", list(newx = unname(newx), na.action = na.exclude), unname(padded)))
  for (case in cases) {
    args <- utils::modifyList(list(object = fit, newx = newx), case[[2L]])
    got <- do.call(predict, args)
    expect_equal(as.vector(got), as.vector(case[[3L]]), label = case[[1L]])
    expect_identical(names(got), names(case[[3L]]), label = case[[1L]])
    cls <- do.call(predict, c(args, type = "class"))
    expect_identical(as.vector(is.na(cls)), is.na(as.vector(case[[3L]])), label = case[[1L]])
  }
  omit <- predict(fit, newx, type = "response", na.action = na.omit)
  expect_identical(as.vector(attr(omit, "na.action")), c(2L, 5L))
  expect_s3_class(attr(omit, "na.action"), "omit")
  expect_error(predict(fit, newx, na.action = na.fail), "missing values")
  expect_identical(predict(fit, newx[-c(2L, 5L), ], na.action = na.fail), omitted)
  bad <- list(list("a number as na.action", list(na.action = 1), "na.action must be a function"),
              list("no such function", list(na.action = "na.nothing"),
                   "na.action must be a function"),
              list("Inf in newx", list(newx = replace(newx, 3L, Inf)),
                   "newx must hold finite values or NA: it holds Inf (1 value)"),
              list("-Inf in sparse newx",
                   list(newx = Matrix::Matrix(replace(newx, 3:4, -Inf), sparse = TRUE)),
                   "it holds Inf (2 values)"))
  for (case in bad) {
    err <- tryCatch(do.call(predict, utils::modifyList(list(object = fit, newx = newx), case[[2L]])),
                    tarnfit_error = identity)
    expect_s3_class(err, "tarnfit_error")
    expect_match(conditionMessage(err), case[[3L]], fixed = TRUE, label = case[[1L]])
  }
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
  # A TOL of 1e-300 is never met: the pass-limited fit runs to its limit.
  expect_warning(fit <- tarnfit(d$x, d$t, tol = 1e-300, solver = "passes"),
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
