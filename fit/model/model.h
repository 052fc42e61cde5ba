// The model-level fit: raw features in, a model on their own scale out.
//
// The method itself (fit_state.h, run_fit.h, settle.h) fits weights on the
// columns it is given, the bias's column first, and its penalty weighs each
// column by its scale.  This layer is what every host's model-level call
// shares: it standardizes the features (each less its mean and divided by
// its population standard deviation, constant ones left out, the bias's
// column of ones in front), fits, checks the end from the returned weights,
// and maps the weights back to the raw features.
//
// Sparse features stay sparse: a column is centred implicitly (its stored
// values scaled, its mean kept apart; SparseColumns::centre), so that the
// fit is the one of the centred columns at a cost that follows the stored
// values.  A column that stores more than half of its rows is stored whole
// and centred outright.  Dense and sparse forms of the same data give the
// same model, to within what TOL leaves.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "fit/method/fit_state.h"

namespace tarnfit {

// M patterns of F raw features (no bias column): dense, M-by-F by columns,
// or compressed sparse columns (F columns; no centres).
struct Features {
    std::int32_t M = 0;
    std::int32_t F = 0;
    const double* dense = nullptr;  // null for sparse
    SparseColumns sparse{};
};

// How the features enter the fit: feature kept[j] is the fit's column j + 1,
// (x - mean[j]) / scale[j].  Features left out (constant ones) weigh 0.
// Without standardization every feature is kept with mean 0 and scale 1.
struct Standardization {
    bool standardized = true;
    std::vector<std::int32_t> kept;  // ascending
    std::vector<double> mean, scale;
    // The features left out (constant) whose mean is not 0, with it: a warm
    // start's weight on one moves the bias.
    std::vector<std::pair<std::int32_t, double>> constants;
};

// The fit's columns, made once from the features and fitted to any number
// of targets: the bias's column of ones, then each kept feature,
// standardized.  Dense features give dense columns; sparse ones a sparse
// matrix whose columns are scaled and centred implicitly, but for those
// that store more than half of the rows, which are stored whole and centred
// outright.  Holds no pointer into the features.
struct FitColumns {
    Standardization z;
    std::int32_t M = 0, F = 0, P = 0;
    bool is_sparse = false;
    std::vector<double> dense;  // M * P by columns
    std::vector<double> values, centre;
    std::vector<std::int64_t> rows, starts;
};

enum class ModelError : std::int32_t {
    none,
    data,           // malformed sparse X, or a NaN or Inf in X or the start (`at`: the feature, -1 if not known)
    targets,        // a target that is not 0 or 1 (`at`: the pattern)
    one_class,      // every target the same
    tolerance,      // tol not a finite number > 0
    scale_overflow, // a feature whose deviation overflows a double (`at`: the feature)
    no_memory,      // `bytes`: what the fit needed
    not_finite,     // the fit's weights or statistics are not finite
    interrupted,    // should_stop said so
};

// One line, without the data's own names, for an error.
const char* model_error_text(ModelError e);

struct ModelStatus {
    ModelError error = ModelError::none;
    std::int64_t at = -1;
    double bytes = 0.0;
};

// The standardization of the features alone: the moments of every column,
// the implicit zeros of a sparse one counted, each column's sums in row
// order.  Without standardize every feature is kept as it is (a sparse one
// that stores nothing, a column of zeros, is left out).
ModelStatus standardize_features(const Features& x, bool standardize, Standardization& z);

// The standardization and the fit's columns; checks X (finite values, a
// well-formed sparse matrix).
ModelStatus make_fit_columns(const Features& x, bool standardize, FitColumns& c);

struct ModelOptions {
    double tol = 1e-6;     // > 0
    bool settle = true;    // settle_fit, else run_fit
    std::int32_t max_passes = FitState{}.max_passes;  // run_fit's limit
    std::int32_t max_threads = 0;  // FitState::max_threads
    // A warm start on the raw scale: F weights and the bias (null: zeros).
    const double* start = nullptr;
    double start_bias = 0.0;
    bool (*should_stop)(void* data) = nullptr;
    void* should_stop_data = nullptr;
};

struct ModelFit {
    // The fit's weights on its own columns: the bias, then one per kept
    // feature; its statistics, made afresh from them (lambda = N / E_w, or
    // with no weight the level kept from before); how it ended, and the
    // largest violation of the method's conditions at the weights returned.
    std::vector<double> alpha;
    double lambda = 0.0, Q = 0.0, E_D = 0.0, E_w = 0.0;
    std::int32_t N = 0, passes = 0, epochs = 0;
    FitStop stopped = FitStop::limit;
    bool converged = false;
    double violation = 0.0;
    // The model on the raw features: weights[j] of feature z.kept[j], and
    // the bias, log-odds = bias + sum_j weights[j] x_{kept[j]}.
    std::vector<double> weights;
    double bias = 0.0;
};

// Fits T (M targets, 0 or 1, both present) on the columns and maps the
// weights back.  A fit that ends short of converging (a limit, a cycle) is
// a result, with converged false; its end is checked afresh from the
// weights returned, and "converged" only where every condition holds
// there.  Any number of fits may run on the same columns at once.
ModelStatus fit_columns(const FitColumns& c, const double* T, const ModelOptions& options,
                        ModelFit& out);

// make_fit_columns, then fit_columns.
ModelStatus fit_model(const Features& x, const double* T, bool standardize,
                      const ModelOptions& options, FitColumns& columns, ModelFit& out);

// Whether a column of the method's own call (the bias's column, 0, apart)
// lies so far from centred that the method's first steps can trap it: its
// mean is more than kFarFromCentred times its standard deviation from 0.
// Returns the first such column, or -1.  The method's own call does not
// centre its columns; a host warns where this finds one.
inline constexpr double kFarFromCentred = 3.0;
std::int32_t first_uncentred_column(const double* X, std::int32_t M, std::int32_t P);
std::int32_t first_uncentred_column(const SparseColumns& X, std::int32_t M, std::int32_t P);

}  // namespace tarnfit
