// [A, B] = tarnfit_halves(CLASSES, SEED, PAIR): the two disjoint halves of
// one complementary pair of subsamples, as ascending 1-based row indices.
// tarnfit_stability calls it; the Python package draws through the same
// function (resample/halves.h), so that a seed gives the same subsamples in
// every host.
//
// CLASSES  M-by-1 class codes, integers 1 .. M (unique(labels)'s third output)
// SEED     an integer 0 .. 2^32-1
// PAIR     the pair's index, an integer 0 .. 2^32-1
//
// As in the fit's gateway, errors leave through mexErrMsgIdAndTxt from
// frames that hold nothing with a destructor.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

#include "mex.h"

#include "resample/halves.h"

namespace {

struct Error {
    const char* id;
    const char* text;
};
constexpr Error kNargin{"tarnfit_halves:nargin", "call it as [A, B] = tarnfit_halves(CLASSES, SEED, PAIR)"};
constexpr Error kNargout{"tarnfit_halves:nargout", "wrong number of output arguments"};
constexpr Error kClasses{"tarnfit_halves:classes", "CLASSES must be a real double column of integer class codes 1 .. M"};
constexpr Error kSeed{"tarnfit_halves:seed", "SEED must be an integer from 0 to 2^32-1"};
constexpr Error kPair{"tarnfit_halves:pair", "PAIR must be an integer from 0 to 2^32-1"};
constexpr Error kNoMemory{"tarnfit_halves:outOfMemory", "out of memory for the draw"};

void fail(const Error& e) { mexErrMsgIdAndTxt(e.id, "%s", e.text); }

bool is_real_double(const mxArray* a) {
    return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a) && mxGetNumberOfDimensions(a) == 2;
}

// A scalar integer 0 .. 2^32-1, as `value`.
bool read_uint32(const mxArray* a, std::uint32_t& value) {
    if (!is_real_double(a) || mxGetNumberOfElements(a) != 1) return false;
    const double v = mxGetPr(a)[0];
    if (!(v >= 0.0 && v <= 4294967295.0) || std::floor(v) != v) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// The draw, with its working storage's failure as false.
bool draw(const std::int32_t* classes, std::int32_t M, std::uint32_t seed, std::uint32_t pair,
          std::int8_t* half) noexcept {
    try {
        return tarnfit::complementary_halves(classes, M, seed, pair, half);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != 3) return fail(kNargin);
    if (nlhs > 2) return fail(kNargout);
    const mxArray* C = prhs[0];
    if (!is_real_double(C) || mxGetN(C) != 1 || mxGetM(C) > 2147483647u) return fail(kClasses);
    const auto M = static_cast<std::int32_t>(mxGetM(C));
    const double* codes = mxGetPr(C);
    for (std::int32_t i = 0; i < M; ++i)
        if (!(codes[i] >= 1.0 && codes[i] <= M) || std::floor(codes[i]) != codes[i])
            return fail(kClasses);
    std::uint32_t seed = 0, pair = 0;
    if (!read_uint32(prhs[1], seed)) return fail(kSeed);
    if (!read_uint32(prhs[2], pair)) return fail(kPair);

    const auto m = static_cast<std::size_t>(M);
    auto* classes = static_cast<std::int32_t*>(mxCalloc(m + 1, sizeof(std::int32_t)));
    auto* half = static_cast<std::int8_t*>(mxCalloc(m + 1, sizeof(std::int8_t)));
    if (classes == nullptr || half == nullptr) return fail(kNoMemory);
    for (std::size_t i = 0; i < m; ++i) classes[i] = static_cast<std::int32_t>(codes[i]) - 1;
    if (!draw(classes, M, seed, pair, half)) return fail(kNoMemory);

    std::size_t sizes[2] = {0, 0};
    for (std::size_t i = 0; i < m; ++i)
        if (half[i] >= 0) ++sizes[static_cast<int>(half[i])];
    // plhs has room for one output when none is asked for.
    const int outputs = nlhs < 1 ? 1 : nlhs;
    double* out[2] = {nullptr, nullptr};
    for (int h = 0; h < outputs; ++h) {
        plhs[h] = mxCreateDoubleMatrix(sizes[h], 1, mxREAL);
        out[h] = mxGetPr(plhs[h]);
    }
    std::size_t next[2] = {0, 0};
    for (std::size_t i = 0; i < m; ++i) {
        const int h = half[i];
        if (h >= 0 && out[h] != nullptr) out[h][next[h]++] = static_cast<double>(i + 1);
    }
}
