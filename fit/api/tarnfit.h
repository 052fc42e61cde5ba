// tarnfit's C++ interface: sparse logistic regression whose L1 level lambda
// sets itself from the weights (lambda = N / E_w), from plain arrays.
//
//   #include <tarnfit/tarnfit.h>
//
//   tarnfit::Model m = tarnfit::fit_model(tarnfit::dense_matrix(X, M, F), T);
//   // m.weights[k], m.bias: log-odds = bias + sum_k weights[k] x_k
//
// Two calls:
//   fit_model  the model-level fit: raw features in (no bias column), each
//              standardized (less its mean, divided by its population
//              standard deviation; constant ones left out), a bias put in
//              front, and the weights returned on the raw scale.  Dense and
//              sparse X give the same model; sparse X stays sparse.
//   fit        the method's own fit on the columns as given, the bias's
//              column (its weight free of the penalty) first.
// Both take X dense (by columns) or as compressed sparse columns, and fit by
// either solver.  Arrays are borrowed for the call and never written.  The
// same call gives the same bits at any thread count.  Nothing here prints.
//
// Bad input, a fit that ends on weights that are not finite, too little
// memory and a fit stopped by Options::should_stop throw tarnfit::Error; a
// fit that ends short of converging (a cycle, a limit) is a result, with
// `end` saying so.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnfit {

// X: `rows` patterns by `cols` columns, either dense (`values` holds
// rows * cols doubles, column after column) or compressed sparse columns
// (column k's stored values are values[col_start[k] .. col_start[k+1]), in
// the rows row_index[...] of the same range, ascending), as MATLAB's, R's
// Matrix and scipy's csc_matrix keep them.  Make one with dense_matrix or
// sparse_matrix.
struct Matrix {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    const double* values = nullptr;
    const void* col_start = nullptr;  // null for dense X
    const void* row_index = nullptr;
    int index_bits = 64;              // 32 or 64: the width of col_start's and row_index's integers

    bool is_sparse() const { return col_start != nullptr; }
};

Matrix dense_matrix(const double* values, std::int64_t rows, std::int64_t cols);
Matrix sparse_matrix(std::int64_t rows, std::int64_t cols, const std::int64_t* col_start,
                     const std::int64_t* row_index, const double* values);
Matrix sparse_matrix(std::int64_t rows, std::int64_t cols, const std::int32_t* col_start,
                     const std::int32_t* row_index, const double* values);

// `settle` runs the method's path to its end (one weight brought in per
// epoch, the weights in play settled between); `passes` is the method pass
// for pass, which stops at max_passes.
enum class Solver { settle, passes };

// How a fit ended: every condition holds within tol at the weights returned
// (converged); the settled epochs repeat a support without the objective
// falling (cycle); a limit of the solver reached (limit).
enum class End { converged, cycle, limit };

// "converged", "cycle" or "limit".
const char* end_name(End end);

struct Options {
    double tol = 1e-6;                 // the conditions' tolerance, > 0
    Solver solver = Solver::settle;
    std::int32_t max_passes = 10000;   // Solver::passes: the most passes
    std::int32_t threads = 0;          // the most threads (0: every CPU the process may use)
    bool standardize = true;           // fit_model: standardize the features (else as given)
    // Asked now and then during the fit; returning true stops it (tarnfit::Error,
    // ErrorCode::interrupted).  Empty: never.
    std::function<bool()> should_stop;
};

// The fit's weights on its own columns and its statistics at them.
struct Fit {
    std::vector<double> alpha;  // the bias's weight first
    double lambda = 0.0;        // N / E_w (with no weight, the level the fit last had)
    double Q = 0.0;             // E_D + N ln E_w, the objective the method lowers
    double E_D = 0.0;           // the summed logistic loss
    double E_w = 0.0;           // the summed |alpha_k| but the bias's
    std::int32_t N = 0;         // the non-zero weights but the bias's
    std::int32_t passes = 0;    // the solver's passes or steps
    std::int32_t epochs = 0;    // the weights brought in
    End end = End::limit;
    bool converged = false;     // end == End::converged
    double violation = 0.0;     // the largest violation of the conditions at alpha
};

// A model on the raw features: log-odds(x) = bias + sum_k weights[k] x_k.
struct Model {
    std::vector<double> weights;    // one per feature of X (0 for one left out)
    double bias = 0.0;
    // The features in the fit, ascending, and each one's standardization:
    // the fit's column j + 1 is (x_{kept[j]} - mean[j]) / scale[j].
    std::vector<std::int64_t> kept;
    std::vector<double> mean, scale;
    Fit fit;                        // the fit on those columns

    // The log-odds and the probability of target 1 of each row of X (the
    // same features as the fit's, dense or sparse).
    std::vector<double> log_odds(const Matrix& X) const;
    std::vector<double> probability(const Matrix& X) const;
};

// The model-level fit of targets T (X.rows values, each 0 or 1, both
// present) on the raw features X (no bias column).  A warm start, if given,
// is a model on the same features' raw scale: X.cols weights and the bias.
Model fit_model(const Matrix& X, const double* T, const Options& options = {},
                const double* start_weights = nullptr, double start_bias = 0.0);

// The method's own fit of T (X.rows targets in [0, 1]: 0 and 1 are the
// labels) on the columns of X as given, column 0 the bias's.  Its penalty weighs each column by its scale, and it does not
// centre them: fit_model is the call for raw features.  A warm start, if
// given, is X.cols weights.
Fit fit(const Matrix& X, const double* T, const Options& options = {},
        const double* start = nullptr);

enum class ErrorCode {
    data,           // X or a start malformed or not finite
    targets,        // a target out of range, or every target the same (fit_model)
    tolerance,      // tol not a finite number > 0
    options,        // another option out of range
    scale_overflow, // a feature whose deviation overflows a double
    no_memory,      // the fit's storage cannot be had
    not_finite,     // the fit ends on weights or statistics that are not finite
    interrupted,    // should_stop said so
};

class Error : public std::runtime_error {
public:
    Error(ErrorCode code, const std::string& what) : std::runtime_error(what), code_(code) {}
    ErrorCode code() const noexcept { return code_; }

private:
    ErrorCode code_;
};

}  // namespace tarnfit
