// The sparse section of tarnfit-bench (sparse_bench.cpp).
#pragma once

// tarnfit-bench --sparse [options]: see sparse_bench.cpp.  Returns the exit
// status: 1 when a sparse fit's results differ from the dense fit's.
int sparse_bench_main(int argc, char** argv);
