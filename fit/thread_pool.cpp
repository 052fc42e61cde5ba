#include "fit/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARNFIT_PAUSE() _mm_pause()
#else
#define TARNFIT_PAUSE() std::this_thread::yield()
#endif

namespace tarnfit {

// A run is announced by bumping `generation`.  Workers spin on it for a
// while before they sleep on `wake`: a fit's search steps come tens of
// microseconds apart, far less than a sleeping thread takes to wake.
struct ThreadPool {
    std::vector<std::thread> workers;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<int> pending{0};
    std::atomic<int> sleepers{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable wake;
    // The current run; written before `generation` is bumped.
    void (*job)(void*, int, int) = nullptr;
    void* data = nullptr;
    int parts = 0;
};

namespace {

constexpr auto kSpin = std::chrono::microseconds(300);

void worker_loop(ThreadPool* p, int part) {
    std::uint64_t seen = 0;
    for (;;) {
        // Wait for the next run: spin first, then sleep.
        std::uint64_t now = p->generation.load(std::memory_order_acquire);
        if (now == seen) {
            const auto until = std::chrono::steady_clock::now() + kSpin;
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
        // never rewrites the run's fields while one still reads them.
        p->pending.fetch_sub(1, std::memory_order_acq_rel);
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

}  // namespace

int fit_thread_count() {
    if (const char* env = std::getenv("TARNFIT_NUM_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n >= 1) return n > 64 ? 64 : static_cast<int>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    if (hw == 0) return 1;
    return hw > 8 ? 8 : static_cast<int>(hw);
}

ThreadPool* start_thread_pool(int threads) {
    if (threads <= 1) return nullptr;
    auto* p = new (std::nothrow) ThreadPool;
    if (p == nullptr) return nullptr;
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
    for (int n = 0; p->pending.load(std::memory_order_acquire) != 0; ++n) {
        if (n < 100000)
            TARNFIT_PAUSE();
        else
            std::this_thread::yield();
    }
}

}  // namespace tarnfit
