#include "fit/method/fit_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fit/kernels/kernels.h"
#include "fit/kernels/sparse_kernels.h"

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

namespace tarnfit {

namespace {

constexpr std::size_t kAlign = 64;

// Hands out consecutive cache-line-aligned pieces of one block.
struct Carver {
    unsigned char* next;
    template <class T>
    T* take(std::int32_t count) {
        auto addr = reinterpret_cast<std::uintptr_t>(next);
        addr = (addr + kAlign - 1) & ~(std::uintptr_t{kAlign} - 1);
        next = reinterpret_cast<unsigned char*>(addr) + sizeof(T) * static_cast<std::size_t>(count);
        return reinterpret_cast<T*>(addr);
    }
};

std::size_t piece(std::size_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

}  // namespace

std::size_t fit_storage_bytes(std::int32_t M, std::int32_t P, bool sparse_x) {
    const auto m = static_cast<std::size_t>(M), p = static_cast<std::size_t>(P);
    const std::size_t packed =
        M <= kPackedMaxRows && !sparse_x ? piece(m * kPackedColumns * sizeof(double)) : 0;
    return kAlign + 4 * piece(p * sizeof(std::int32_t)) + 2 * piece(p * sizeof(double)) +
           piece(p * sizeof(const double*)) + (sparse_x ? 12 : 7) * piece(m * sizeof(double)) +
           packed + piece(kPackedColumns * sizeof(std::int32_t)) + piece(2 * p * sizeof(double));
}

FitStorage fit_storage_in_block(void* block, std::int32_t M, std::int32_t P, bool sparse_x) {
    Carver c{static_cast<unsigned char*>(block)};
    FitStorage st{};
    st.active = c.take<std::int32_t>(P);
    st.neg_margin = c.take<double>(M);
    st.odds = c.take<double>(M);
    st.grad = c.take<double>(P);
    st.curv = c.take<double>(P);
    st.saved_neg_margin = c.take<double>(M);
    st.saved_odds = c.take<double>(M);
    st.column = c.take<const double*>(P);
    st.t = c.take<double>(M);
    st.factor_g = c.take<double>(M);
    st.factor_c = c.take<double>(M);
    st.active_list = c.take<std::int32_t>(P);
    st.work_list = c.take<std::int32_t>(P);
    st.packed = M <= kPackedMaxRows && !sparse_x ? c.take<double>(M * kPackedColumns) : nullptr;
    st.packed_list = c.take<std::int32_t>(kPackedColumns);
    st.binary = c.take<std::int32_t>(P);
    if (sparse_x) {
        st.held_t = c.take<double>(M);
        st.held_neg_margin = c.take<double>(M);
        st.held_odds = c.take<double>(M);
        st.held_factor_g = c.take<double>(M);
        st.held_factor_c = c.take<double>(M);
    }
    st.column_bounds = c.take<double>(2 * P);
    return st;
}

double physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0) return static_cast<double>(pages) * static_cast<double>(size);
#endif
    return 0.0;
}

namespace {

// Everything of init_fit_state but the columns.
void init_common(FitState& s, std::int32_t M, std::int32_t P, const double* T, double TOL,
                 double* alpha, const FitStorage& storage) {
    s.M = M;
    s.P = P;
    s.TOL = TOL;
    s.column = storage.column;
    s.t = storage.t;
    s.alpha = alpha;
    s.active = storage.active;
    s.neg_margin = storage.neg_margin;
    s.odds = storage.odds;
    s.saved_neg_margin = storage.saved_neg_margin;
    s.saved_odds = storage.saved_odds;
    s.grad = storage.grad;
    s.curv = storage.curv;
    s.factor_g = storage.factor_g;
    s.factor_c = storage.factor_c;
    s.active_list = storage.active_list;
    s.n_active_list = 0;
    s.work_list = storage.work_list;
    s.packed = storage.packed;
    s.packed_list = storage.packed_list;
    s.n_packed = -1;
    s.active_changes = 0;
    s.packed_changes = 0;
    s.binary = storage.binary;
    s.held = -1;
    s.held_changed = false;
    s.held_t = storage.held_t;
    s.held_neg_margin = storage.held_neg_margin;
    s.held_odds = storage.held_odds;
    s.held_factor_g = storage.held_factor_g;
    s.held_factor_c = storage.held_factor_c;
    s.column_bounds = storage.column_bounds;
    s.centre = nullptr;

    for (std::int32_t k = 0; k < P; ++k) {
        s.active[k] = 0;
        s.alpha[k] = 0.0;
        s.column_bounds[2 * k] = -1.0;
    }
    // The bias is in play from the start although its value is 0.
    s.active[0] = 1;
    for (std::int32_t i = 0; i < M; ++i) {
        s.neg_margin[i] = 0.0;
        s.odds[i] = 1.0;
        s.t[i] = T[i] * 2.0 - 1.0;
    }
    s.t_signs = all_signs(s.t, M);
    // The factors of odds 1, which the first refresh would make.
    derivative_factors(s.t, s.odds, M, s.factor_g, s.factor_c);
    s.factors_current = true;
    s.fresh_weight = -1;
    s.curv_stale = false;

    // A fit's result depends on its arguments alone: nothing carries over
    // from an earlier fit on the same record.
    s.lambda = 0.0;
    s.E_w = 0.0;
    s.N = 0;
    s.epoch = 0;
    s.E_D = 0.0;
    s.Q = 0.0;
    s.passes = 0;
    s.converged = false;
    s.interrupted = false;
    s.stopped = FitStop::limit;
}

template <class Index>
bool indices_valid(const double* values, const Index* rows, const Index* starts, std::int32_t M,
                   std::int32_t P) {
    if (starts[0] != 0) return false;
    for (std::int32_t k = 0; k < P; ++k) {
        const Index b = starts[k], e = starts[k + 1];
        if (e < b) return false;
        for (Index j = b; j < e; ++j) {
            if (rows[j] < 0 || rows[j] >= M) return false;
            if (j > b && !(rows[j - 1] < rows[j])) return false;
            if (!std::isfinite(values[j])) return false;
        }
    }
    return true;
}

}  // namespace

bool sparse_columns_valid(const SparseColumns& X, std::int32_t M, std::int32_t P) {
    if (X.index_bits != 32 && X.index_bits != 64) return false;
    if (X.starts == nullptr || P < 0 || M < 0) return false;
    if (P > 0 && (X.rows == nullptr || X.values == nullptr)) {
        // Storage may be absent only when nothing is stored.
        bool empty = false;
        sparse::with_indices(X, [&](auto, auto starts) { empty = starts[P] == 0; });
        if (!empty) return false;
    }
    bool valid = false;
    sparse::with_indices(X, [&](auto rows, auto starts) {
        valid = indices_valid(X.values, rows, starts, M, P);
        if (!valid || X.centre == nullptr) return;
        // Column 0, which the centres are multiples of, is the bias's column
        // of ones, stored whole; a column that stores every row is read as
        // it is, never centred.
        if (P == 0 || static_cast<std::int64_t>(starts[1]) - starts[0] != M) valid = false;
        for (std::int64_t j = 0; j < M && valid; ++j) valid = X.values[j] == 1.0;
        for (std::int32_t k = 0; k < P && valid; ++k) {
            const double m = X.centre[k];
            const bool full = static_cast<std::int64_t>(starts[k + 1]) - starts[k] == M;
            if (!std::isfinite(m) || (m != 0.0 && (k == 0 || full))) valid = false;
        }
    });
    return valid;
}

void init_fit_state(FitState& s, const double* X, std::int32_t M, std::int32_t P,
                    const double* T, double TOL, double* alpha, const FitStorage& storage) {
    init_common(s, M, P, T, TOL, alpha, storage);
    s.is_sparse = false;
    s.sparse = SparseColumns{};
    for (std::int32_t k = 0; k < P; ++k) {
        s.column[k] = X + static_cast<std::size_t>(k) * static_cast<std::size_t>(M);
        s.binary[k] = 0;
    }
}

void init_fit_state(FitState& s, const SparseColumns& X, std::int32_t M, std::int32_t P,
                    const double* T, double TOL, double* alpha, const FitStorage& storage) {
    init_common(s, M, P, T, TOL, alpha, storage);
    s.is_sparse = true;
    s.sparse = X;
    s.centre = X.centre;
    // A column that stores every row is a dense column: its values run the
    // dense loops.
    sparse::with_indices(X, [&](auto, auto starts) {
        for (std::int32_t k = 0; k < P; ++k) {
            const auto b = static_cast<std::int64_t>(starts[k]);
            const auto e = static_cast<std::int64_t>(starts[k + 1]);
            s.column[k] = e - b == M ? X.values + b : nullptr;
            bool ones = true;
            for (std::int64_t j = b; j < e && ones; ++j) ones = X.values[j] == 1.0;
            s.binary[k] = ones ? 1 : 0;
        }
    });
}

void start_from_weights(FitState& s, const double* alpha0) {
    for (std::int32_t k = 0; k < s.P; ++k) {
        const double a = alpha0[k];
        if (a == 0.0) continue;
        apply_weight_change(s, k, -a);
        s.alpha[k] = a;
        if (k >= 1) {
            set_active(s, k, true);
            s.N += 1;
            s.E_w = std::fabs(a) + s.E_w;
        }
    }
    s.lambda = s.E_w > 0.0 ? s.N / s.E_w : 0.0;
}

void remake_margins(FitState& s) {
    for (std::int32_t i = 0; i < s.M; ++i) {
        s.neg_margin[i] = 0.0;
        s.odds[i] = 1.0;
    }
    s.factors_current = false;
    s.fresh_weight = -1;
    for (std::int32_t k = 0; k < s.P; ++k)
        if (s.alpha[k] != 0.0) apply_weight_change(s, k, -s.alpha[k]);
}

void apply_weight_change(FitState& s, std::int32_t k, double delta) {
    s.fresh_weight = -1;
    if (const double m = column_centre(s, k); m != 0.0) {
        // The column's rows, then every row by its multiple of column 0,
        // with the odds of every pattern.
        sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
            const auto col = sparse::column(s.sparse.values, rows, starts, k);
            for (std::int64_t j = 0; j < col.n; ++j) {
                const auto i = col.r[j];
                s.neg_margin[i] = col.x[j] * s.t[i] * delta + s.neg_margin[i];
            }
        });
        update_margins(s.column[0], s.t, -m * delta, s.M, s.neg_margin, s.odds, s.pool);
        s.factors_current = false;
        return;
    }
    if (s.column[k] != nullptr) {
        update_margins(s.column[k], s.t, delta, s.M, s.neg_margin, s.odds, s.pool);
        s.factors_current = false;
        return;
    }
    // Only the column's rows move; their factors move with them.
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        sparse::update_margins(sparse::column(s.sparse.values, rows, starts, k), s.t, delta,
                               s.neg_margin, s.odds, s.factor_g, s.factor_c);
    });
}

namespace {

// After the margins have moved: every pattern's odds, and the derivatives'
// factors and the last search's weight no longer current.
void margins_moved(FitState& s) {
    odds_of_margins(s.neg_margin, s.M, s.odds);
    s.fresh_weight = -1;
    s.factors_current = false;
}

}  // namespace

void apply_weight_changes(FitState& s, const std::int32_t* k, const double* delta, std::int32_t n) {
    // The margins add up column by column as the single changes would add
    // them (a sparse column's in the rows it stores: a skipped row adds a
    // zero); then every pattern's odds, once.
    bool moved = false;
    bool full = true;
    for (std::int32_t j = 0; j < n && full; ++j) full = delta[j] == 0.0 || s.column[k[j]] != nullptr;
    if (full) {
        // Full columns a block of patterns at a time, so that the block's
        // margins (and targets) stay in the core's cache across the columns
        // while each column's part streams from memory: each margin gets the
        // same additions in the same order.  Measured on 10000 x 1000 with
        // 670 columns in play: blocks of 512 rows took 2.2x a refresh of the
        // same columns, where each column's part is too short to stream.
        constexpr std::int32_t kBlock = 16384;
        std::vector<const double*> x(static_cast<std::size_t>(n));
        for (std::int32_t j = 0; j < n; ++j) {
            x[j] = s.column[k[j]];
            moved = moved || delta[j] != 0.0;
        }
        for (std::int32_t i0 = 0; i0 < s.M; i0 += kBlock)
            add_to_margins(x.data(), delta, n, s.t, i0, std::min(s.M, i0 + kBlock), s.neg_margin);
    } else {
        // A centred column's multiple of column 0 in every row is added up
        // over the columns first, and moves those rows once.
        double along_first = 0.0;
        sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
            for (std::int32_t j = 0; j < n; ++j) {
                if (delta[j] == 0.0) continue;
                moved = true;
                along_first = -column_centre(s, k[j]) * delta[j] + along_first;
                if (const double* x = s.column[k[j]]) {
                    add_to_margins(&x, delta + j, 1, s.t, 0, s.M, s.neg_margin);
                    continue;
                }
                const auto col = sparse::column(s.sparse.values, rows, starts, k[j]);
                for (std::int64_t e = 0; e < col.n; ++e) {
                    const auto i = col.r[e];
                    s.neg_margin[i] = col.x[e] * s.t[i] * delta[j] + s.neg_margin[i];
                }
            }
        });
        if (along_first != 0.0) add_to_margins(&s.column[0], &along_first, 1, s.t, 0, s.M, s.neg_margin);
    }
    if (moved) margins_moved(s);
}

void move_margins(FitState& s, const double* step) {
    for (std::int32_t i = 0; i < s.M; ++i) s.neg_margin[i] = -step[i] * s.t[i] + s.neg_margin[i];
    margins_moved(s);
}

const char* fit_stop_name(FitStop stop) {
    switch (stop) {
        case FitStop::converged: return "converged";
        case FitStop::cycle: return "cycle";
        case FitStop::limit: return "limit";
        case FitStop::interrupted: return "interrupted";
    }
    return "limit";
}

void update_statistics(FitState& s) {
    double E_D = 0.0;
    for (std::int32_t i = 0; i < s.M; ++i) {
        // ln(1 + o); once o has overflowed, ln(1 + e^u) is u to double precision.
        const double o = s.odds[i];
        E_D = (o == HUGE_VAL ? s.neg_margin[i] : std::log(1.0 + o)) + E_D;
    }
    s.E_D = E_D;
    s.Q = s.E_w == 0.0 ? E_D : s.N * std::log(s.E_w) + E_D;
}

void set_active(FitState& s, std::int32_t k, bool on) {
    // The list is kept in step with the flags: nothing to do for no change.
    if (s.active[k] == (on ? 1 : 0)) return;
    s.active[k] = on ? 1 : 0;
    s.active_changes += 1;
    if (k == 0) return;  // the bias is judged on its own, never listed
    std::int32_t* list = s.active_list;
    std::int32_t n = s.n_active_list;
    std::int32_t pos = 0;
    while (pos < n && list[pos] < k) ++pos;
    const bool present = pos < n && list[pos] == k;
    if (on && !present) {
        for (std::int32_t j = n; j > pos; --j) list[j] = list[j - 1];
        list[pos] = k;
        s.n_active_list = n + 1;
    } else if (!on && present) {
        for (std::int32_t j = pos + 1; j < n; ++j) list[j - 1] = list[j];
        s.n_active_list = n - 1;
    }
}

}  // namespace tarnfit
