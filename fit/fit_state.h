// The fit's one record and the operations that keep it.
//
// tarnfit minimises the summed logistic loss
//     E_D = sum_i ln(1 + exp(-t_i (X alpha)_i)),   t_i = 2 T_i - 1,
// plus lambda * E_w, E_w = sum_{k>=1} |alpha_k| (the bias, weight 0, is free),
// with lambda re-estimated from the weights as N / E_w, N the number of
// non-zero non-bias weights.  The fit moves one weight at a time; every
// operation below takes the FitState it works on as its first argument and
// has no other state, so any number of fits can be set up side by side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnfit {

struct ThreadPool;  // null: every loop runs on the calling thread

// The working arrays of one fit.  They must live for the whole fit; their
// contents on entry do not matter.
struct FitStorage {
    std::int32_t* active;       // P flags
    double* neg_margin;         // M
    double* odds;               // M
    double* grad;               // P
    double* curv;               // P
    double* saved_neg_margin;   // M
    double* saved_odds;         // M
    const double** column;      // P pointers into X
    double* t;                  // M targets on the +-1 scale
    double* factor_g;           // M: t o/(1+o), per refresh (scratch between refreshes)
    double* factor_c;           // M: o/(1+o)^2, per refresh (scratch between refreshes)
    std::int32_t* active_list;  // P: indices k >= 1 with active[k] = 1, ascending
    std::int32_t* work_list;    // P: the weights of one refresh
};

// How a fit ended.  run_fit ends converged, at its pass limit or
// interrupted; settle_fit may also end on a cycle of its epochs.
enum class FitStop : std::int32_t { converged, cycle, limit, interrupted };

struct FitState {
    std::int32_t M = 0;  // patterns: the rows of X
    std::int32_t P = 0;  // weights: the columns of X, the bias first

    const double** column = nullptr;  // column[k][i] = X_ik; X is borrowed, never written
    double* t = nullptr;
    double* alpha = nullptr;  // the caller's output storage itself
    std::int32_t* active = nullptr;
    double* neg_margin = nullptr;  // u_i = -t_i (X alpha)_i, kept incrementally
    double* odds = nullptr;        // exp(u_i)
    double* saved_neg_margin = nullptr;
    double* saved_odds = nullptr;
    double* grad = nullptr;  // sum_i t_i X_ik o_i/(1+o_i) = -dE_D/dalpha_k
    double* curv = nullptr;  // sum_i X_ik^2 o_i/(1+o_i)^2 = d2E_D/dalpha_k2
    double* factor_g = nullptr;
    double* factor_c = nullptr;

    // The non-bias weights whose flag is 1, in ascending order, so that a
    // pass over the active set costs its size and not P.
    std::int32_t* active_list = nullptr;
    std::int32_t n_active_list = 0;
    std::int32_t* work_list = nullptr;

    double E_D = 0.0;
    double E_w = 0.0;
    std::int32_t N = 0;
    double Q = 0.0;
    double lambda = 0.0;
    double TOL = 0.0;
    std::int32_t epoch = 0;

    // Outcome of run_fit.
    std::int32_t passes = 0;
    bool converged = false;
    bool interrupted = false;
    FitStop stopped = FitStop::limit;

    // The most passes run_fit makes (kMaxPasses, run_fit.h, by default); set
    // after init_fit_state, which leaves it alone.  Tests raise it.
    std::int32_t max_passes = 10000;

    // Asked once per pass; returning true ends the fit early (interrupted).
    bool (*should_stop)(void* data) = nullptr;
    void* should_stop_data = nullptr;

    ThreadPool* pool = nullptr;
};

// Bytes of one block that fit_storage_in_block can carve the working arrays
// of an M-by-P fit from (alignment slack included).
std::size_t fit_storage_bytes(std::int32_t M, std::int32_t P);
FitStorage fit_storage_in_block(void* block, std::int32_t M, std::int32_t P);

// Sets the record up for a fit from zero weights: alpha = 0, only the bias in
// play, every margin 0 and odds 1, lambda = E_w = N = epoch = 0.  X is M-by-P
// by columns; T holds M targets coded 0/1.  Needs P >= 1.
void init_fit_state(FitState& s, const double* X, std::int32_t M, std::int32_t P,
                    const double* T, double TOL, double* alpha, const FitStorage& storage);

// Moves the freshly initialised record to the weights alpha0 (P values): the
// margins and odds of X alpha0, a flag per non-zero non-bias weight, N and E_w
// of those, and lambda = N / E_w (0 while E_w is 0).  Zero weights leave the
// record exactly as init_fit_state made it.
void start_from_weights(FitState& s, const double* alpha0);

// Folds a change of weight k into every margin and odds; delta is the old
// value minus the new one.  alpha itself is left to the caller.
void apply_weight_change(FitState& s, std::int32_t k, double delta);

// apply_weight_change(s, k[j], delta[j]) for j = 0 .. n-1 in that order,
// with the same bits, and the odds made once at the end instead of once per
// weight.
void apply_weight_changes(FitState& s, const std::int32_t* k, const double* delta, std::int32_t n);

// E_D from the odds, and Q = N ln(E_w) + E_D (Q = E_D while E_w is 0).
void update_statistics(FitState& s);

// Sets flag k and keeps active_list in step with it.
void set_active(FitState& s, std::int32_t k, bool on);

}  // namespace tarnfit
