#include "base/thread_pool.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <new>

#include "base/worker_count.h"

namespace velmora {
namespace {

constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;

// An address inside this module, for finding the module's file.
const char kModuleAnchor = 0;

// Keeps this module mapped for the life of the process: a worker thread that
// loaded the addon may exit and unload it while pool threads still run its
// code.
void pinModuleImage() noexcept {
  Dl_info info{};
  if (::dladdr(&kModuleAnchor, &info) == 0 || info.dli_fname == nullptr) return;
  // The handle is kept forever on purpose; NODELETE makes that permanent.
  (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

std::once_flag poolOnce;
ThreadPool* pool = nullptr;  // never freed

}  // namespace

Parts Parts::ofPool() noexcept { return {std::size_t{ThreadPool::shared().workerCount()} + 1}; }

ThreadPool& ThreadPool::shared() noexcept {
  std::call_once(poolOnce, [] { pool = create(); });
  return *pool;
}

ThreadPool* ThreadPool::create() noexcept {
  pinModuleImage();
  static_assert(alignof(ThreadPool) <= alignof(std::max_align_t));
  // Placement into static storage: creation cannot fail for lack of memory,
  // and nothing runs a destructor at exit.
  alignas(ThreadPool) static unsigned char storage[sizeof(ThreadPool)];
  auto* created = new (storage) ThreadPool();

  const unsigned wanted = systemWorkerCount();
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return created;
  (void)::pthread_attr_setstacksize(&attributes, kWorkerStackBytes);  // keeps the default on failure
  (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);

  // Workers start with every signal blocked, so the host's handlers keep
  // running on the host's own threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
  {
    // Workers wait on the lock until the count is final.
    std::lock_guard<std::mutex> lock(created->mutex_);
    for (unsigned i = 0; i < wanted; ++i) {
      pthread_t thread;
      if (::pthread_create(&thread, &attributes, &ThreadPool::workerMain, created) != 0) break;
      ++created->workers_;
    }
  }
  if (masked) (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  (void)::pthread_attr_destroy(&attributes);
  return created;
}

void* ThreadPool::workerMain(void* pool) noexcept {
  static_cast<ThreadPool*>(pool)->runWorker();
}

void ThreadPool::runWorker() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Task* task = popFront();
    if (task == nullptr) {
      workAvailable_.wait(lock);
      continue;
    }
    runUnlocked(*task, lock);
  }
}

// Runs a task just taken from the queue, without the lock held.
void ThreadPool::runUnlocked(Task& task, std::unique_lock<std::mutex>& lock) noexcept {
  lock.unlock();
  task.run(task.context);
  lock.lock();
  task.state = TaskState::Done;
  taskFinished_.notify_all();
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
  task->state = TaskState::Running;
  return task;
}

void ThreadPool::submit(Task& task) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task.state = TaskState::Queued;
    task.previous = tail_;
    task.next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = &task;
    } else {
      head_ = &task;
    }
    tail_ = &task;
  }
  workAvailable_.notify_one();
}

bool ThreadPool::reclaim(Task& task) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (task.state != TaskState::Queued) return false;
  (task.previous != nullptr ? task.previous->next : head_) = task.next;
  (task.next != nullptr ? task.next->previous : tail_) = task.previous;
  task.previous = task.next = nullptr;
  task.state = TaskState::Done;
  return true;
}

// Helps with queued tasks while the awaited one runs elsewhere.
void ThreadPool::waitFor(Task& task) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  while (task.state != TaskState::Done) {
    if (Task* other = popFront()) {
      runUnlocked(*other, lock);
    } else {
      taskFinished_.wait(lock);
    }
  }
}

}  // namespace velmora
