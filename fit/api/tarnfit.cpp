// The C++ interface (tarnfit.h) over the engine: the model layer for
// fit_model, the method's record and drivers for fit.
#include "fit/api/tarnfit.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "fit/kernels/sparse_kernels.h"
#include "fit/method/conditions.h"
#include "fit/method/fit_state.h"
#include "fit/method/run_fit.h"
#include "fit/model/model.h"
#include "fit/settle/settle.h"

namespace tarnfit {
namespace {

// The engine holds row and column counts as int32. check_shape compares against this bound in 64
// bits, so the narrowing casts further down lose nothing.
constexpr std::int64_t kMostIndex = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void fail(ErrorCode code, const std::string& what) { throw Error(code, what); }

// data is the address of the caller's Options::should_stop, borrowed for the call. It is installed
// only when non-empty, since calling an empty std::function throws.
bool call_should_stop(void* data) { return (*static_cast<const std::function<bool()>*>(data))(); }

void check_options(const Options& o) {
    // Written as a negated comparison so that a NaN tolerance, which compares false with
    // everything, is refused too; isfinite then catches +Inf.
    if (!(o.tol > 0.0) || !std::isfinite(o.tol))
        fail(ErrorCode::tolerance, "tarnfit: the tolerance must be a finite number > 0");
    // Checked whichever solver is chosen: max_passes = 0 is refused under Solver::settle as well.
    if (o.max_passes < 1) fail(ErrorCode::options, "tarnfit: max_passes must be at least 1");
    if (o.threads < 0) fail(ErrorCode::options, "tarnfit: threads must be 0 (every CPU) or more");
}

// X's shape within what the engine indexes; `extra` columns are added to it
// (the bias's, for fit_model).
void check_shape(const Matrix& X, std::int64_t extra) {
    // With extra = 1 an X of no columns passes, leaving a fit of the bias alone; with extra = 0 it
    // is refused.
    if (X.rows < 1 || X.cols < 0 || X.cols + extra < 1)
        fail(ErrorCode::data, "tarnfit: X must have at least one row and one column");
    // Must precede the next check: with both counts below 2^31, rows * cols stays below 2^62 and
    // cannot overflow there.
    if (X.rows > kMostIndex || X.cols + extra > kMostIndex)
        fail(ErrorCode::data, "tarnfit: X has more rows or columns than 2^31 - 1");
    if (X.values == nullptr && (X.is_sparse() ? false : X.rows * X.cols > 0))
        fail(ErrorCode::data, "tarnfit: X has no values");
    if (X.is_sparse() && (X.row_index == nullptr || (X.index_bits != 32 && X.index_bits != 64)))
        fail(ErrorCode::data, "tarnfit: a sparse X needs its row indices, of 32 or 64 bits");
}

// Copies pointers only, so the result lives no longer than the caller's arrays. It carries no
// shape; callers pass the row and column counts beside it.
SparseColumns sparse_columns(const Matrix& X) {
    SparseColumns s;
    s.values = X.values;
    s.rows = X.row_index;
    s.starts = X.col_start;
    s.index_bits = X.index_bits;
    return s;
}

// X of compressed sparse columns whose indices are of type Index.
template <typename Index>
Matrix csc_matrix(std::int64_t rows, std::int64_t cols, const Index* col_start,
                  const Index* row_index, const double* values) {
    Matrix X;
    X.rows = rows;
    X.cols = cols;
    X.values = values;
    X.col_start = col_start;
    X.row_index = row_index;
    // The index pointers are stored as void*, so this is the only record of their width: 4-byte
    // indices give 32, 8-byte ones 64.
    X.index_bits = 8 * static_cast<int>(sizeof(Index));
    return X;
}

// An interrupted stop would also map to limit, but fit throws on s.interrupted before it gets
// here.
End end_of(FitStop stop) {
    switch (stop) {
        case FitStop::converged: return End::converged;
        case FitStop::cycle: return End::cycle;
        default: return End::limit;
    }
}

// The meaning of status.at depends on the error: an index into T for targets, a feature for
// scale_overflow and the default case. Outside scale_overflow, a negative value means there is no
// position to report.
[[noreturn]] void fail_model(const ModelStatus& status) {
    std::string what = std::string("tarnfit: ") + model_error_text(status.error);
    ErrorCode code = ErrorCode::data;
    switch (status.error) {
        case ModelError::targets:
            code = ErrorCode::targets;
            if (status.at >= 0) what += " (T[" + std::to_string(status.at) + "] is not)";
            break;
        case ModelError::one_class: code = ErrorCode::targets; break;
        case ModelError::tolerance: code = ErrorCode::tolerance; break;
        case ModelError::scale_overflow:
            code = ErrorCode::scale_overflow;
            what += " (feature " + std::to_string(status.at) + ")";
            break;
        case ModelError::no_memory:
            code = ErrorCode::no_memory;
            // A size of 0 means none is known and is left out. The cast to an integer keeps
            // to_string from printing six decimals.
            if (status.bytes > 0.0)
                what += " (" + std::to_string(static_cast<long long>(status.bytes)) + " bytes)";
            break;
        case ModelError::not_finite: code = ErrorCode::not_finite; break;
        case ModelError::interrupted: code = ErrorCode::interrupted; break;
        // Errors without a case of their own keep ErrorCode::data, set above.
        default:
            if (status.at >= 0) what += " (feature " + std::to_string(status.at) + ")";
            break;
    }
    fail(code, what);
}

}  // namespace

const char* end_name(End end) {
    switch (end) {
        case End::converged: return "converged";
        case End::cycle: return "cycle";
        case End::limit: return "limit";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "limit";
}

// col_start keeps its null default, which is what makes is_sparse() false.
Matrix dense_matrix(const double* values, std::int64_t rows, std::int64_t cols) {
    Matrix X;
    X.rows = rows;
    X.cols = cols;
    X.values = values;
    return X;
}

Matrix sparse_matrix(std::int64_t rows, std::int64_t cols, const std::int64_t* col_start,
                     const std::int64_t* row_index, const double* values) {
    return csc_matrix(rows, cols, col_start, row_index, values);
}

Matrix sparse_matrix(std::int64_t rows, std::int64_t cols, const std::int32_t* col_start,
                     const std::int32_t* row_index, const double* values) {
    return csc_matrix(rows, cols, col_start, row_index, values);
}

Model fit_model(const Matrix& X, const double* T, const Options& options,
                const double* start_weights, double start_bias) {
    check_options(options);
    // The extra column is the bias's, so 2147483646 features are accepted and 2147483647 are not.
    check_shape(X, 1);
    if (T == nullptr) fail(ErrorCode::targets, "tarnfit: T is missing");
    Features x;
    x.M = static_cast<std::int32_t>(X.rows);
    x.F = static_cast<std::int32_t>(X.cols);
    if (X.is_sparse())
        x.sparse = sparse_columns(X);
    else
        x.dense = X.values;
    ModelOptions o;
    o.tol = options.tol;
    o.settle = options.solver == Solver::settle;
    o.max_passes = options.max_passes;
    o.max_threads = options.threads;
    o.start = start_weights;
    o.start_bias = start_bias;
    if (options.should_stop) {
        o.should_stop = call_should_stop;
        // The cast only fits the engine's void* parameter; call_should_stop turns it back into a
        // const pointer, so the caller's function object is not modified through it.
        o.should_stop_data = const_cast<std::function<bool()>*>(&options.should_stop);
    }
    FitColumns columns;
    ModelFit out;
    const ModelStatus status = tarnfit::fit_model(x, T, options.standardize, o, columns, out);
    if (status.error != ModelError::none) fail_model(status);

    Model m;
    // Every feature starts at 0, so those left out of the fit need no step of their own.
    m.weights.assign(static_cast<std::size_t>(X.cols), 0.0);
    const Standardization& z = columns.z;
    // out.weights runs over the kept features, not over X's columns: with 4 features, kept {0, 2}
    // and out.weights {1.5, -2}, the model gets {1.5, 0, -2, 0}.
    for (std::size_t j = 0; j < z.kept.size(); ++j) m.weights[z.kept[j]] = out.weights[j];
    m.bias = out.bias;
    m.kept.assign(z.kept.begin(), z.kept.end());
    m.mean = z.mean;
    m.scale = z.scale;
    Fit& f = m.fit;
    f.alpha = std::move(out.alpha);
    f.lambda = out.lambda;
    f.Q = out.Q;
    f.E_D = out.E_D;
    f.E_w = out.E_w;
    f.N = out.N;
    f.passes = out.passes;
    f.epochs = out.epochs;
    f.end = end_of(out.stopped);
    f.converged = out.converged;
    f.violation = out.violation;
    return m;
}

Fit fit(const Matrix& X, const double* T, const Options& options, const double* start) {
    check_options(options);
    check_shape(X, 0);
    if (T == nullptr) fail(ErrorCode::targets, "tarnfit: T is missing");
    const auto M = static_cast<std::int32_t>(X.rows), P = static_cast<std::int32_t>(X.cols);
    const bool sparse = X.is_sparse();
    if (sparse) {
        if (!sparse_columns_valid(sparse_columns(X), M, P))
            fail(ErrorCode::data, "tarnfit: the sparse X is malformed or holds a NaN or Inf");
    } else {
        // Multiplied as size_t because the int32 product could overflow: 100000 by 100000 is
        // already 10^10.
        const std::size_t n = static_cast<std::size_t>(M) * static_cast<std::size_t>(P);
        // Values lie column after column, so i / M names the column: with M = 3, i = 7 is row 1 of
        // column 2.
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(X.values[i]))
                fail(ErrorCode::data, "tarnfit: X holds a NaN or Inf (column " +
                                          std::to_string(i / static_cast<std::size_t>(M)) + ")");
    }
    // Fractions such as 0.3 are accepted here, and the negated test also refuses NaN.
    for (std::int32_t i = 0; i < M; ++i)
        if (!(T[i] >= 0.0 && T[i] <= 1.0))
            fail(ErrorCode::targets,
                 "tarnfit: the targets must lie in [0, 1] (T[" + std::to_string(i) + "] does not)");
    if (start != nullptr)
        for (std::int32_t k = 0; k < P; ++k)
            if (!std::isfinite(start[k]))
                fail(ErrorCode::data, "tarnfit: the start holds a NaN or Inf (weight " +
                                          std::to_string(k) + ")");

    const std::size_t bytes = fit_storage_bytes(M, P, sparse);
    const double memory = physical_memory();
    // Built before the try so that the early refusal and the catch below give the same message.
    const std::string need = "tarnfit: out of memory for the fit (" + std::to_string(bytes) + " bytes)";
    // A reading of 0 or less counts as unknown and skips this test. Otherwise a hopeless size is
    // refused before the vector below starts writing zeros through the whole block.
    if (memory > 0.0 && static_cast<double>(bytes) > memory) fail(ErrorCode::no_memory, need);
    Fit f;
    try {
        // Owns all the working arrays that storage and s point into, so it must outlive both. It
        // is freed on return and on every throw.
        std::vector<unsigned char> block(bytes);
        // The engine writes the weights straight into this vector through the pointer given to
        // init_fit_state, so it must not be resized once that pointer is taken.
        f.alpha.assign(static_cast<std::size_t>(P), 0.0);
        const FitStorage storage = fit_storage_in_block(block.data(), M, P, sparse);
        FitState s;
        if (sparse)
            init_fit_state(s, sparse_columns(X), M, P, T, options.tol, f.alpha.data(), storage);
        else
            init_fit_state(s, X.values, M, P, T, options.tol, f.alpha.data(), storage);
        // Works from a freshly initialised record, so it has to come after init_fit_state and
        // before the solver.
        if (start != nullptr) start_from_weights(s, start);
        s.max_passes = options.max_passes;
        s.max_threads = options.threads;
        if (options.should_stop) {
            s.should_stop = call_should_stop;
            s.should_stop_data = const_cast<std::function<bool()>*>(&options.should_stop);
        }
        if (options.solver == Solver::settle)
            settle_fit(s);
        else
            run_fit(s);
        // Passes the catch below untouched: Error derives from std::runtime_error, and only
        // std::bad_alloc is caught.
        if (s.interrupted) fail(ErrorCode::interrupted, "tarnfit: the fit was interrupted");
        // The statistics of the weights returned, as the method reports them;
        // converged only where every condition holds at those weights.
        update_statistics(s);
        f.violation = check_end(s, false);
        // The violation is kept in f rather than in the record, so its NaN is tested separately.
        if (!finite_end(s) || std::isnan(f.violation))
            fail(ErrorCode::not_finite,
                 "tarnfit: the fit's weights or statistics are not finite (NaN or Inf): no result");
        f.lambda = s.lambda;
        f.Q = s.Q;
        f.E_D = s.E_D;
        f.E_w = s.E_w;
        f.N = s.N;
        f.passes = s.passes;
        // The record's counter ends one above the number of weights brought in: 6 there is
        // reported as 5.
        f.epochs = s.epoch - 1;
        f.end = end_of(s.stopped);
        f.converged = s.converged;
    } catch (const std::bad_alloc&) {
        // Any failed allocation inside the try ends here, not just the block's, though the message
        // gives the block's size.
        fail(ErrorCode::no_memory, need);
    }
    return f;
}

std::vector<double> Model::log_odds(const Matrix& X) const {
    // Comes before the test for no rows, so an empty X of the wrong width is still an error.
    if (X.cols != static_cast<std::int64_t>(weights.size()))
        fail(ErrorCode::data, "tarnfit: X has " + std::to_string(X.cols) + " columns, the model " +
                                  std::to_string(weights.size()) + " features");
    // Has to precede check_shape, which refuses an X without rows; here that simply gives an empty
    // result.
    if (X.rows == 0) return {};
    check_shape(X, 1);
    // The row indices are used below as positions in u, so a malformed X must be refused before
    // the sums.
    if (X.is_sparse() && !sparse_columns_valid(sparse_columns(X), static_cast<std::int32_t>(X.rows),
                                               static_cast<std::int32_t>(X.cols)))
        fail(ErrorCode::data, "tarnfit: the sparse X is malformed or holds a NaN or Inf");
    const auto M = static_cast<std::size_t>(X.rows);
    // Each row starts at the bias and gains one term per column: bias 0.5, weights {2, 0, -1} and
    // row (1, 9, 3) give 0.5 + 2 - 3 = -0.5.
    std::vector<double> u(M, bias);
    if (!X.is_sparse()) {
        for (std::int64_t k = 0; k < X.cols; ++k) {
            const double w = weights[static_cast<std::size_t>(k)];
            // More than a saving: 0 times an Inf or NaN is NaN, so a feature left out of the model
            // cannot spoil the sum.
            if (w == 0.0) continue;
            const double* x = X.values + static_cast<std::size_t>(k) * M;
            for (std::size_t i = 0; i < M; ++i) u[i] += w * x[i];
        }
        return u;
    }
    // The generic lambda receives typed index pointers, so one body serves both widths. Columns
    // are added in the same ascending order as in the dense branch; entries not stored are zeros
    // and add nothing.
    sparse::with_indices(sparse_columns(X), [&](auto rows, auto starts) {
        for (std::int32_t k = 0; k < static_cast<std::int32_t>(X.cols); ++k) {
            const double w = weights[static_cast<std::size_t>(k)];
            if (w == 0.0) continue;
            const auto col = sparse::column(X.values, rows, starts, k);
            for (std::int64_t j = 0; j < col.n; ++j) u[static_cast<std::size_t>(col.r[j])] += w * col.x[j];
        }
    });
    return u;
}

std::vector<double> Model::probability(const Matrix& X) const {
    std::vector<double> p = log_odds(X);
    // Each sign uses the form whose exponential cannot overflow. At v = 800 the second form would
    // be Inf / Inf, a NaN, while the first gives 1; v = 0 gives 0.5. A NaN fails the comparison
    // and stays NaN through the second form.
    for (double& v : p) v = v >= 0.0 ? 1.0 / (1.0 + std::exp(-v)) : std::exp(v) / (1.0 + std::exp(v));
    return p;
}

}  // namespace tarnfit
