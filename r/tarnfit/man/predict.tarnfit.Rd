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
\method{predict}{tarnfit}(object, newx, type = c("link", "response", "class"), ...)
\method{coef}{tarnfit}(object, ...)
\method{print}{tarnfit}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
\item{object, x}{a model made by \code{\link{tarnfit}}.}
\item{newx}{the raw features of the rows to predict, as \code{x} was given to
  the fit (the same columns): a numeric matrix or a \pkg{Matrix} matrix.}
\item{type}{\code{"link"}: the log-odds \code{newx \%*\% w + b} of the second
  class; \code{"response"}: its probability; \code{"class"}: the class whose
  probability is above 1/2, of the type of \code{y} (a factor with its
  levels, logical, or 0/1).}
\item{digits}{significant digits of the printed numbers.}
\item{...}{not used.}
}
\value{
\code{predict}: a vector of one value per row of \code{newx}, named by its row
names.  \code{coef}: a \code{ncol(x) + 1} by 1 \code{dgCMatrix}, the intercept
first, rows named \code{"(Intercept)"} and by \code{colnames(x)} (\code{V1},
\code{V2}, \dots without them).  \code{print}: \code{x}, invisibly.
}
\examples{
set.seed(2)
x <- matrix(rnorm(60 * 5), 60, 5)
fit <- tarnfit(x, x[, 1] + rnorm(60) > 0)
predict(fit, x[1:3, ], type = "class")
coef(fit)
}
