#include "fit/kernels/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARNFIT_PAUSE() _mm_pause()
#else
#define TARNFIT_PAUSE() std::this_thread::yield()
#endif

namespace tarnfit {

// A run is announced by bumping `generation`.  Workers spin on it for a
// short while before they sleep on `wake`: a fit's search steps come tens of
// microseconds apart, less than a sleeping thread takes to wake.  A pool
// with more threads than CPUs never spins: a spinning thread there holds the
// CPU that the thread it waits for needs.
struct ThreadPool {
    std::vector<std::thread> workers;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<int> pending{0};
    std::atomic<int> sleepers{0};
    std::atomic<bool> caller_sleeping{false};
    std::atomic<bool> stopping{false};
    std::chrono::microseconds spin{0};
    std::mutex mutex;
    std::condition_variable wake;  // workers wait here for a run
    std::condition_variable done;  // the caller waits here for the last part
    // The current run; written before `generation` is bumped.
    void (*job)(void*, int, int) = nullptr;
    void* data = nullptr;
    int parts = 0;
};

namespace {

// How long a thread of a pool that fits its CPUs spins before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(100);

void worker_loop(ThreadPool* p, int part) {
    std::uint64_t seen = 0;
    for (;;) {
        // Wait for the next run: spin first (if the pool may), then sleep.
        std::uint64_t now = p->generation.load(std::memory_order_acquire);
        if (now == seen && p->spin.count() > 0) {
            const auto until = std::chrono::steady_clock::now() + p->spin;
            for (int n = 0; now == seen; ++n) {
                TARNFIT_PAUSE();
                now = p->generation.load(std::memory_order_acquire);
                if ((n & 255) == 255 && std::chrono::steady_clock::now() > until) break;
            }
        }
        if (now == seen) {
            std::unique_lock<std::mutex> lock(p->mutex);
            p->sleepers.fetch_add(1);
            p->wake.wait(lock, [&] { return p->generation.load() != seen; });
            p->sleepers.fetch_sub(1);
            now = p->generation.load(std::memory_order_acquire);
        }
        seen = now;
        if (p->stopping.load(std::memory_order_acquire)) return;
        if (part < p->parts) p->job(p->data, part, p->parts);
        // Every worker reports, with or without a part, so that the caller
        // never rewrites the run's fields while one still reads them.  The
        // last one wakes the caller if it sleeps (seq_cst on both sides: it
        // either sees the caller's flag or the caller sees pending at 0).
        if (p->pending.fetch_sub(1) == 1 && p->caller_sleeping.load()) {
            { std::lock_guard<std::mutex> lock(p->mutex); }
            p->done.notify_one();
        }
    }
}

// Bumps the generation and wakes any sleeping worker.
void announce(ThreadPool* p) {
    p->generation.fetch_add(1);
    if (p->sleepers.load() > 0) {
        { std::lock_guard<std::mutex> lock(p->mutex); }
        p->wake.notify_all();
    }
}

#if defined(__linux__)
// CPUs in the affinity mask, with a set large enough for any machine.
int affinity_cpus() {
    for (int n = 1024; n <= (1 << 16); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count;
    }
    return 0;
}

// The text of a small file, or empty.
std::string read_small_file(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        text.assign(buf, n);
        std::fclose(f);
    }
    return text;
}

// The smallest cpu.max quota of this process's cgroup v2 and those above it;
// 0 if none limits it or none can be read.
int cgroup_quota_cpus() {
    const std::string groups = read_small_file("/proc/self/cgroup");
    std::size_t at = groups.rfind("0::", 0) == 0 ? 0 : groups.find("\n0::");
    if (at == std::string::npos) return 0;
    at += groups[at] == '\n' ? 4 : 3;
    std::string path = groups.substr(at, groups.find('\n', at) - at);
    int best = 0;
    for (;;) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        const int q = cpu_quota_cpus(read_small_file("/sys/fs/cgroup" + path + "/cpu.max").c_str());
        if (q > 0 && (best == 0 || q < best)) best = q;
        if (path.empty()) break;
        path.erase(path.rfind('/'));
    }
    return best;
}
#endif

}  // namespace

int cpu_quota_cpus(const char* text) {
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long long quota = std::strtoll(text, &end, 10);
    if (end == text || *end != ' ' || quota <= 0) return 0;  // "max" or not a number
    const char* rest = end + 1;
    const long long period = std::strtoll(rest, &end, 10);
    if (end == rest || period <= 0 || (*end != '\0' && *end != '\n')) return 0;
    const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return cpus > (1 << 20) ? (1 << 20) : static_cast<int>(cpus);
}

int allowed_cpu_count() {
    int n = 0;
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1) ++n;
#elif defined(__linux__)
    n = affinity_cpus();
    const int quota = cgroup_quota_cpus();
    if (quota > 0 && (n == 0 || quota < n)) n = quota;
#endif
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    return n >= 1 ? n : 1;
}

int fit_thread_count() {
    if (const char* env = std::getenv("TARNFIT_NUM_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n >= 1) return n > 64 ? 64 : static_cast<int>(n);
    }
    const int n = allowed_cpu_count();
    return n > 8 ? 8 : n;
}

ThreadPool* start_thread_pool(int threads) {
    if (threads <= 1) return nullptr;
    auto* p = new (std::nothrow) ThreadPool;
    if (p == nullptr) return nullptr;
    p->spin = threads > allowed_cpu_count() ? std::chrono::microseconds(0) : kSpin;
    try {
        p->workers.reserve(static_cast<std::size_t>(threads - 1));
        for (int w = 1; w < threads; ++w) p->workers.emplace_back(worker_loop, p, w);
    } catch (...) {
        // Could not start them all: run with the ones that did start.
    }
    if (p->workers.empty()) {
        delete p;
        return nullptr;
    }
    return p;
}

void stop_thread_pool(ThreadPool* p) {
    if (p == nullptr) return;
    p->stopping.store(true, std::memory_order_release);
    announce(p);
    for (auto& w : p->workers) w.join();
    delete p;
}

int pool_threads(const ThreadPool* p) {
    return p == nullptr ? 1 : static_cast<int>(p->workers.size()) + 1;
}

bool pool_has_own_cpus(const ThreadPool* p) { return p != nullptr && p->spin.count() > 0; }

void pool_run(ThreadPool* p, int parts, void (*job)(void*, int, int), void* data) {
    if (parts > pool_threads(p)) parts = pool_threads(p);
    if (p == nullptr || parts <= 1) {
        for (int part = 0; part < parts; ++part) job(data, part, parts);
        return;
    }
    p->job = job;
    p->data = data;
    p->parts = parts;
    p->pending.store(static_cast<int>(p->workers.size()), std::memory_order_relaxed);
    announce(p);
    job(data, 0, parts);
    // Wait for the other parts: spin briefly where the pool fits its CPUs,
    // then sleep until the last worker reports.
    if (p->pending.load(std::memory_order_acquire) == 0) return;
    if (p->spin.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + p->spin;
        for (int n = 0; p->pending.load(std::memory_order_acquire) != 0; ++n) {
            TARNFIT_PAUSE();
            if ((n & 255) == 255 && std::chrono::steady_clock::now() > until) break;
        }
        if (p->pending.load(std::memory_order_acquire) == 0) return;
    }
    std::unique_lock<std::mutex> lock(p->mutex);
    p->caller_sleeping.store(true);
    p->done.wait(lock, [&] { return p->pending.load() == 0; });
    p->caller_sleeping.store(false);
}

}  // namespace tarnfit
