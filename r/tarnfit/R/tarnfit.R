# tarnfit(): the checks, the call of the compiled fit and the model object.

# An error of class tarnfit_error, raised in the caller's name.
tarnfit_stop <- function(message, call = sys.call(-1L)) {
  stop(structure(class = c("tarnfit_error", "error", "condition"),
                 list(message = message, call = call)))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

is_flag <- function(v) is.logical(v) && length(v) == 1L && !is.na(v)

# x as the compiled fit takes it: a double matrix or a dgCMatrix.  Other
# sparse Matrix classes are converted to a dgCMatrix, a dense Matrix and an
# integer matrix to a double matrix (a copy).  Whether every value is finite
# is checked by the compiled code, in the pass that reads the columns anyway.
check_x <- function(x, call) {
  if (inherits(x, "sparseMatrix")) {
    if (!inherits(x, "dgCMatrix")) {
      x <- tryCatch(methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"),
                                "dMatrix"), error = function(e) x)
      if (!inherits(x, "dgCMatrix"))
        tarnfit_stop(sprintf("x must be a numeric matrix or a Matrix::dgCMatrix, not a %s",
                             class(x)[1L]), call)
    }
    check_slots(x, "x", call)
  } else {
    if (inherits(x, "Matrix")) x <- as.matrix(x)
    if (!is.matrix(x))
      tarnfit_stop(sprintf(paste0("x must be a numeric matrix or a Matrix::dgCMatrix, not ",
                                  "%s (as.matrix() makes a matrix of a data frame)"),
                           if (is.data.frame(x)) "a data frame" else
                             paste("an object of class", class(x)[1L])), call)
    if (!is.numeric(x))
      tarnfit_stop(sprintf("x must be a numeric matrix, not a %s matrix", typeof(x)), call)
    if (!is.double(x)) storage.mode(x) <- "double"
  }
  if (nrow(x) == 0L || ncol(x) == 0L)
    tarnfit_stop(sprintf("x must have at least one row and one column: it is %d x %d",
                         nrow(x), ncol(x)), call)
  if (ncol(x) >= .Machine$integer.max)
    tarnfit_stop("x must have fewer than 2^31 - 2 columns", call)
  x
}

# A dgCMatrix whose slots were set by hand can break the class's rules (row
# indices ascending and in range within each column, column starts from 0 that
# never fall and end at the stored count, one value per row index): refused
# as such, before any code reads its slots.
check_slots <- function(x, what, call) {
  problem <- tryCatch(methods::validObject(x, test = TRUE),
                      error = function(e) conditionMessage(e))
  if (!isTRUE(problem))
    tarnfit_stop(sprintf("%s is a malformed dgCMatrix: %s", what, problem[1L]), call)
}

# How a message names column k of x: by its name, or by its number where it
# has none (no column names, or an empty or NA one).
column_label <- function(names, k) {
  name <- if (is.null(names)) NA_character_ else names[k]
  if (is.na(name) || !nzchar(name)) sprintf("column %d", k) else sprintf("column '%s'", name)
}

# Whether the progress line is redrawn in place: where R's messages go to the
# console's standard error (no sink(type = "message") diverts them) and that
# is a terminal or R runs interactively (a console such as RStudio's).
# Elsewhere (Rscript or R CMD BATCH into a log, a sink to a file or a text
# connection) the progress is plain lines.
progress_redraws <- function(sink = sink.number(type = "message"),
                             terminal = isatty(stderr()), session = interactive()) {
  sink == 2L && (terminal || session)
}

# y as 0/1 targets, with the two classes they stand for: a factor's two
# levels (the second is the class whose probability the model gives), FALSE
# and TRUE, or 0 and 1.  Character y is made a factor.
check_y <- function(y, M, call) {
  if (is.matrix(y) || is.data.frame(y)) {
    if (NCOL(y) != 1L)
      tarnfit_stop(sprintf("y must be a vector of one target per row of x, not %d columns",
                           NCOL(y)), call)
    y <- if (is.data.frame(y)) y[[1L]] else y[, 1L]
  }
  if (is.character(y)) y <- factor(y)
  if (is.factor(y)) {
    lv <- levels(y)
    if (length(lv) != 2L)
      tarnfit_stop(sprintf("y must be a factor of two levels: it has %d (%s)", length(lv),
                           paste(utils::head(lv, 5L), collapse = ", ")), call)
    classes <- factor(lv, levels = lv)
    t <- as.integer(y) - 1L
  } else if (is.logical(y)) {
    classes <- c(FALSE, TRUE)
    t <- as.integer(y)
  } else if (is.numeric(y)) {
    classes <- c(0, 1)
    t <- y
  } else {
    tarnfit_stop(sprintf("y must be a two-level factor, logical or 0/1, not %s",
                         paste("an object of class", class(y)[1L])), call)
  }
  if (length(t) != M)
    tarnfit_stop(sprintf("y must have one value per row of x: %d values, %d rows",
                         length(t), M), call)
  if (anyNA(t)) tarnfit_stop("y must not hold NA (or NaN)", call)
  if (!all(t == 0 | t == 1)) {
    odd <- t[!(t == 0 | t == 1)][1L]
    tarnfit_stop(sprintf("y must hold 0/1 targets only: it holds %s", format(odd)), call)
  }
  if (all(t == 0) || all(t == 1))
    tarnfit_stop(sprintf("y must hold both classes: every value is %s",
                         format(classes[t[1L] + 1L])), call)
  list(t = as.double(t), classes = classes)
}

tarnfit <- function(x, y, tol = 1e-6, solver = c("settle", "passes"), standardize = TRUE,
                    verbose = FALSE) {
  call <- match.call()
  here <- sys.call()
  if (missing(x) || missing(y)) tarnfit_stop("tarnfit needs x and y", here)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    tarnfit_stop("tol must be a single finite number > 0", here)
  if (identical(solver, c("settle", "passes"))) solver <- "settle"
  if (!is.character(solver) || length(solver) != 1L || !(solver %in% c("settle", "passes")))
    tarnfit_stop("solver must be \"settle\" or \"passes\"", here)
  if (!is_flag(standardize)) tarnfit_stop("standardize must be TRUE or FALSE", here)
  if (!is_flag(verbose)) tarnfit_stop("verbose must be TRUE or FALSE", here)
  x <- check_x(x, here)
  target <- check_y(y, nrow(x), here)
  sparse <- inherits(x, "dgCMatrix")
  settle <- solver == "settle"

  .set_progress_style(!progress_redraws())
  out <- if (sparse) {
    .fit_sparse(x@i, x@p, x@x, nrow(x), target$t, as.double(tol), settle, standardize, verbose)
  } else {
    .fit_dense(x, target$t, as.double(tol), settle, standardize, verbose)
  }
  feature <- function() column_label(colnames(x), out$column)
  switch(out$status,
         ok = NULL,
         not_finite = tarnfit_stop(paste0("the fit's weights or statistics are not finite ",
                                          "(NaN or Inf), so no result is returned: ",
                                          "standardize the columns of x"), here),
         out_of_memory = tarnfit_stop("out of memory for the working storage of the fit", here),
         too_many_values = tarnfit_stop(paste0("x and its bias column hold more than 2^31 - 1 ",
                                               "stored values"), here),
         scale_overflow = tarnfit_stop(sprintf(paste0("%s of x cannot be standardized: its ",
                                                      "standard deviation overflows a double"),
                                               feature()), here),
         not_finite_x = tarnfit_stop(sprintf("x must be finite: it holds %s (%.0f value%s not finite)",
                                             out$kind, out$count,
                                             if (out$count == 1) " is" else "s are"), here),
         malformed_sparse = tarnfit_stop(paste0("x is a malformed dgCMatrix: its row indices or ",
                                                "column starts are out of order or out of range"),
                                         here),
         tarnfit_stop(paste("the fit failed:", out$status), here))

  fit <- list(
    call = call,
    coefficients = out$coefficients,
    alpha = out$alpha,
    kept = out$kept,
    mean = out$mean,
    scale = out$scale,
    violation = out$violation,
    lambda = out$lambda, Q = out$Q, E_D = out$E_D, E_w = out$E_w, N = out$N,
    passes = out$passes, epochs = out$epochs, converged = out$converged,
    stopped = out$stopped,
    classes = target$classes,
    feature_names = colnames(x),
    nobs = nrow(x), nvars = ncol(x),
    solver = solver, tol = tol, standardize = standardize, sparse = sparse)
  class(fit) <- "tarnfit"
  if (!fit$converged) {
    text <- if (fit$stopped == "cycle") {
      sprintf(paste0("the fit's epochs went round a cycle after %d steps: its weights are ",
                     "the lowest-Q state of the cycle"), fit$passes)
    } else {
      sprintf(paste0("the fit stopped at its limit after %d %s, short of convergence: its ",
                     "weights are those it had reached"), fit$passes,
              if (settle) "steps" else "passes")
    }
    warning(structure(class = c("tarnfit_warning", "warning", "condition"),
                      list(message = text, call = here)))
  }
  fit
}

print.tarnfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d patterns x %d features (%s%s), solver \"%s\", tol %s\n", x$nobs, x$nvars,
              if (x$sparse) "sparse" else "dense",
              if (x$standardize) ", standardized" else "", x$solver,
              format(x$tol, digits = digits)))
  how <- switch(x$stopped,
                converged = c("converged", ""),
                cycle = c("stopped on a cycle of its epochs", ""),
                limit = c("stopped at its limit", ", short of convergence"),
                c(x$stopped, ""))
  cat(sprintf("%s after %d %s and %d epochs%s\n", how[1L], x$passes,
              if (x$solver == "settle") "steps" else "passes", x$epochs, how[2L]))
  cat(sprintf("N = %d features selected, lambda = %s\n\n", x$N,
              format(x$lambda, digits = digits)))
  invisible(x)
}

coef.tarnfit <- function(object, ...) {
  beta <- object$coefficients
  keep <- which(beta != 0)
  Matrix::sparseMatrix(i = keep, j = rep(1L, length(keep)), x = beta[keep],
                       dims = c(length(beta), 1L),
                       dimnames = list(c("(Intercept)", object$feature_names %||%
                                           paste0("V", seq_along(beta[-1L]))), "s0"))
}

predict.tarnfit <- function(object, newx, type = c("link", "response", "class"),
                            na.action = na.pass, ...) {
  here <- sys.call()
  if (missing(newx)) tarnfit_stop("predict needs newx", here)
  if (!is.character(type) || length(type) < 1L ||
      !(type[1L] %in% c("link", "response", "class")))
    tarnfit_stop("type must be \"link\", \"response\" or \"class\"", here)
  type <- type[1L]
  na.action <- na_action_function(na.action, here)
  newx <- newx_columns(object, as_newx(newx, here), here)
  beta <- object$coefficients
  missing_row <- rows_with_na(newx)
  link <- as.vector(newx %*% beta[-1L]) + beta[1L]
  link[missing_row] <- NA_real_
  names(link) <- rownames(newx)

  # na.action on the row numbers, NA where a row holds NA or NaN: the rows it
  # keeps are predicted, and napredict() pads what na.exclude left out.
  probe <- seq_len(nrow(newx))
  probe[missing_row] <- NA_integer_
  names(probe) <- rownames(newx)
  kept <- na.action(probe)
  rows <- as.vector(kept)
  if (!is.numeric(rows) || any(rows[!is.na(rows)] < 1 | rows[!is.na(rows)] > nrow(newx)))
    tarnfit_stop("na.action must return the rows it keeps, as na.omit does", here)
  if (!identical(rows, unname(probe))) {
    link <- stats::setNames(link[rows], names(probe)[rows])
    link <- stats::napredict(attr(kept, "na.action"), link)
  }
  out <- switch(type,
                link = link,
                response = 1 / (1 + exp(-link)),
                class = stats::setNames(object$classes[(link > 0) + 1L], names(link)))
  # As na.omit marks its own result: which rows it left out.
  if (inherits(attr(kept, "na.action"), "omit")) attr(out, "na.action") <- attr(kept, "na.action")
  out
}

# na.action as a function: a function, or the name of one.
na_action_function <- function(na.action, call) {
  f <- if (is.character(na.action) && length(na.action) == 1L) {
    tryCatch(match.fun(na.action), error = function(e) NULL)
  } else if (is.function(na.action)) {
    na.action
  }
  if (is.null(f))
    tarnfit_stop(paste0("na.action must be a function or the name of one, such as na.pass, ",
                        "na.omit, na.exclude or na.fail"), call)
  f
}

# newx as a numeric matrix or a valid dgCMatrix (other Matrix classes
# converted), whose values are finite or NA.
as_newx <- function(newx, call) {
  if (inherits(newx, "sparseMatrix") && !inherits(newx, "dgCMatrix"))
    newx <- tryCatch(methods::as(methods::as(methods::as(newx, "CsparseMatrix"), "generalMatrix"),
                                 "dMatrix"), error = function(e) newx)
  else if (inherits(newx, "Matrix") && !inherits(newx, "sparseMatrix"))
    newx <- as.matrix(newx)
  sparse <- inherits(newx, "dgCMatrix")
  if (!sparse && !(is.matrix(newx) && is.numeric(newx)))
    tarnfit_stop("newx must be a numeric matrix or a Matrix::dgCMatrix", call)
  if (sparse) check_slots(newx, "newx", call)
  values <- if (sparse) newx@x else newx
  infinite <- sum(is.infinite(values))
  if (infinite > 0)
    tarnfit_stop(sprintf(paste0("newx must hold finite values or NA: it holds Inf (%.0f value%s); ",
                                "NA and NaN mark values that are missing (see na.action)"),
                         infinite, if (infinite == 1) "" else "s"), call)
  newx
}

# newx with the columns of the fit's x, in x's order: matched by name where
# both have column names, else by position.  A column of x that newx lacks
# and a column of newx that x lacks are errors.
newx_columns <- function(object, newx, call) {
  want <- object$feature_names
  have <- colnames(newx)
  if (is.null(want) || is.null(have) || identical(have, want)) {
    if (ncol(newx) != object$nvars)
      tarnfit_stop(sprintf("newx must have %d columns, as x had: it has %d%s", object$nvars,
                           ncol(newx),
                           if (is.null(want)) "" else " (and no column names to match x's by)"),
                   call)
    return(newx)
  }
  named <- function(n) paste0("'", n, "'")
  more <- function(n) if (n > 1L) sprintf(" (and %d more)", n - 1L) else ""
  twice <- want[duplicated(want)]
  if (length(twice))
    tarnfit_stop(sprintf(paste0("newx's columns are not x's in x's order, and x has two ",
                                "columns named %s: they cannot be matched by name"),
                         named(twice[1L])), call)
  twice <- have[duplicated(have)]
  if (length(twice))
    tarnfit_stop(sprintf("newx has two columns named %s", named(twice[1L])), call)
  lacking <- want[!(want %in% have)]
  if (length(lacking))
    tarnfit_stop(sprintf("newx has no column %s of x%s", named(lacking[1L]),
                         more(length(lacking))), call)
  unknown <- have[!(have %in% want)]
  if (length(unknown))
    tarnfit_stop(sprintf(paste0("newx's column %s is no column of x%s: the fit knows nothing ",
                                "of it (remove it, or name it as in x)"), named(unknown[1L]),
                         more(length(unknown))), call)
  newx[, match(want, have), drop = FALSE]
}

# Which rows of newx hold an NA or NaN.
rows_with_na <- function(newx) {
  if (inherits(newx, "dgCMatrix")) {
    stored <- is.na(newx@x)
    if (!any(stored)) return(logical(nrow(newx)))
    seq_len(nrow(newx)) %in% (newx@i[stored] + 1L)
  } else {
    !stats::complete.cases(newx)
  }
}
