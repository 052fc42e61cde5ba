#include "fit/thread_pool.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace tarnfit {

struct ThreadPool {
    std::mutex mutex;
    std::condition_variable wake;  // workers wait here for a new run
    std::condition_variable done;  // the caller waits here for the parts
    std::vector<std::thread> workers;
    std::uint64_t generation = 0;
    bool stopping = false;
    void (*job)(void*, int, int) = nullptr;
    void* data = nullptr;
    int parts = 0;
    int pending = 0;
};

namespace {

void worker_loop(ThreadPool* p, int part) {
    std::uint64_t seen = 0;
    for (;;) {
        void (*job)(void*, int, int);
        void* data;
        int parts;
        {
            std::unique_lock<std::mutex> lock(p->mutex);
            p->wake.wait(lock, [&] { return p->stopping || p->generation != seen; });
            if (p->stopping) return;
            seen = p->generation;
            if (part >= p->parts) continue;
            job = p->job;
            data = p->data;
            parts = p->parts;
        }
        job(data, part, parts);
        std::lock_guard<std::mutex> lock(p->mutex);
        if (--p->pending == 0) p->done.notify_one();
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
        if (p->workers.empty()) {
            delete p;
            return nullptr;
        }
    }
    return p;
}

void stop_thread_pool(ThreadPool* p) {
    if (p == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->stopping = true;
    }
    p->wake.notify_all();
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
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->job = job;
        p->data = data;
        p->parts = parts;
        p->pending = parts - 1;
        p->generation += 1;
    }
    p->wake.notify_all();
    job(data, 0, parts);
    std::unique_lock<std::mutex> lock(p->mutex);
    p->done.wait(lock, [&] { return p->pending == 0; });
}

}  // namespace tarnfit
