\name{tarnfit}
\alias{tarnfit}
\alias{tarnfit_error}
\title{Sparse logistic regression whose L1 level sets itself}
\description{
Fits a logistic regression of \code{y} on the columns of \code{x} with an L1
penalty \eqn{\lambda \sum_k |w_k|}{lambda * sum(abs(w))} on every weight but
the intercept, where the level \eqn{\lambda = N / E_w}{lambda = N / E_w}
re-estimates itself from the weights: the number \eqn{N} of non-zero weights
over their summed magnitude \eqn{E_w}.  No cross-validation is needed; most
weights of the result are exactly zero.
}
\usage{
tarnfit(x, y, tol = 1e-6, solver = c("settle", "passes"), standardize = TRUE,
        verbose = FALSE)
}
\arguments{
\item{x}{the features, one row per observation: a numeric matrix (double or
  integer), or a sparse \code{Matrix::dgCMatrix}, whose slots \code{i},
  \code{p} and \code{x} are read directly and never made dense (other sparse
  \pkg{Matrix} classes are converted to one first).  No column of ones: the
  intercept is added by the function.  Every value must be finite.}
\item{y}{the classes: a factor of two levels (the second is the class whose
  probability the model gives), a character vector (made a factor), a
  logical vector, or 0/1 numbers; one per row of \code{x}, no \code{NA},
  both classes present.}
\item{tol}{the tolerance of the fit, a finite number \eqn{> 0}{> 0}: the
  largest violation of the optimality conditions the fit accepts.}
\item{solver}{\code{"settle"} (the default) settles the weights in play by
  Newton steps between epochs and runs until the method itself stops (or its
  epochs go round a cycle); \code{"passes"} solves for one weight a pass and
  stops after 10000 passes, the fit of \command{tarnfit-cli} without
  \option{--solver}.  Where the method's end has thousands of weights (large
  text data), use \code{"passes"}.}
\item{standardize}{\code{TRUE}: the fit runs on standardized columns, as
  \command{tarnfit-cli --standardize} makes them: each column less its mean
  and divided by its population standard deviation.  A sparse column stays
  sparse: it is centred implicitly, the fit working from its stored values
  and its mean, and a \code{dgCMatrix} gives the model of the same matrix made
  dense (to within what \code{tol} leaves).  Columns whose values are all
  equal are left out (weight 0).  The coefficients are mapped back to the raw
  columns.  \code{FALSE}: the columns as they are, with the intercept's
  column added.}
\item{verbose}{\code{TRUE} shows the fit's progress on R's message stream
  (where \code{message()} text goes).  Where that is a terminal, or R runs
  interactively in a console, one line is rewritten in place once per epoch.
  Elsewhere (\command{Rscript} or \command{R CMD BATCH} into a log, a
  \code{sink(type = "message")} to a file) the progress is plain lines, at
  most one a second (the environment variable
  \env{TARNFIT_PROGRESS_INTERVAL} sets the seconds; 0 prints every epoch's
  line), and the last line is always the fit's final state.}
}
\details{
The fit is the engine's model-level fit, that of the project's command-line
program \command{tarnfit-cli --standardize} and of its 'Octave' and
'Python' modules: on the same data it gives the same weights, bit for bit.
A \code{dgCMatrix} gives the model of the same matrix made dense: the same
selected features, signs and \eqn{N}, the weights and \eqn{\lambda} to
within what \code{tol} leaves.

Bad arguments raise an error of class \code{tarnfit_error} before any fit:
\code{NA}, \code{NaN} or \code{Inf} in \code{x} or \code{y}, a factor of
other than two levels, a \code{y} of another length than \code{nrow(x)}, a
matrix that is not numeric, an empty matrix, a \code{dgCMatrix} whose slots
break the class's rules (\code{validObject}, such as row indices that are
not ascending within a column), a bad \code{tol},
\code{solver}, \code{standardize} or \code{verbose}.  So do a column whose
standard deviation overflows (named by its column name, or by its number
where it has none), a fit that runs out of memory, and a result that is not
finite.  A fit that ends short of convergence (at its limit, or
on a cycle of its epochs) returns its weights with a warning of class
\code{tarnfit_warning}.  Ctrl-C (an interrupt) stops a fit within some tens
of milliseconds.
}
\value{
An object of class \code{"tarnfit"}, a list with
\item{coefficients}{the \code{ncol(x) + 1} weights on the raw columns, the
  intercept first (\code{coef} gives them as a sparse column).}
\item{kept}{the columns of \code{x} that took part in the fit (the others are
  constant, or without \code{standardize} a sparse column of zeros).}
\item{alpha}{the weights of the fit itself, on the standardized columns:
  its intercept, then one per column of \code{kept}.}
\item{mean, scale}{what each column of \code{kept} was centred on and
  divided by (without \code{standardize}, 0 and 1).}
\item{lambda, Q, E_D, E_w, N}{the fit's final L1 level \eqn{N / E_w} (with no
  feature selected, \eqn{N = 0}, the level the fit kept from before its last
  feature left), its
  objective \eqn{Q = E_D + N \ln E_w}{Q = E_D + N ln(E_w)}, the summed
  logistic loss \eqn{E_D}, the summed magnitude \eqn{E_w} of the non-intercept
  weights and their non-zero count, all of the weights returned (also after a
  limit), on the standardized columns.}
\item{passes, epochs}{the fit's passes (\code{"settle"}: its steps) and
  epochs (features brought in).}
\item{converged, stopped, violation}{whether every condition of the method
  holds at the weights returned (checked afresh from them), how the fit
  ended: \code{"converged"}, \code{"limit"} or \code{"cycle"}, and the
  largest violation of the conditions there.}
\item{classes}{the two classes of \code{y}, the positive one second.}
\item{feature_names, nobs, nvars, solver, tol, standardize, sparse, call}{the
  rest of the call.}
}
\seealso{\code{\link{predict.tarnfit}}, \code{\link{coef.tarnfit}}}
\examples{
set.seed(1)
x <- matrix(rnorm(100 * 20), 100, 20,
            dimnames = list(NULL, paste0("gene", 1:20)))
y <- factor(ifelse(x[, 3] - x[, 7] + rnorm(100) > 0, "case", "control"),
            levels = c("control", "case"))
fit <- tarnfit(x, y)
fit
coef(fit)
head(predict(fit, x, type = "response"))

# Sparse x is never made dense.
xs <- Matrix::rsparsematrix(500, 50, density = 0.1)
ys <- as.vector(xs \%*\% rep(c(1, -1, 0), c(5, 5, 40))) + rnorm(500, sd = 0.5) > 0
tarnfit(xs, ys)
}
