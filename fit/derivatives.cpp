#include "fit/derivatives.h"

#include <algorithm>

#include "fit/kernels.h"

namespace tarnfit {

void refresh_derivatives(FitState& s, std::int32_t flag) {
    std::int32_t* idx = s.work_list;
    std::int32_t n = 0;
    if (flag == 1) {
        // The active set is kept as a list; the bias is listed on its own.
        if (s.active[0] == 1) idx[n++] = 0;
        for (std::int32_t j = 0; j < s.n_active_list; ++j) idx[n++] = s.active_list[j];
    } else {
        for (std::int32_t k = 0; k < s.P; ++k)
            if (s.active[k] == flag) idx[n++] = k;
    }
    if (n == 0) return;
    derivative_factors(s.t, s.odds, s.M, s.factor_g, s.factor_c);
    if (flag == 1 && s.packed != nullptr && packed_refresh_pays(n, s.M, s.pool)) {
        // The active set from its copy by rows, made anew only when the set
        // has changed since the last refresh (X itself never changes).
        if (n != s.n_packed || !std::equal(idx, idx + n, s.packed_list)) {
            pack_rows(s.column, idx, n, s.M, s.packed);
            std::copy(idx, idx + n, s.packed_list);
            s.n_packed = n;
        }
        refresh_packed(s.packed, idx, n, s.M, s.factor_g, s.factor_c, s.grad, s.curv);
        return;
    }
    refresh_columns(s.column, idx, n, s.M, s.factor_g, s.factor_c, s.grad, s.curv, s.pool);
}

void refresh_derivative(FitState& s, std::int32_t k) {
    refresh_column(s.column[k], s.t, s.odds, s.M, &s.grad[k], &s.curv[k]);
}

void apply_weight_change_and_refresh(FitState& s, std::int32_t k, double delta) {
    // The factor arrays are free between refreshes: scratch for the step.
    if (s.t_signs)
        update_margins_and_refresh_signs(s.column[k], s.t, delta, s.M, s.neg_margin, s.odds,
                                         &s.grad[k], &s.curv[k], s.pool, s.factor_g, s.factor_c);
    else
        update_margins_and_refresh(s.column[k], s.t, delta, s.M, s.neg_margin, s.odds,
                                   &s.grad[k], &s.curv[k], s.pool, s.factor_g, s.factor_c);
}

}  // namespace tarnfit
