// A small pool of worker threads for the fit's large loops.  run_fit starts
// one at most per fit (and only for fits large enough to gain from it) and
// joins it before it returns.  Workers run kernel code only: they never call
// the host, print, or touch anything but the arrays of their own part.
#pragma once

#include <cstdint>

namespace tarnfit {

struct ThreadPool;

// Threads a fit may use: TARNFIT_NUM_THREADS if set to a number >= 1 (at
// most 64), else allowed_cpu_count(), at most 8.  1 means no threads at all.
int fit_thread_count();

// The CPUs this process may run on: its affinity mask (sched_getaffinity on
// Linux, GetProcessAffinityMask on Windows), lowered by a cgroup v2 CPU quota
// (cpu.max of the process's cgroup or any cgroup above it) where one can be
// read.  At least 1.
int allowed_cpu_count();

// The CPUs that a cgroup v2 cpu.max text ("QUOTA PERIOD", or "max PERIOD")
// grants: QUOTA / PERIOD rounded up, at least 1; 0 for no limit or a text
// that is not of that form.
int cpu_quota_cpus(const char* cpu_max);

// A pool of `threads` - 1 workers (the caller is the last one); null when
// threads <= 1 or the threads could not be started.  When the pool has more
// threads than allowed_cpu_count(), its threads never spin while they wait:
// they sleep, so that they do not take the CPU of the thread they wait for.
ThreadPool* start_thread_pool(int threads);
void stop_thread_pool(ThreadPool* pool);  // joins every worker; null is fine

// Threads that take part in a run: the workers plus the caller.
int pool_threads(const ThreadPool* pool);

// True when the pool has no more threads than allowed CPUs (its threads may
// spin while they wait); false for null.
bool pool_has_own_cpus(const ThreadPool* pool);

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
