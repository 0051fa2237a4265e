// The process-wide data-parallel pool: fork-join of two tasks, a helper that
// runs a function over contiguous index ranges, and detached jobs (whole
// finishes) that nobody joins.
//
// Created at first use and never destroyed (the addon image is pinned so its
// code outlives any environment that loaded it). Its worker count is fixed at
// creation by systemWorkerCount (worker_count.h).
//
// Tasks must not throw. A task may itself fork and join: a joiner never waits
// for a task that no thread has started, so nesting cannot deadlock.
//
// Each idle thread sleeps on a word of its own, so new work wakes one thread
// and a task's end wakes only its joiner, if that one sleeps at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace velmora {

// Where the first `part` of `parts` equal shares of `count` ends. parts is at
// least 1 and at most 65535.
constexpr std::size_t shareEnd(std::size_t count, std::size_t part, std::size_t parts) noexcept {
  return count / parts * part + count % parts * part / parts;
}

// The parts each of `jobs` finishes that share a pool of `parts` gets: all of
// them alone, an equal share of them when several run or wait, and one
// (every step serial, no fork-join) once there are as many finishes as
// parts. jobs counts the asking finish too.
constexpr std::size_t partsEach(std::size_t parts, std::size_t jobs) noexcept {
  if (jobs <= 1) return parts;
  return parts / jobs > 0 ? parts / jobs : 1;
}

// How many pieces a step is cut into for the shared pool. Resolved once at
// the top of a finish and handed down, so every step of one finish cuts the
// same way. One piece runs every step on the calling thread in plain serial
// order; the output is the same for every count.
struct Parts {
  std::size_t count = 1;

  static Parts of(std::size_t count) noexcept { return {count > 0 ? count : 1}; }
  // The pool's worker count + 1: the calling thread works too.
  static Parts ofPool() noexcept;
  // For a detached job that starts now, or a job made ThreadPool::Sharing:
  // its share of ofPool() among the jobs queued or running (see partsEach).
  static Parts ofPoolShare() noexcept;
  bool serial() const noexcept { return count <= 1; }
};

class ThreadPool {
 public:
  static constexpr std::size_t kMaxParts = 65535;

  // The pool, created on the first call. Creating it never fails: threads that
  // cannot be started are left out, and with none every task runs on the
  // calling thread.
  static ThreadPool& shared() noexcept;

  unsigned workerCount() const noexcept { return workers_; }

  // Runs both and returns when both have finished; `first` on this thread,
  // `second` on a worker when one is free, else on this thread too.
  template <class First, class Second>
  void join(First&& first, Second&& second) noexcept {
    Task task{&invoke<std::remove_reference_t<Second>>, &second};
    if (workers_ == 0) {
      first();
      second();
      return;
    }
    submit(task);
    first();
    // Taken by another thread: done already, or waited for (helping meanwhile).
    if (task.state.load(std::memory_order_acquire) == TaskState::Done) return;
    if (reclaim(task)) {
      second();
    } else {
      waitFor(task);
    }
  }

  // Calls fn(begin, end) for min(parts, count) contiguous ranges that cover
  // [0, count) in order, by recursive halving with join. Returns when all are
  // done. The ranges depend only on count and parts.
  template <class Fn>
  void forEachRange(std::size_t count, std::size_t parts, Fn&& fn) noexcept {
    if (count == 0) return;
    if (parts > count) parts = count;
    if (parts > kMaxParts) parts = kMaxParts;
    if (parts == 0) parts = 1;
    runRanges(0, count, parts, fn);
  }

  // Work that nobody joins: the top level of a finish. Lives where its owner
  // keeps it until `run` returns; calling `run` is the pool's last use of it.
  // A detached job may fork and join, but never waits for another one.
  struct Detached {
    void (*run)(Detached& self) noexcept = nullptr;
    Detached* next = nullptr;  // the pool's
  };

  // Runs `job` on a runner thread, after the detached jobs queued before it.
  // The runners are threads of their own beside the workers, as many as
  // detachedLimit(): they stand where the caller of a join stands (Parts
  // counts it), so a finish gets the workers plus its runner, and no more
  // finishes run at once than there are runners. Workers and waiting
  // joiners never take a detached job (a joiner would hold up its own finish
  // by a whole other). With no runner it runs here and now.
  void detach(Detached& job) noexcept;

  // Takes back a detached job that no runner has started: true when it was
  // still queued and now never runs, false when it has started (or run).
  bool withdraw(Detached& job) noexcept;

  // How many detached jobs may run at once: the runner threads.
  std::size_t detachedLimit() const noexcept { return runners_; }

  // Detached jobs queued or running now. A hint for sharing the workers: it
  // may be stale by the time it is used.
  std::size_t detachedInFlight() const noexcept { return detachedInFlight_.load(std::memory_order_relaxed); }

  // A job that shares the workers as a detached one does but runs on a
  // thread of its own (a stream's step, on libuv's): counted among the jobs
  // sharing the pool while it lives, so Parts::ofPoolShare() gives it and
  // the finishes beside it their share.
  class Sharing {
   public:
    explicit Sharing(ThreadPool& pool) noexcept : pool_(pool) {
      pool_.sharing_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Sharing() { pool_.sharing_.fetch_sub(1, std::memory_order_relaxed); }
    Sharing(const Sharing&) = delete;
    Sharing& operator=(const Sharing&) = delete;

   private:
    ThreadPool& pool_;
  };

  // The jobs sharing the workers now: detached ones and Sharing ones. A hint
  // as detachedInFlight() is.
  std::size_t jobsSharing() const noexcept {
    return detachedInFlight() + sharing_.load(std::memory_order_relaxed);
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

 private:
  enum class TaskState : std::uint8_t { Queued, Running, Done };

  // A thread with nothing to run, asleep on `woken` until a waker sets it.
  // Lives on that thread's stack.
  struct Sleeper {
    std::atomic<std::uint32_t> woken{0};
    Sleeper* next = nullptr;
    Sleeper* previous = nullptr;
    bool asleep = false;  // linked into its list of sleepers
  };

  // Lives on the joiner's stack; linked into the queue while Queued.
  struct Task {
    void (*run)(void* context) noexcept;
    void* context;
    Task* previous = nullptr;
    Task* next = nullptr;
    Sleeper* joiner = nullptr;  // the joiner, while it sleeps waiting for this task
    // Written under mutex_; read without it by the joiner (Done: it may return).
    std::atomic<TaskState> state{TaskState::Queued};
  };

  template <class F>
  static void invoke(void* context) noexcept {
    (*static_cast<F*>(context))();
  }

  template <class Fn>
  void runRanges(std::size_t begin, std::size_t end, std::size_t parts, Fn& fn) noexcept {
    if (parts == 1) {
      fn(begin, end);
      return;
    }
    const std::size_t leftParts = parts / 2;
    const std::size_t middle = begin + shareEnd(end - begin, leftParts, parts);
    join([&] { runRanges(begin, middle, leftParts, fn); },
         [&] { runRanges(middle, end, parts - leftParts, fn); });
  }

  ThreadPool() noexcept = default;
  static ThreadPool* create() noexcept;
  void submit(Task& task) noexcept;
  bool reclaim(Task& task) noexcept;
  void waitFor(Task& task) noexcept;
  Task* popFront() noexcept;
  Detached* popDetached() noexcept;
  Sleeper* markDone(Task& task) noexcept;
  void runTaken(Task& task, Sleeper*& toWake, std::unique_lock<std::mutex>& lock) noexcept;
  bool helpOnce(Sleeper*& toWake, std::unique_lock<std::mutex>& lock) noexcept;
  static void sleep(Sleeper& self, Sleeper*& list, std::unique_lock<std::mutex>& lock) noexcept;
  static Sleeper* takeSleeper(Sleeper* sleeper, Sleeper*& list) noexcept;
  Sleeper* takeAnySleeper() noexcept;
  static void wake(Sleeper& sleeper) noexcept;
  [[noreturn]] void runWorker() noexcept;
  [[noreturn]] void runRunner() noexcept;
  static void workerMain(void* pool) noexcept;
  static void runnerMain(void* pool) noexcept;

  // Lock invariants, all under mutex_:
  // - head_/tail_ link exactly the tasks whose state is Queued, oldest first;
  // - a task leaves the queue only by becoming Running (popFront) or by its
  //   joiner taking it back (reclaim);
  // - the thread that made a task Running is the only one touching it until it
  //   sets Done; from then on only its joiner does, which owns its storage;
  // - a joiner never returns while its task is Queued or Running;
  // - idleWorkers_ and sleepingJoiners_ link exactly the Sleepers whose
  //   `asleep` is set, newest first; a thread sleeps only when it has nothing
  //   to take (and, for a joiner, its task is not Done), and whoever takes it
  //   out of its list wakes it;
  // - detachedHead_/detachedTail_ link the detached jobs not yet started,
  //   oldest first.
  // The pool is never destroyed, so workers may use these members forever.
  std::mutex mutex_;
  Task* head_ = nullptr;
  Task* tail_ = nullptr;
  Sleeper* idleWorkers_ = nullptr;
  Sleeper* idleRunners_ = nullptr;
  Sleeper* sleepingJoiners_ = nullptr;
  Detached* detachedHead_ = nullptr;
  Detached* detachedTail_ = nullptr;
  // From detach to the end of run, or to withdraw; written under mutex_, read
  // without it.
  std::atomic<std::size_t> detachedInFlight_{0};
  std::atomic<std::size_t> sharing_{0};  // Sharing objects alive
  unsigned workers_ = 0;  // fixed once creation returns
  unsigned runners_ = 0;  // fixed once creation returns
};

}  // namespace velmora
