// A small pool of worker threads for the fit's large loops.  run_fit starts
// one at most per fit (and only for fits large enough to gain from it) and
// joins it before it returns.  Workers run kernel code only: they never call
// the host, print, or touch anything but the arrays of their own part.
#pragma once

#include <cstdint>

namespace tarnfit {

struct ThreadPool;

// Threads a fit may use: TARNFIT_NUM_THREADS if set to a number >= 1 (at
// most 64), else the machine's cores, at most 8.  1 means no threads at all.
int fit_thread_count();

// A pool of `threads` - 1 workers (the caller is the last one); null when
// threads <= 1 or the threads could not be started.
ThreadPool* start_thread_pool(int threads);
void stop_thread_pool(ThreadPool* pool);  // joins every worker; null is fine

// Threads that take part in a run: the workers plus the caller.
int pool_threads(const ThreadPool* pool);

// Calls job(data, part, parts) for part = 0 .. parts-1, each on its own
// thread (the caller takes part 0), and returns when all are done.  parts is
// at most pool_threads(pool).
void pool_run(ThreadPool* pool, int parts, void (*job)(void* data, int part, int parts),
              void* data);

// Starts a pool for the scope of one fit and stops it on every way out.
struct ScopedThreadPool {
    ThreadPool* pool;
    explicit ScopedThreadPool(int threads) : pool(start_thread_pool(threads)) {}
    ~ScopedThreadPool() { stop_thread_pool(pool); }
    ScopedThreadPool(const ScopedThreadPool&) = delete;
    ScopedThreadPool& operator=(const ScopedThreadPool&) = delete;
};

}  // namespace tarnfit
