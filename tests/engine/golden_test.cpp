// Every bundled fit against its recorded outcome: the default call must keep
// its bits whatever the kernels, the thread count or the build.  Each record
// is a digest of the weights, the statistics, the counts and the progress
// bytes of one fit, raw and standardized, and it must come out the same at 1
// and at 4 threads.
//
// After a change that is meant to alter these fits (none is, so far), write
// the file anew with TARNFIT_GOLDEN_WRITE=PATH and say why in the commit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/csv_data.h"
#include "fit_fixture.h"

namespace tarnfit::testing {
namespace {

struct Digest {
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
    void add(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
    }
    void add(double v) { add(&v, sizeof v); }
    void add(std::int32_t v) { add(&v, sizeof v); }
};

std::string record(const Outcome& r) {
    Digest d;
    for (double a : r.alpha) d.add(a);
    d.add(r.lambda);
    d.add(r.Q);
    d.add(r.E_D);
    d.add(r.E_w);
    d.add(r.N);
    d.add(r.passes);
    d.add(r.epochs);
    d.add(static_cast<std::int32_t>(r.converged));
    d.add(r.progress.data(), r.progress.size());
    char buf[160];
    std::snprintf(buf, sizeof buf, "passes %d epochs %d N %d converged %d lambda %.17g digest %016llx",
                  r.passes, r.epochs, r.N, r.converged ? 1 : 0, r.lambda,
                  static_cast<unsigned long long>(d.h));
    return buf;
}

struct ThreadCount {
    explicit ThreadCount(int n) { setenv("TARNFIT_NUM_THREADS", std::to_string(n).c_str(), 1); }
    ~ThreadCount() { unsetenv("TARNFIT_NUM_THREADS"); }
};

std::map<std::string, std::string> recorded() {
    std::map<std::string, std::string> out;
    std::ifstream in(TARNFIT_GOLDEN_FILE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
        out[line.substr(0, b)] = line.substr(b + 1);
    }
    return out;
}

TEST(GoldenFits, EveryBundledFitKeepsItsBits) {
    // Sanitizer builds run the fits many times slower: the small sets only.
#if defined(TARNFIT_SANITIZED)
    const char* names[] = {"sonar", "ionosphere"};
#else
    const char* names[] = {"all_bcrabl", "breast_cancer", "ionosphere", "sonar", "spam"};
#endif
    const auto want = recorded();
    const char* write = std::getenv("TARNFIT_GOLDEN_WRITE");
    std::string written = "# name variant: outcome of the default fit (TOL 1e-6)\n";
    for (const char* name : names) {
        Data d = bundled_set(name);
        for (const char* variant : {"raw", "standardized"}) {
            if (std::string(variant) == "standardized") standardize(d);
            const std::string key = std::string(name) + " " + variant;
            std::string got;
            for (int threads : {1, 4}) {
                ThreadCount setting(threads);
                const std::string r = record(fit(d));
                if (threads == 1) got = r;
                EXPECT_EQ(r, got) << key << " at " << threads << " threads";
            }
            written += key + " " + got + "\n";
            if (write == nullptr) {
                ASSERT_TRUE(want.count(key)) << key << " is not recorded";
                EXPECT_EQ(got, want.at(key)) << key;
            }
        }
    }
    if (write != nullptr) std::ofstream(write) << written;
}

}  // namespace
}  // namespace tarnfit::testing
