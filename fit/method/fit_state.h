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
    double* factor_g;           // M: t o/(1+o) (see FitState::factors_current)
    double* factor_c;           // M: o/(1+o)^2
    std::int32_t* active_list;  // P: indices k >= 1 with active[k] = 1, ascending
    std::int32_t* work_list;    // P: the weights of one refresh
    double* packed;             // M * kPackedColumns (kernels.h), or null for long columns
    std::int32_t* packed_list;  // kPackedColumns
    std::int32_t* binary;       // P: sparse X, 1 for a column whose stored values are all 1
    // Sparse X (null otherwise): the rows of the column being searched,
    // gathered (FitState::held).
    double* held_t;             // M
    double* held_neg_margin;    // M
    double* held_odds;          // M
    double* held_factor_g;      // M
    double* held_factor_c;      // M
    double* column_bounds;      // 2P (see FitState::column_bounds)
};

// X as compressed sparse columns, the layout of MATLAB's, Octave's and
// scipy's sparse matrices: column k holds values[starts[k] .. starts[k+1])
// in the rows rows[starts[k] .. starts[k+1]), ascending.  The arrays are
// borrowed for the fit and never copied or written.  Rows and starts are
// integers of index_bits bits (32 or 64, signed or not: only values below
// 2^31 for rows and 2^63 for starts are meaningful).  Stored zeros are
// allowed; they give the fit of the same matrix without them.
//
// Centred columns: where `centre` is not null, column k of the matrix is
// its stored values less centre[k] in every row, so that a column centred on
// its mean keeps the storage, and the cost, of its stored values.  Column 0
// must then be the bias's column of ones, stored whole, with centre 0, and
// a column that stores all M rows must have centre 0.
struct SparseColumns {
    const double* values = nullptr;
    const void* rows = nullptr;
    const void* starts = nullptr;  // P + 1 entries, starts[0] = 0
    int index_bits = 64;
    const double* centre = nullptr;  // P offsets, or null for none
};

// Whether X describes a valid M-by-P matrix: index_bits 32 or 64, starts
// from 0 and never falling, rows ascending within each column and below M,
// every stored value finite, and centres (if any) finite and only where
// allowed.  Reads every index once.
bool sparse_columns_valid(const SparseColumns& X, std::int32_t M, std::int32_t P);

// How a fit ended.  run_fit ends converged, at its pass limit or
// interrupted; settle_fit may also end on a cycle of its epochs.
enum class FitStop : std::int32_t { converged, cycle, limit, interrupted };

// "converged", "cycle", "limit" or "interrupted": how hosts name the outcome.
const char* fit_stop_name(FitStop stop);

struct FitState {
    std::int32_t M = 0;  // patterns: the rows of X
    std::int32_t P = 0;  // weights: the columns of X, the bias first

    // Dense X: column[k][i] = X_ik.  Sparse X: column[k] points at the
    // values of a column that stores all M rows (the bias, as a rule), which
    // then runs the dense loops; null for every other column.  X is
    // borrowed, never written.
    const double** column = nullptr;
    SparseColumns sparse{};      // meaningful when is_sparse
    bool is_sparse = false;
    // Sparse X with centred columns (SparseColumns::centre): centre[k] is
    // what column k of the matrix lies below its stored values in every row
    // (column 0 being the bias's column of ones).  Every weight's grad and curv, and every change of a
    // weight, are those of the centred column.  Null otherwise.
    const double* centre = nullptr;
    // Sparse X: binary[k] = 1 when every stored value of column k is 1 (a
    // word's presence, a one-hot code), whose sums need no multiplications.
    std::int32_t* binary = nullptr;
    double* t = nullptr;
    bool t_signs = false;  // every t_i is +1 or -1 (no target of 0.5)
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
    // Dense X: column_bounds[2k] = max_i |X_ik| and column_bounds[2k+1] =
    // sum_i |X_ik| once they are made (column_bound, derivatives.cpp), -1
    // before.
    double* column_bounds = nullptr;
    // True when factor_g[i], factor_c[i] hold pattern_factors(t[i], odds[i])
    // for every pattern i, so that a refresh need not make them again.
    // Whoever changes odds keeps the factors in step or clears the flag.
    bool factors_current = false;
    // A weight whose grad and curv are those of the current margins although
    // no refresh made them (the last search step of that weight made them);
    // a refresh leaves it out.  -1 for none.
    std::int32_t fresh_weight = -1;
    // True when the last refresh_gradients made grad alone for the dense
    // weights it refreshed (all but fresh_weight's curv stale), for
    // refresh_curvature to make the one curv that is needed.
    bool curv_stale = false;

    // Sparse X: the weight whose search (begin_weight_search in
    // derivatives.h) works on copies of its column's rows, -1 for none.
    // held_t[j] and held_neg_margin[j] are t and the margin of the
    // column's j-th stored row; held_changed: the search has moved the
    // margins, and held_odds and the held factors are theirs, to be
    // written back when the search ends.
    std::int32_t held = -1;
    bool held_changed = false;
    double* held_t = nullptr;
    double* held_neg_margin = nullptr;
    double* held_odds = nullptr;
    double* held_factor_g = nullptr;
    double* held_factor_c = nullptr;

    // The non-bias weights whose flag is 1, in ascending order, so that a
    // pass over the active set costs its size and not P.
    std::int32_t* active_list = nullptr;
    std::int32_t n_active_list = 0;
    std::int32_t* work_list = nullptr;

    // A copy by rows of the columns packed_list[0..n_packed), the active set
    // of an earlier refresh (refresh_derivatives); null where M is too
    // large for one, n_packed = -1 before the first.
    double* packed = nullptr;
    std::int32_t* packed_list = nullptr;
    std::int32_t n_packed = -1;
    // How many times set_active has changed a flag, and that count when the
    // copy was last found to hold the weights in play.
    std::uint64_t active_changes = 0;
    std::uint64_t packed_changes = 0;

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
    // The most weights in play (the bias included) that settle_fit settles
    // by Newton's steps on their dense system (where those pay); more are
    // settled by descent on a model (settle.h).  Tests lower it to run the
    // descent on small sets.
    std::int32_t settle_max_newton = 2048;

    // Asked once per pass; returning true ends the fit early (interrupted).
    bool (*should_stop)(void* data) = nullptr;
    void* should_stop_data = nullptr;

    // The most threads this fit's drivers start (0: fit_thread_count()).  A
    // host that runs several fits at once shares the CPUs out among them;
    // the weights do not depend on it.
    std::int32_t max_threads = 0;

    // What a driver found of its end at margins made afresh from its
    // weights: the largest violation of the conditions and the lambda it
    // held them at (-1: not found).  check_end takes it where its own
    // fresh margins and lambda are those, rather than find it again.
    double end_violation = -1.0;
    double end_lambda = 0.0;

    ThreadPool* pool = nullptr;
};

// Bytes of one block that fit_storage_in_block can carve the working arrays
// of an M-by-P fit from (alignment slack included).
// sparse_x: for a fit of sparse X, which needs no copy of the active
// columns by rows (FitStorage::packed is null) but five more doubles per
// pattern for the rows of the column being searched.
std::size_t fit_storage_bytes(std::int32_t M, std::int32_t P, bool sparse_x = false);
FitStorage fit_storage_in_block(void* block, std::int32_t M, std::int32_t P,
                                bool sparse_x = false);

// The machine's memory in bytes, or 0 where the system does not say: a host
// compares fit_storage_bytes with it before asking for a block that could
// never be had.
double physical_memory();

// Sets the record up for a fit from zero weights: alpha = 0, only the bias in
// play, every margin 0 and odds 1, lambda = E_w = N = epoch = 0.  X is M-by-P
// by columns; T holds M targets coded 0/1.  Needs P >= 1.
void init_fit_state(FitState& s, const double* X, std::int32_t M, std::int32_t P,
                    const double* T, double TOL, double* alpha, const FitStorage& storage);

// The same for X as compressed sparse columns (sparse_columns_valid must
// hold; nothing here checks it).  The fit gives the very bits of the dense
// fit of the same matrix, at a cost in proportion to the stored values of
// the columns it touches plus what is per pattern.
void init_fit_state(FitState& s, const SparseColumns& X, std::int32_t M, std::int32_t P,
                    const double* T, double TOL, double* alpha, const FitStorage& storage);

// Moves the freshly initialised record to the weights alpha0 (P values): the
// margins and odds of X alpha0, a flag per non-zero non-bias weight, N and E_w
// of those, and lambda = N / E_w (0 while E_w is 0).  Zero weights leave the
// record exactly as init_fit_state made it.
void start_from_weights(FitState& s, const double* alpha0);

// Makes every margin and odds afresh from the weights in alpha, with none of
// the rounding that running updates gather (after large excursions of the
// weights it can reach the conditions' TOL); flags, N, E_w and lambda are
// left as they are.
void remake_margins(FitState& s);

// Folds a change of weight k into every margin and odds; delta is the old
// value minus the new one.  alpha itself is left to the caller.
void apply_weight_change(FitState& s, std::int32_t k, double delta);

// apply_weight_change(s, k[j], delta[j]) for j = 0 .. n-1 in that order,
// with the same bits, and the odds made once at the end instead of once per
// weight.
void apply_weight_changes(FitState& s, const std::int32_t* k, const double* delta, std::int32_t n);

// Folds a change of the weights whose margin change is known pattern by
// pattern, step_i = (X alpha_new - X alpha_old)_i, into every margin and
// odds, with no pass over the columns.  alpha itself is left to the caller.
void move_margins(FitState& s, const double* step);

// E_D from the odds, and Q = N ln(E_w) + E_D (Q = E_D while E_w is 0).
void update_statistics(FitState& s);

// Sets flag k and keeps active_list in step with it.
void set_active(FitState& s, std::int32_t k, bool on);

// What column k lies below its stored values in every row: 0 but for the
// centred columns of sparse X.
inline double column_centre(const FitState& s, std::int32_t k) {
    return s.centre != nullptr ? s.centre[k] : 0.0;
}

}  // namespace tarnfit
