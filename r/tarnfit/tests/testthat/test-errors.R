# Bad input: a tarnfit_error with a clear message, raised before any fit (a
# fit would print its progress line with verbose = TRUE).

d <- dense_fixture(M = 12)
x <- d$x
y <- d$t
with_value <- function(v) {
  x[3L, 2L] <- v
  x
}
sparse_inf <- function() {
  s <- Matrix::Matrix(x, sparse = TRUE)
  s@x[5L] <- Inf
  s
}
three <- factor(rep(c("a", "b", "c"), length.out = nrow(x)))
# A dgCMatrix of x whose slots are then changed by hand, past the class's
# own checks.
malformed <- function(change) {
  s <- Matrix::Matrix(x, sparse = TRUE)
  change(s)
}

bad_input <- list(
  list("NA in x", list(with_value(NA), y), "x must be finite: it holds NA"),
  list("NaN in x", list(with_value(NaN), y), "x must be finite: it holds NaN"),
  list("Inf in x", list(with_value(-Inf), y), "x must be finite: it holds Inf"),
  list("Inf in a dgCMatrix", list(sparse_inf(), y), "x must be finite: it holds Inf"),
  list("NA, then Inf, counted", list(replace(with_value(NA), 40L, Inf), y),
       "x must be finite: it holds NA (2 values are not finite)"),
  list("unsorted row indices in a dgCMatrix",
       list(malformed(function(s) { s@i[1:2] <- s@i[2:1]; s }), y),
       "x is a malformed dgCMatrix: 'i' slot is not increasing within columns"),
  list("a row index out of range", list(malformed(function(s) { s@i[3L] <- 12L; s }), y),
       "x is a malformed dgCMatrix: 'i' slot has elements not in {0,...,Dim[1]-1}"),
  list("column starts that fall", list(malformed(function(s) { s@p[3L] <- 2L; s }), y),
       "x is a malformed dgCMatrix: "),
  list("a factor of three levels", list(x, three), "y must be a factor of two levels: it has 3"),
  list("a factor of one level", list(x, factor(rep("a", nrow(x)))),
       "y must be a factor of two levels: it has 1"),
  list("mismatched rows", list(x, y[-1L]), "y must have one value per row of x: 11 values, 12 rows"),
  list("mismatched rows, sparse x", list(Matrix::Matrix(x, sparse = TRUE), c(y, 1)),
       "13 values, 12 rows"),
  list("a character matrix", list(matrix(letters[1:24], 12L), y),
       "x must be a numeric matrix, not a character matrix"),
  list("a logical matrix", list(x > 0, y), "x must be a numeric matrix, not a logical matrix"),
  list("a data frame", list(as.data.frame(x), y), "not a data frame"),
  list("a vector", list(x[, 1L], y), "x must be a numeric matrix or a Matrix::dgCMatrix"),
  list("an empty matrix", list(matrix(numeric(), 0L, 0L), numeric()),
       "x must have at least one row and one column: it is 0 x 0"),
  list("no columns", list(x[, 0L], y), "it is 12 x 0"),
  list("an empty dgCMatrix", list(Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(), dims = c(0L, 3L)), numeric()),
       "it is 0 x 3"),
  list("NA in y", list(x, replace(y, 2L, NA)), "y must not hold NA"),
  list("a target of 2", list(x, replace(y, 2L, 2)), "y must hold 0/1 targets only: it holds 2"),
  list("a target of 0.5", list(x, replace(y, 2L, 0.5)), "y must hold 0/1 targets only"),
  list("one class", list(x, rep(1, nrow(x))), "y must hold both classes"),
  list("y of two columns", list(x, cbind(y, y)), "not 2 columns"),
  list("a list as y", list(x, as.list(y)), "y must be a two-level factor, logical or 0/1"),
  list("a negative tol", list(x, y, tol = -1), "tol must be a single finite number > 0"),
  list("a tol of 0", list(x, y, tol = 0), "tol must be a single finite number > 0"),
  list("an NA tol", list(x, y, tol = NA_real_), "tol must be"),
  list("an unknown solver", list(x, y, solver = "newton"), "solver must be \"settle\" or \"passes\""),
  list("standardize NA", list(x, y, standardize = NA), "standardize must be TRUE or FALSE"),
  list("verbose of two values", list(x, y, verbose = c(TRUE, FALSE)), "verbose must be TRUE or FALSE")
)

test_that("bad input is a tarnfit_error before any fit", {
  for (case in bad_input) {
    args <- c(case[[2L]], if (is.null(case[[2L]]$verbose)) list(verbose = TRUE))
    err <- NULL
    shown <- capture.output(
      err <- tryCatch(do.call(tarnfit, args), tarnfit_error = identity),
      type = "message")
    expect_s3_class(err, "tarnfit_error")
    expect_match(conditionMessage(err), case[[3L]], fixed = TRUE, label = case[[1L]])
    expect_identical(shown, character(), label = case[[1L]])
  }
})

test_that("the error names the call of tarnfit", {
  err <- tryCatch(tarnfit(x, y[-1L]), tarnfit_error = identity)
  expect_identical(conditionCall(err)[[1L]], as.name("tarnfit"))
})

test_that("a column whose deviation overflows is refused by name", {
  big <- cbind(x, huge = c(1e300, -1e300, rep(0, nrow(x) - 2L)))
  err <- tryCatch(tarnfit(big, y), tarnfit_error = identity)
  expect_s3_class(err, "tarnfit_error")
  expect_match(conditionMessage(err), "column 'huge' of x cannot be standardized", fixed = TRUE)
  err <- tryCatch(tarnfit(Matrix::Matrix(big, sparse = TRUE), y), tarnfit_error = identity)
  expect_match(conditionMessage(err), "column 'huge' of x cannot be standardized", fixed = TRUE)
  # A column without a name is named by its number.
  for (names in list(NULL, c(colnames(x), ""), c(colnames(x), NA))) {
    for (form in list(identity, function(m) Matrix::Matrix(m, sparse = TRUE))) {
      err <- tryCatch(tarnfit(form(`colnames<-`(big, names)), y), tarnfit_error = identity)
      expect_match(conditionMessage(err), "^column 9 of x cannot be standardized",
                   label = paste(names[9L]))
    }
  }
})

test_that("a malformed dgCMatrix given to predict is refused", {
  fit <- suppressWarnings(tarnfit(x, y))  # the 12 patterns' fit cycles
  bad <- malformed(function(s) { s@i[1:2] <- s@i[2:1]; s })
  err <- tryCatch(predict(fit, bad), tarnfit_error = identity)
  expect_match(conditionMessage(err), "newx is a malformed dgCMatrix: ", fixed = TRUE)
})
