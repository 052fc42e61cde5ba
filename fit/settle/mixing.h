// Anderson's mixing of the settled driver's descent sweeps (descent.cpp).
// Internal to the settled driver.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnfit::settling {

// The descent mixes each sweep's result with those of this many sweeps
// before (Anderson's mixing).  Measured on the Debian set: a quarter fewer
// column values read than sweeps over the weights whose slope is far off
// between full sweeps, and any depth from 1 to 5 reads about as many.
inline constexpr int kMixDepth = 2;

// Anderson's mixing of the descent's sweeps.  A sweep is a map from the
// model's weights to new ones, linear where the model is quadratic; its
// slow modes (weights that pull against each other, the bias, lambda's
// response) make the plain sweeps converge slowly.  After each sweep the
// point taken is the combination sum_j a_j g_j (sum_j a_j = 1) of the last
// sweeps' results g_j whose changes f_j (result less start) combine to the
// least sum of squares: on a linear map the steps of GMRES.  Each result is
// kept with everything the descent carries that is linear in the weights
// (the step over the patterns z, the bias's step, x_0' C z, s' d, and the
// centred columns' gamma), so that the combination is consistent in all of
// them.
struct Mixing {
    struct Sweep {
        std::vector<double> v, f, z;
        double beta = 0.0, cz0 = 0.0, sd = 0.0, gamma = 0.0;
    };
    std::vector<Sweep> kept;  // oldest first, at most kMixDepth + 1
    std::vector<double> gram, a;

    void clear() { kept.clear(); }

    // Keeps the result of the sweep that started at `before` (z over the M
    // patterns), then returns the combination's coefficients in `a`: false
    // while there is one result only, and where the least squares are out
    // of reach (which starts the mixing afresh).
    bool add(const std::vector<double>& v, const std::vector<double>& before, const double* z,
             std::int32_t M, double beta, double cz0, double sd, double gamma);

    // The combination sum_j a_j x_j of every kept quantity, into the
    // descent's own (z over the M patterns).
    void mix(std::vector<double>& v, double* z, std::int32_t M, double& beta, double& cz0,
             double& sd, double& gamma) const;
};

}  // namespace tarnfit::settling
