// The inner loops over one column's stored values when X is held as
// compressed sparse columns (SparseColumns in fit_state.h).
//
// Each loop visits the column's stored values in ascending row order and
// does, for each, exactly the arithmetic that the dense loops do for that
// row: u = x t delta + u, o = odds_exp(u), g = x fg + g, c = x x fc + c.
// The rows it skips hold X_ik = 0, for which the dense loops add a signed
// zero to a margin or a sum that is never -0 (every one starts at +0, and a
// sum is -0 only when both terms are), so they change nothing: the results
// are the dense ones bit for bit, and a stored zero is as harmless as an
// absent one.  Templated on the index type (32 or 64 bits).
#pragma once

#include <cstdint>

namespace tarnfit::sparse {

// The stored values x[0..n) of one column, in rows r[0..n).
template <class Index>
struct Column {
    const double* x;
    const Index* r;
    std::int64_t n;
};

// Column k of values/rows/starts.
template <class Index>
Column<Index> column(const double* values, const Index* rows, const Index* starts,
                     std::int32_t k) {
    const auto b = static_cast<std::int64_t>(starts[k]);
    const auto e = static_cast<std::int64_t>(starts[k + 1]);
    return {values + b, rows + b, e - b};
}

// u_r = x t_r delta + u_r and o_r = odds_exp(u_r) in the column's rows, and
// the factors of those rows made anew from them (pattern_factors).
template <class Index>
void update_margins(Column<Index> col, const double* t, double delta, double* neg_margin,
                    double* odds, double* factor_g, double* factor_c);

// update_margins, then grad = sum x fg and curv = sum x^2 fc over the
// column's rows, in one sweep.
template <class Index>
void update_margins_and_refresh(Column<Index> col, const double* t, double delta,
                                double* neg_margin, double* odds, double* factor_g,
                                double* factor_c, double* grad, double* curv);

// A column that stores all M rows, each a 1 (the bias, as a rule), to be
// summed in the same sweep as a list of sparse columns: its grad to grad[k]
// as theirs, its curv to *curv (made whether theirs is or not).  k < 0 for
// none.
struct DenseOnes {
    std::int32_t k = -1;
    double* curv = nullptr;
};

// grad[k] and curv[k] for each k in idx[0..n) of an M-row matrix from the
// factors; idx is reordered (by falling column length).  With curv null,
// grad alone.  The dense column, if any, gets its sums too: the bits of the
// dense loops.  With centre (P values, FitState::centre), curv[k] is
// sum x (x - 2 centre[k]) fc over the stored values: their share of the
// curvature of the column centred by centre[k] (the rest is centre[k]^2
// times the sum of every pattern's fc); with centre[k] = 0 the same bits.
template <class Index>
void refresh_columns(const double* values, const Index* rows, const Index* starts,
                     std::int32_t* idx, std::int32_t n, std::int32_t M, const double* factor_g,
                     const double* factor_c, double* grad, double* curv,
                     const DenseOnes& dense = DenseOnes{}, const double* centre = nullptr);

// The same for columns that store only ones: their sums add the factors
// themselves (x fg = fg and x x fc = fc exactly when x = 1).
template <class Index>
void refresh_binary_columns(const Index* rows, const Index* starts, std::int32_t* idx,
                            std::int32_t n, std::int32_t M, const double* factor_g,
                            const double* factor_c, double* grad, double* curv,
                            const DenseOnes& dense = DenseOnes{}, const double* centre = nullptr);

// sum x^2 fc over the column's rows (fc alone where every value is 1): the
// curv that refresh_columns gives, bit for bit; with a centre, sum x (x - 2
// centre) fc, as refresh_columns gives it then.
template <class Index>
double curvature(Column<Index> col, bool ones, const double* factor_c, double centre = 0.0);

// The margins and odds of the column's rows into saved_u[0..n), saved_o[0..n).
template <class Index>
void save_rows(Column<Index> col, const double* neg_margin, const double* odds, double* saved_u,
               double* saved_o);

// Puts back what save_rows kept, and the factors of those rows with them.
template <class Index>
void restore_rows(Column<Index> col, const double* t, const double* saved_u,
                  const double* saved_o, double* neg_margin, double* odds, double* factor_g,
                  double* factor_c);

}  // namespace tarnfit::sparse

#include "fit/method/fit_state.h"

namespace tarnfit::sparse {

// Calls f(rows, starts) with the index arrays of X at their own type.
template <class F>
void with_indices(const SparseColumns& X, F&& f) {
    if (X.index_bits == 32)
        f(static_cast<const std::int32_t*>(X.rows), static_cast<const std::int32_t*>(X.starts));
    else
        f(static_cast<const std::int64_t*>(X.rows), static_cast<const std::int64_t*>(X.starts));
}

}  // namespace tarnfit::sparse
