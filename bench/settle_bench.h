// tarnfit-bench --settle: the settled driver against the pass-limited one.
#pragma once

namespace tarnfit_bench {

// argv[0] is "--settle"; the rest are its options and dataset names.
int settle_bench_main(int argc, char** argv);

}  // namespace tarnfit_bench
