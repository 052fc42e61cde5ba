\name{predict.tarnfit}
\alias{predict.tarnfit}
\alias{coef.tarnfit}
\alias{print.tarnfit}
\title{Predictions, coefficients and a summary of a tarnfit model}
\description{
\code{predict} gives the log-odds, the probability or the class of new rows;
\code{coef} the weights as a sparse column; \code{print} the size of the fit,
how it ended, \eqn{N} and \eqn{\lambda}{lambda}.
}
\usage{
\method{predict}{tarnfit}(object, newx, type = c("link", "response", "class"),
        na.action = na.pass, ...)
\method{coef}{tarnfit}(object, ...)
\method{print}{tarnfit}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
\item{object, x}{a model made by \code{\link{tarnfit}}.}
\item{newx}{the raw features of the rows to predict, with the columns of
  the fit's \code{x}: a numeric matrix or a \pkg{Matrix} matrix.  Where both
  \code{x} and \code{newx} have column names, the columns are matched by
  name, in any order; a column of \code{x} that \code{newx} lacks, or a
  column of \code{newx} that \code{x} lacks, is an error.  Where either has
  no column names, the columns are taken by position, and \code{newx} must
  have as many as \code{x}.  Values are finite or missing (\code{NA},
  \code{NaN}); \code{Inf} is an error.}
\item{type}{\code{"link"}: the log-odds \code{newx \%*\% w + b} of the second
  class; \code{"response"}: its probability; \code{"class"}: the class whose
  probability is above 1/2, of the type of \code{y} (a factor with its
  levels, logical, or 0/1).}
\item{na.action}{what to do with the rows of \code{newx} that hold an
  \code{NA} or \code{NaN} (in any of its columns, also those whose weight is
  0), as for \code{\link[stats]{predict.lm}}: a function or its name.
  \code{na.pass}, the default, predicts \code{NA} for them; \code{na.omit}
  leaves them out (the result's \code{"na.action"} attribute says which);
  \code{na.exclude} leaves them out and pads the result with \code{NA} in
  their places (\code{\link[stats]{napredict}}); \code{na.fail} raises an
  error where there is any.}
\item{digits}{significant digits of the printed numbers.}
\item{...}{not used.}
}
\value{
\code{predict}: a vector of one value per row of \code{newx} (per row kept,
with \code{na.omit}), named by its row names.  \code{coef}: a \code{ncol(x) + 1} by 1 \code{dgCMatrix}, the intercept
first, rows named \code{"(Intercept)"} and by \code{colnames(x)} (\code{V1},
\code{V2}, \dots without them).  \code{print}: \code{x}, invisibly.
}
\examples{
set.seed(2)
x <- matrix(rnorm(60 * 5), 60, 5)
fit <- tarnfit(x, x[, 1] + rnorm(60) > 0)
predict(fit, x[1:3, ], type = "class")

# Columns by name, in any order; rows with NA by na.action.
colnames(x) <- paste0("g", 1:5)
fit <- tarnfit(x, x[, "g1"] + rnorm(60) > 0)
newx <- x[1:4, c("g5", "g4", "g3", "g2", "g1")]
newx[2, "g3"] <- NA
predict(fit, newx, type = "response")                      # NA for row 2
predict(fit, newx, type = "response", na.action = na.omit)  # row 2 left out
coef(fit)
}
