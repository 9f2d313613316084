// A small pool of worker threads for the pure C++ phase of long calls.
//
// Workers never touch Python objects or the interpreter: they run tasks over
// plain buffers while the calling thread, which takes part in the work, has
// given up the interpreter lock.  The pool is made on first use and lives for
// the process, shared by the package's modules (it is never destroyed, so no
// thread is joined or destroyed while the interpreter exits).  After fork()
// the child's first use makes a new pool: the workers did not survive the
// fork, and the parent's pool is left untouched (its lock may be held).
#pragma once

#include <Python.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace duravuze {

class ThreadPool {
  public:
    // The threads a call may use, the caller's own included: the CPUs this
    // process may run on, or DURAVUZE_THREADS when set (1 turns the pool off),
    // at most kMaxThreads.
    static constexpr int kMaxThreads = 16;

    static int available_threads() {
        int n = 0;
#ifdef CPU_COUNT
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
        if (n <= 0) n = (int)std::thread::hardware_concurrency();
        if (const char* env = std::getenv("DURAVUZE_THREADS")) {
            const int wanted = std::atoi(env);
            if (wanted > 0) n = wanted;
        }
        return std::clamp(n, 1, kMaxThreads);
    }

    // The process's pool, shared by the package's modules; null where it has
    // no worker.  Called with the interpreter lock held, which orders the
    // calls of every thread and module.  The modules keep their own copy of
    // this code (hidden symbols), so the pool is found through the
    // interpreter's dict for extension modules.  A pool made before a fork()
    // has no workers in the child: the child makes its own.
    static ThreadPool* get() {
        static ThreadPool* own = nullptr;  // where the interpreter has no dict to share it through
        PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
        ThreadPool* pool = own;
        if (shared) {
            PyObject* capsule = PyDict_GetItemString(shared, kKey);  // borrowed
            pool = capsule ? static_cast<ThreadPool*>(PyCapsule_GetPointer(capsule, kKey)) : nullptr;
            if (!pool) PyErr_Clear();
        }
        if (!pool || pool->pid_ != getpid()) {
            pool = new (std::nothrow) ThreadPool(available_threads() - 1);
            if (!pool) return nullptr;
            PyObject* capsule = shared ? PyCapsule_New(pool, kKey, nullptr) : nullptr;  // never freed
            if (!capsule || PyDict_SetItemString(shared, kKey, capsule) < 0) {
                PyErr_Clear();
                own = pool;
            }
            Py_XDECREF(capsule);
        }
        return pool->workers_ > 0 ? pool : nullptr;
    }

    int threads() const { return workers_ + 1; }

    // Runs task(k) for k in [0, count) on the workers and the calling thread,
    // and returns when all are done and no worker is still inside the job.
    // The task must not throw.  If another thread is running a job on the
    // pool, the caller runs every task itself.
    template <class Task>
    void run(int count, Task& task) noexcept {
        std::unique_lock busy(run_mutex_, std::try_to_lock);
        if (!busy.owns_lock() || count <= 1) {
            for (int k = 0; k < count; ++k) task(k);
            return;
        }
        Job job{[](void* t, int k) noexcept { (*static_cast<Task*>(t))(k); }, &task, count};
        {
            std::lock_guard lock(mutex_);
            job_ = job;
            next_.store(0, std::memory_order_relaxed);
            remaining_ = count;
            ++generation_;
        }
        wake_.notify_all();
        const int finished = take_tasks(job);
        std::unique_lock lock(mutex_);
        remaining_ -= finished;
        done_.wait(lock, [&] { return remaining_ == 0 && joined_ == 0; });
        job_ = Job{};
    }

  private:
    static constexpr const char* kKey = "Duravuze.thread_pool";

    struct Job {
        void (*fn)(void*, int) noexcept = nullptr;
        void* context = nullptr;
        int count = 0;
    };

    explicit ThreadPool(int workers) {
        for (int k = 0; k < workers; ++k) {
            try {
                std::thread(&ThreadPool::worker, this).detach();
                ++workers_;
            } catch (...) {  // no more threads: work with those there are
                break;
            }
        }
    }

    // Runs tasks of `job` until none is left; returns how many it ran.
    int take_tasks(const Job& job) noexcept {
        int finished = 0;
        for (;;) {
            const int k = next_.fetch_add(1, std::memory_order_relaxed);
            if (k >= job.count) return finished;
            job.fn(job.context, k);
            ++finished;
        }
    }

    [[noreturn]] void worker() noexcept {
        unsigned long seen = 0;
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen && job_.fn != nullptr; });
                seen = generation_;
                job = job_;
                ++joined_;
            }
            const int finished = take_tasks(job);
            std::lock_guard lock(mutex_);
            remaining_ -= finished;
            --joined_;
            if (remaining_ == 0 && joined_ == 0) done_.notify_all();
        }
    }

    int workers_ = 0;
    pid_t pid_ = getpid();  // the process whose threads these are
    std::mutex run_mutex_;  // one job at a time
    std::mutex mutex_;      // guards everything below but next_
    std::condition_variable wake_, done_;
    Job job_;
    std::atomic<int> next_{0};
    int remaining_ = 0;
    int joined_ = 0;  // workers inside the current job
    unsigned long generation_ = 0;
};

}  // namespace duravuze
