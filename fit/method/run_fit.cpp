#include "fit/method/run_fit.h"

#include "fit/method/optimise_weight.h"
#include "fit/method/select_weight.h"
#include "fit/kernels/thread_pool.h"
#include "progress/progress.h"

namespace tarnfit {

namespace {

// Threads pay for an epoch's sweep over this many elements of X, or for the
// search steps over this many patterns; smaller fits run on one thread.
constexpr double kMinThreadedSweep = 1 << 20;
constexpr std::int32_t kMinThreadedSteps = 1 << 14;

}  // namespace

int fit_threads_for(const FitState& s) {
    if (static_cast<double>(s.M) * s.P < kMinThreadedSweep && s.M < kMinThreadedSteps) return 1;
    const int n = fit_thread_count();
    return s.max_threads > 0 && s.max_threads < n ? s.max_threads : n;
}

static_assert(FitState{}.max_passes == kMaxPasses, "the default pass limit is the method's");

void open_fit(FitState& s) {
    s.epoch = 0;
    s.passes = 0;
    s.converged = false;
    s.interrupted = false;
    s.stopped = FitStop::limit;
    update_statistics(s);
    print_progress(kProgressFormat, 0, s.Q, s.E_w, s.lambda, s.N);
    s.epoch = 1;
}

void close_fit(FitState& s) {
    s.pool = nullptr;
    print_progress("%s", kClearLine);
}

std::int32_t end_epoch(FitState& s) {
    const std::int32_t k = select_weight(s, 0);
    finish_epoch(s, k);
    return k;
}

void finish_epoch(FitState& s, std::int32_t k) {
    if (k != -1) optimise_weight(s, k);
    update_statistics(s);
    print_progress(kProgressFormat, s.epoch, s.Q, s.E_w, s.lambda, s.N);
    s.epoch += 1;
}

void run_fit(FitState& s) {
    // The workers live for this fit only and are joined on the way out.
    ScopedThreadPool threads(fit_threads_for(s));
    s.pool = threads.pool;
    open_fit(s);
    s.end_violation = -1.0;

    while (s.passes < s.max_passes) {
        if (s.should_stop != nullptr && s.should_stop(s.should_stop_data)) {
            s.interrupted = true;
            s.stopped = FitStop::interrupted;
            break;
        }
        std::int32_t r = select_weight(s, 1);
        if (r != -1) {
            optimise_weight(s, r);
        } else {
            // The weights in play are settled: bring in a zero weight.
            r = end_epoch(s);
        }
        if (s.E_w != 0.0) s.lambda = s.N / s.E_w;
        s.passes += 1;
        if (r == -1) {
            s.converged = true;
            s.stopped = FitStop::converged;
            break;
        }
    }
    close_fit(s);
}

}  // namespace tarnfit
