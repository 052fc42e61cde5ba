// Sparse copies of test data and fits on them, beside the dense ones of
// fit_fixture.h.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "fit_fixture.h"

namespace tarnfit::testing {

// Compressed sparse columns of a Data matrix, with both index widths.
struct Csc {
    std::int32_t M = 0, P = 0;
    std::vector<double> values;
    std::vector<std::int32_t> rows32, starts32;
    std::vector<std::int64_t> rows64, starts64;

    SparseColumns view(int bits) const {
        SparseColumns x;
        x.values = values.data();
        x.index_bits = bits;
        x.rows = bits == 32 ? static_cast<const void*>(rows32.data()) : rows64.data();
        x.starts = bits == 32 ? static_cast<const void*>(starts32.data()) : starts64.data();
        return x;
    }
};

// The non-zeros of d, and the cells (row, column) of `stored` whatever
// their value (stored zeros).
inline Csc to_csc(const Data& d, const std::set<std::pair<int, int>>& stored = {}) {
    Csc c;
    c.M = d.M;
    c.P = d.P;
    c.starts32.push_back(0);
    c.starts64.push_back(0);
    for (std::int32_t k = 0; k < d.P; ++k) {
        for (std::int32_t i = 0; i < d.M; ++i) {
            const double x = d.X[static_cast<std::size_t>(k) * d.M + i];
            if (x == 0.0 && stored.count({i, k}) == 0) continue;
            c.values.push_back(x);
            c.rows32.push_back(i);
            c.rows64.push_back(i);
        }
        c.starts32.push_back(static_cast<std::int32_t>(c.values.size()));
        c.starts64.push_back(static_cast<std::int64_t>(c.values.size()));
    }
    return c;
}

// A record set up for the sparse X, with its storage owned here.
struct SparsePrepared {
    FitState s;
    std::vector<double> alpha;
    std::vector<double> block;

    SparsePrepared(const Csc& c, int bits, const std::vector<double>& T, double TOL)
        : alpha(static_cast<std::size_t>(c.P), std::nan("")) {
        const std::size_t bytes = fit_storage_bytes(c.M, c.P, true);
        block.assign(bytes / sizeof(double) + 1, std::numeric_limits<double>::quiet_NaN());
        init_fit_state(s, c.view(bits), c.M, c.P, T.data(), TOL, alpha.data(),
                       fit_storage_in_block(block.data(), c.M, c.P, true));
    }
};

inline Outcome run(FitState& s, const std::vector<double>& alpha,
                   const std::vector<double>* alpha0) {
    if (alpha0 != nullptr) start_from_weights(s, alpha0->data());
    captured().clear();
    set_progress_sink(capture);
    run_fit(s);
    set_progress_sink(nullptr);
    return {alpha,    s.lambda, s.Q,         s.E_D,       s.E_w, s.N,
            s.passes, s.epoch - 1, s.converged, captured()};
}

inline Outcome fit_sparse(const Csc& c, int bits, const std::vector<double>& T,
                          double TOL = 1e-6, const std::vector<double>* alpha0 = nullptr) {
    SparsePrepared f(c, bits, T, TOL);
    return run(f.s, f.alpha, alpha0);
}

}  // namespace tarnfit::testing
