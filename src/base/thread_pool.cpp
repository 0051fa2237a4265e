#include "base/thread_pool.h"

#include <new>
#include <utility>

#include "base/platform.h"
#include "base/worker_count.h"

namespace velmora {
namespace {

std::once_flag poolOnce;
ThreadPool* pool = nullptr;  // never freed

}  // namespace

Parts Parts::ofPool() noexcept { return {std::size_t{ThreadPool::shared().workerCount()} + 1}; }

// Finishes that split every step over all workers while others do the same
// pay for fork-join and wake-ups with nothing gained: the cores are busy
// anyway. Sharing the parts keeps one finish alone as fast as before and
// brings a loaded one down to the CPU of a serial run.
Parts Parts::ofPoolShare() noexcept {
  const ThreadPool& pool = ThreadPool::shared();
  return {partsEach(std::size_t{pool.workerCount()} + 1, pool.jobsSharing())};
}

ThreadPool& ThreadPool::shared() noexcept {
  std::call_once(poolOnce, [] { pool = create(); });
  return *pool;
}

ThreadPool* ThreadPool::create() noexcept {
  // A worker thread that loaded the addon may exit and unload it while pool
  // threads still run its code.
  platform::pinThisModule();
  static_assert(alignof(ThreadPool) <= alignof(std::max_align_t));
  // Placement into static storage: creation cannot fail for lack of memory,
  // and nothing runs a destructor at exit.
  alignas(ThreadPool) static unsigned char storage[sizeof(ThreadPool)];
  auto* created = new (storage) ThreadPool();

  const unsigned wanted = systemWorkerCount();
  {
    // Workers and runners wait on the lock until the counts are final.
    std::lock_guard<std::mutex> lock(created->mutex_);
    static const platform::ThreadStart workerStart{&ThreadPool::workerMain, created};
    static const platform::ThreadStart runnerStart{&ThreadPool::runnerMain, created};
    created->workers_ = platform::startDetachedThreads(wanted, workerStart);
    // One finish keeps only a few workers busy on average (not all its steps
    // split: about five of fifteen on the benchmark's medium animation), so
    // several finishes share the workers at once, as many as there are
    // workers: 30 finishes of medium started together went from 39 to 50-56
    // per second with 8 runners instead of 4, and once the finishes needed
    // less CPU, from 68-79 with 8 to 76-85 with 15, their mean time to
    // finish unchanged (231-267 ms against 240-277).
    created->runners_ = platform::startDetachedThreads(platform::finishThreadsFor(created->workers_), runnerStart);
  }
  return created;
}

void ThreadPool::workerMain(void* pool) noexcept {
  static_cast<ThreadPool*>(pool)->runWorker();
}

void ThreadPool::runnerMain(void* pool) noexcept {
  static_cast<ThreadPool*>(pool)->runRunner();
}

void ThreadPool::runRunner() noexcept {
  Sleeper self;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (Detached* job = popDetached()) {
      lock.unlock();
      job->run(*job);
      lock.lock();
      detachedInFlight_.fetch_sub(1, std::memory_order_relaxed);
    } else {
      sleep(self, idleRunners_, lock);
    }
  }
}

void ThreadPool::runWorker() noexcept {
  Sleeper self;
  Sleeper* toWake = nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!helpOnce(toWake, lock)) sleep(self, idleWorkers_, lock);
  }
}

// One step of a thread that is free, with the lock held: runs a queued task,
// or wakes the joiner of the task run last; false when there was neither.
bool ThreadPool::helpOnce(Sleeper*& toWake, std::unique_lock<std::mutex>& lock) noexcept {
  if (Task* task = popFront()) {
    runTaken(*task, toWake, lock);
  } else if (toWake != nullptr) {
    lock.unlock();
    wake(*std::exchange(toWake, nullptr));
    lock.lock();
  } else {
    return false;
  }
  return true;
}

// Runs a task just taken from the queue without the lock, first waking the
// joiner of the one before; returns with the lock held and `toWake` set to
// this task's sleeping joiner, if any.
void ThreadPool::runTaken(Task& task, Sleeper*& toWake, std::unique_lock<std::mutex>& lock) noexcept {
  lock.unlock();
  if (toWake != nullptr) wake(*std::exchange(toWake, nullptr));
  task.run(task.context);
  lock.lock();
  toWake = markDone(task);
}

// Under the lock. The task's storage may be gone once it is Done, so its
// joiner is read first.
ThreadPool::Sleeper* ThreadPool::markDone(Task& task) noexcept {
  Sleeper* joiner = takeSleeper(task.joiner, sleepingJoiners_);
  task.state.store(TaskState::Done, std::memory_order_release);
  return joiner;
}

// Under the lock: takes `sleeper` (the newest one of `list` when null) out of
// `list`, or yields null when it is not asleep. The caller wakes it.
ThreadPool::Sleeper* ThreadPool::takeSleeper(Sleeper* sleeper, Sleeper*& list) noexcept {
  if (sleeper == nullptr) sleeper = list;
  if (sleeper == nullptr || !sleeper->asleep) return nullptr;
  (sleeper->previous != nullptr ? sleeper->previous->next : list) = sleeper->next;
  if (sleeper->next != nullptr) sleeper->next->previous = sleeper->previous;
  sleeper->next = sleeper->previous = nullptr;
  sleeper->asleep = false;
  return sleeper;
}

// Under the lock: an idle worker, else a sleeping joiner, for a forked task.
ThreadPool::Sleeper* ThreadPool::takeAnySleeper() noexcept {
  if (Sleeper* worker = takeSleeper(nullptr, idleWorkers_)) return worker;
  return takeSleeper(nullptr, sleepingJoiners_);
}

// Called with the lock held; returns with it held once a waker took this
// thread out of `list`.
void ThreadPool::sleep(Sleeper& self, Sleeper*& list, std::unique_lock<std::mutex>& lock) noexcept {
  self.woken.store(0, std::memory_order_relaxed);
  self.asleep = true;
  self.previous = nullptr;
  self.next = list;
  if (list != nullptr) list->previous = &self;
  list = &self;
  lock.unlock();
  while (self.woken.load(std::memory_order_acquire) == 0) platform::waitWhileEquals(self.woken, 0);
  lock.lock();
}

// Without the lock. Once `woken` is set the sleeper may return and its stack
// be reused: the notification that follows only names the word's address to
// the kernel, and a sleeper that finds its word unset sleeps again.
void ThreadPool::wake(Sleeper& sleeper) noexcept {
  sleeper.woken.store(1, std::memory_order_release);
  platform::wakeOne(sleeper.woken);
}

ThreadPool::Task* ThreadPool::popFront() noexcept {
  Task* task = head_;
  if (task == nullptr) return nullptr;
  head_ = task->next;
  if (head_ != nullptr) {
    head_->previous = nullptr;
  } else {
    tail_ = nullptr;
  }
  task->next = nullptr;
  task->state.store(TaskState::Running, std::memory_order_relaxed);
  return task;
}

void ThreadPool::submit(Task& task) noexcept {
  Sleeper* sleeper = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task.previous = tail_;
    task.next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = &task;
    } else {
      head_ = &task;
    }
    tail_ = &task;
    sleeper = takeAnySleeper();
  }
  if (sleeper != nullptr) wake(*sleeper);
}

// Under the lock: the oldest detached job.
ThreadPool::Detached* ThreadPool::popDetached() noexcept {
  Detached* job = detachedHead_;
  if (job == nullptr) return nullptr;
  detachedHead_ = job->next;
  if (detachedHead_ == nullptr) detachedTail_ = nullptr;
  job->next = nullptr;
  return job;
}

void ThreadPool::detach(Detached& job) noexcept {
  if (runners_ == 0) {
    job.run(job);
    return;
  }
  Sleeper* sleeper = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job.next = nullptr;
    (detachedTail_ != nullptr ? detachedTail_->next : detachedHead_) = &job;
    detachedTail_ = &job;
    detachedInFlight_.fetch_add(1, std::memory_order_relaxed);
    sleeper = takeSleeper(nullptr, idleRunners_);
  }
  if (sleeper != nullptr) wake(*sleeper);
}

bool ThreadPool::withdraw(Detached& job) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  Detached* previous = nullptr;
  for (Detached* queued = detachedHead_; queued != nullptr; previous = queued, queued = queued->next) {
    if (queued != &job) continue;
    (previous != nullptr ? previous->next : detachedHead_) = job.next;
    if (detachedTail_ == &job) detachedTail_ = previous;
    job.next = nullptr;
    detachedInFlight_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool ThreadPool::reclaim(Task& task) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (task.state.load(std::memory_order_relaxed) != TaskState::Queued) return false;
  (task.previous != nullptr ? task.previous->next : head_) = task.next;
  (task.next != nullptr ? task.next->previous : tail_) = task.previous;
  task.previous = task.next = nullptr;
  task.state.store(TaskState::Done, std::memory_order_relaxed);
  return true;
}

// Helps with queued tasks while the awaited one runs elsewhere; sleeps when
// there are none, until its task ends or new work comes.
void ThreadPool::waitFor(Task& task) noexcept {
  Sleeper self;
  Sleeper* toWake = nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  while (task.state.load(std::memory_order_relaxed) != TaskState::Done) {
    if (!helpOnce(toWake, lock)) {
      task.joiner = &self;
      sleep(self, sleepingJoiners_, lock);
      task.joiner = nullptr;
    }
  }
  // Woken for new work but leaving: another sleeper takes it over.
  Sleeper* successor = head_ != nullptr ? takeAnySleeper() : nullptr;
  lock.unlock();
  if (toWake != nullptr) wake(*toWake);
  if (successor != nullptr) wake(*successor);
}

}  // namespace velmora
