#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/allocate.h"
#include "base/platform.h"
#include "base/thread_pool.h"
#include "binding/napi_edge.h"
#include "encoder/encoder.h"
#include "finish/finish.h"

namespace velmora {

// The finish works of one encoder all write its one path, so they run one
// after another: at most one is handed to the pool at a time, the rest wait
// here, oldest first, and the complete step of each starts the next.
// JavaScript thread only.
struct FinishWork;
struct FinishChain {
  napi_env env = nullptr;
  bool busy = false;           // a work of this chain is queued or running
  bool closing = false;        // the environment is shutting down
  bool cleanupHookAdded = false;
  FinishWork* firstWaiting = nullptr;  // owned; linked through FinishWork::nextWaiting
  FinishWork* lastWaiting = nullptr;
};

// What the caller's signal, the progress callback and the work share. Kept
// alive by whoever may still reach it: the work, the abort listener (until
// the listener is collected) and the progress channel (until it is closed).
struct ProgressReport {
  FinishPhase phase;
  std::size_t done;
  std::size_t total;
  std::optional<FitChoice> chosen;  // the budget's last fitting report only
};

struct FinishShared {
  std::atomic<bool> stop = false;
  // Reports not yet handed to the callback, oldest first. The channel only
  // wakes the JavaScript thread; whatever is still here when the work
  // completes is delivered before the promise settles, so no phase is missed
  // when the completion overtakes the channel.
  std::mutex reportMutex;
  std::deque<ProgressReport> undelivered;
  // JavaScript thread only from here on.
  bool aborted = false;   // the signal fired
  bool settled = false;   // the promise is settled: no progress call any more
  napi_ref thrown = nullptr;  // what the progress callback threw
};

// Reports are sent at most about every 16 ms, and the first of each phase
// always, so every phase is heard of at least once.
class WorkControl final : public FinishControl {
 public:
  bool stopRequested() const noexcept override {
    return shared_ && shared_->stop.load(std::memory_order_relaxed);
  }

  void progress(FinishPhase phase, std::size_t done, std::size_t total) noexcept override;
  void fitted(std::size_t done, std::size_t total, FitChoice chosen) noexcept override;

  std::shared_ptr<FinishShared> shared_;
  napi_threadsafe_function channel_ = nullptr;

 private:
  // `always`: a report that is never skipped for the interval.
  void send(const ProgressReport& report, bool always) noexcept;

  static constexpr std::chrono::milliseconds kInterval{16};
  std::mutex mutex_;
  std::optional<FinishPhase> lastPhase_;
  std::chrono::steady_clock::time_point lastSent_{};
};

// A finish work's run on the pool: its top level runs there as a detached
// job, not on a libuv thread, so the application's own fs and crypto calls
// never queue behind finishes. The result comes back through `completion`,
// whose async context (the resource "velmora:gif-finish", made when finish
// was called) the promise settles in.
//
// Shared by the JavaScript thread, the pool thread and the environment
// cleanup hook. The pool thread uses `work` and `completion` until it sets
// `done`, and nothing of the run after that; the JavaScript side waits for
// `done` before it frees the work, both when the completion arrives and when
// the environment ends first.
struct FinishRun : ThreadPool::Detached {
  FinishWork* work = nullptr;  // owned by the run from start to completion; JavaScript thread
  napi_threadsafe_function completion = nullptr;
  std::shared_ptr<FinishRun> keepAlive;  // the pool's hold, from start to the end of its run
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;  // the pool thread has let go of the work and the completion

  void waitDone() {
    std::unique_lock lock(mutex);
    doneChanged.wait(lock, [&] { return done; });
  }
};

struct FinishWork {
  std::vector<FrameBufferRef> frameRefs;
  FinishTask task;  // its frame entries point at the bytes that frameRefs keep alive
  bool toBuffer = false;
  Result<void, Failure> result;
  std::vector<std::uint8_t> bytes;  // the stream, for a finishToBuffer
  napi_deferred deferred = nullptr;
  std::shared_ptr<FinishRun> run;      // made with the promise; its completion is open until the run ends
  std::shared_ptr<FinishChain> chain;  // set once the work is started
  FinishWork* nextWaiting = nullptr;
  WorkControl control;
  napi_ref signal = nullptr;
  napi_ref abortListener = nullptr;
  napi_ref onProgress = nullptr;
};

namespace {

// The async resource name, 18 characters.
constexpr std::string_view kResourceName = "velmora:gif-finish";
static_assert(kResourceName.size() == 18);
constexpr std::string_view kAbortMessage = "The operation was aborted";

constexpr std::string_view phaseName(FinishPhase phase) {
  switch (phase) {
    case FinishPhase::Sampling:
      return "sampling";
    case FinishPhase::Training:
      return "training";
    case FinishPhase::Indexing:
      return "indexing";
    case FinishPhase::Fitting:
      return "fitting";
    case FinishPhase::Writing:
      return "writing";
  }
  return "writing";
}

}  // namespace

void WorkControl::progress(FinishPhase phase, std::size_t done, std::size_t total) noexcept {
  send({phase, done, total, std::nullopt}, phase == FinishPhase::Writing && done == total);
}

void WorkControl::fitted(std::size_t done, std::size_t total, FitChoice chosen) noexcept {
  send({FinishPhase::Fitting, done, total, chosen}, true);
}

void WorkControl::send(const ProgressReport& report, bool always) noexcept {
  if (channel_ == nullptr) return;
  {
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const bool newPhase = lastPhase_ != report.phase;
    if (!newPhase && !always && now - lastSent_ < kInterval) return;
    lastPhase_ = report.phase;
    lastSent_ = now;
  }
  {
    const std::lock_guard lock(shared_->reportMutex);
    // A report lost for lack of memory is no failure of the work.
    if (!tryAllocate([&] { shared_->undelivered.push_back(report); })) return;
  }
  (void)napi_call_threadsafe_function(channel_, nullptr, napi_tsfn_nonblocking);
}

namespace {

void executeFinish(FinishWork& work) noexcept {
  // Chosen as the finish starts: among many finishes, each takes its share of
  // the workers; the bytes are the same for any count.
  const Parts parts = Parts::ofPoolShare();
  try {
    if (work.toBuffer) {
      auto bytes = computeFinishToMemory(work.task, parts);
      if (bytes) {
        work.bytes = std::move(bytes).value();
      } else {
        work.result = fail(std::move(bytes).error());
      }
    } else {
      work.result = computeFinish(work.task, parts);
    }
  } catch (...) {
    work.result = fail(failureOfCaughtException("the finish work"));
  }
}

// An error like those of Node's own APIs when a signal aborts them.
Result<napi_value, Failure> makeAbortError(napi_env env, napi_value reason) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  napi_value name = nullptr;
  VELMORA_NAPI_CALL(napi_create_string_utf8(env, "ABORT_ERR", NAPI_AUTO_LENGTH, &code));
  VELMORA_NAPI_CALL(napi_create_string_utf8(env, kAbortMessage.data(), kAbortMessage.size(), &message));
  VELMORA_NAPI_CALL(napi_create_error(env, code, message, &error));
  VELMORA_NAPI_CALL(napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name));
  VELMORA_NAPI_CALL(napi_set_named_property(env, error, "name", name));
  VELMORA_NAPI_CALL(napi_set_named_property(env, error, "cause", reason));
  return error;
}

Result<napi_value, Failure> abortErrorOf(napi_env env, napi_value signal) {
  napi_value reason = nullptr;
  VELMORA_NAPI_CALL(napi_get_named_property(env, signal, "reason", &reason));
  return makeAbortError(env, reason);
}

Result<napi_value, Failure> referenced(napi_env env, napi_ref reference) {
  napi_value value = nullptr;
  VELMORA_NAPI_CALL(napi_get_reference_value(env, reference, &value));
  return value;
}

void settle(napi_env env, napi_deferred deferred, Result<void, Failure> outcome) {
  // Settling statuses are not examined: the promise has no other way to learn.
  if (outcome) {
    napi_value undefined = nullptr;
    const napi_status status = napi_get_undefined(env, &undefined);
    if (status == napi_ok) {
      napi_resolve_deferred(env, deferred, undefined);
      return;
    }
    outcome = fail(failureFromStatus(status));
  }
  napi_reject_deferred(env, deferred, makeJsError(env, std::move(outcome).error()));
}

// Stops listening to the signal and closes the progress channel; the promise
// is about to settle. Each step goes on after a failing one.
Result<void, Failure> detachCallerHooks(napi_env env, FinishWork& work) {
  Result<void, Failure> first;
  const auto keep = [&](Result<void, Failure> step) {
    if (!step && first) first = std::move(step);
  };
  if (work.control.shared_) work.control.shared_->settled = true;
  if (work.signal != nullptr && work.abortListener != nullptr) {
    keep([&]() -> Result<void, Failure> {
      VELMORA_TRY_ASSIGN(signal, referenced(env, work.signal));
      VELMORA_TRY_ASSIGN(listener, referenced(env, work.abortListener));
      napi_value remove = nullptr;
      napi_value type = nullptr;
      VELMORA_NAPI_CALL(napi_get_named_property(env, signal, "removeEventListener", &remove));
      VELMORA_NAPI_CALL(napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &type));
      napi_value args[2] = {type, listener};
      VELMORA_NAPI_CALL(napi_call_function(env, signal, remove, 2, args, nullptr));
      return {};
    }());
  }
  if (work.abortListener != nullptr) {
    const napi_status status = napi_delete_reference(env, work.abortListener);
    if (status != napi_ok) keep(fail(failureFromStatus(status)));
    work.abortListener = nullptr;
  }
  if (work.control.channel_ != nullptr) {
    const napi_status status = napi_release_threadsafe_function(work.control.channel_, napi_tsfn_abort);
    if (status != napi_ok) keep(fail(failureFromStatus(status)));
    work.control.channel_ = nullptr;
  }
  return first;
}

// The signal's listener: asks the work to stop at its next step or frame.
napi_value onAbort(napi_env env, napi_callback_info info) {
  return guardMember(env, "the finish abort listener", [&]() -> Result<napi_value, Failure> {
    void* data = nullptr;
    std::size_t argc = 0;
    VELMORA_NAPI_CALL(napi_get_cb_info(env, info, &argc, nullptr, nullptr, &data));
    auto& shared = **static_cast<std::shared_ptr<FinishShared>*>(data);
    shared.aborted = true;
    shared.stop = true;
    napi_value undefined = nullptr;
    VELMORA_NAPI_CALL(napi_get_undefined(env, &undefined));
    return undefined;
  });
}

// Calls the progress callback with one report. A throw is kept as the work's
// outcome and asks the work to stop.
Result<void, Failure> callProgress(napi_env env, napi_value callback, FinishShared& shared,
                                   const ProgressReport& report) {
  napi_value event = nullptr;
  napi_value phase = nullptr;
  napi_value done = nullptr;
  napi_value total = nullptr;
  const std::string_view name = phaseName(report.phase);
  VELMORA_NAPI_CALL(napi_create_object(env, &event));
  VELMORA_NAPI_CALL(napi_create_string_utf8(env, name.data(), name.size(), &phase));
  VELMORA_NAPI_CALL(napi_create_double(env, static_cast<double>(report.done), &done));
  VELMORA_NAPI_CALL(napi_create_double(env, static_cast<double>(report.total), &total));
  VELMORA_NAPI_CALL(napi_set_named_property(env, event, "phase", phase));
  VELMORA_NAPI_CALL(napi_set_named_property(env, event, "done", done));
  VELMORA_NAPI_CALL(napi_set_named_property(env, event, "total", total));
  if (report.chosen) {
    napi_value lossy = nullptr;
    napi_value colors = nullptr;
    VELMORA_NAPI_CALL(napi_create_uint32(env, report.chosen->lossy, &lossy));
    VELMORA_NAPI_CALL(napi_create_uint32(env, report.chosen->colors, &colors));
    VELMORA_NAPI_CALL(napi_set_named_property(env, event, "lossy", lossy));
    VELMORA_NAPI_CALL(napi_set_named_property(env, event, "colors", colors));
  }
  napi_value undefined = nullptr;
  VELMORA_NAPI_CALL(napi_get_undefined(env, &undefined));
  const napi_status called = napi_call_function(env, undefined, callback, 1, &event, nullptr);
  if (called == napi_pending_exception) {
    napi_value thrown = nullptr;
    VELMORA_NAPI_CALL(napi_get_and_clear_last_exception(env, &thrown));
    VELMORA_NAPI_CALL(napi_create_reference(env, thrown, 1, &shared.thrown));
    shared.stop = true;
    return {};
  }
  VELMORA_NAPI_CALL(called);
  return {};
}

// Hands every report still waiting to the callback, oldest first, until one
// throws.
Result<void, Failure> deliverWaitingReports(napi_env env, napi_value callback, FinishShared& shared) {
  while (!shared.settled && shared.thrown == nullptr) {
    ProgressReport report;
    {
      const std::lock_guard lock(shared.reportMutex);
      if (shared.undelivered.empty()) break;
      report = shared.undelivered.front();
      shared.undelivered.pop_front();
    }
    VELMORA_TRY(callProgress(env, callback, shared, report));
  }
  return {};
}

// Runs on the JavaScript thread when the channel wakes it; env is null when
// the channel is closed.
void deliverProgress(napi_env env, napi_value callback, void* context, void*) {
  if (env == nullptr || callback == nullptr) return;
  guardSilent("the progress callback", [&] {
    FinishShared& shared = **static_cast<std::shared_ptr<FinishShared>*>(context);
    // A report that could not be made is dropped; the work goes on.
    (void)deliverWaitingReports(env, callback, shared);
  });
}

// Before the promise of a work that ran settles: the reports the channel has
// not delivered yet.
Result<void, Failure> deliverWaitingProgress(napi_env env, FinishWork& work) {
  const std::shared_ptr<FinishShared>& shared = work.control.shared_;
  if (!shared || work.onProgress == nullptr || shared->aborted) return {};
  VELMORA_TRY_ASSIGN(callback, referenced(env, work.onProgress));
  return deliverWaitingReports(env, callback, *shared);
}

// Listens to the signal and opens the progress channel, as the request asks.
// The stop flag is there for every work: the environment's end stops it too.
Result<void, Failure> attachCallerHooks(napi_env env, FinishWork& work, const FinishRequest& request) {
  work.control.shared_ = std::make_shared<FinishShared>();
  work.task.control = &work.control;
  if (request.signal == nullptr && request.onProgress == nullptr) return {};
  if (request.signal != nullptr) {
    VELMORA_NAPI_CALL(napi_create_reference(env, request.signal, 1, &work.signal));
    napi_value listener = nullptr;
    auto holder = std::make_unique<std::shared_ptr<FinishShared>>(work.control.shared_);
    VELMORA_NAPI_CALL(napi_create_function(env, "onAbort", NAPI_AUTO_LENGTH, onAbort, holder.get(), &listener));
    VELMORA_NAPI_CALL(napi_add_finalizer(
        env, listener, holder.get(),
        [](napi_env, void* data, void*) { delete static_cast<std::shared_ptr<FinishShared>*>(data); }, nullptr,
        nullptr));
    holder.release();  // the listener's finaliser frees it
    VELMORA_NAPI_CALL(napi_create_reference(env, listener, 1, &work.abortListener));
    napi_value add = nullptr;
    napi_value type = nullptr;
    VELMORA_NAPI_CALL(napi_get_named_property(env, request.signal, "addEventListener", &add));
    VELMORA_NAPI_CALL(napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &type));
    napi_value args[2] = {type, listener};
    VELMORA_NAPI_CALL(napi_call_function(env, request.signal, add, 2, args, nullptr));
  }
  if (request.onProgress != nullptr) {
    VELMORA_NAPI_CALL(napi_create_reference(env, request.onProgress, 1, &work.onProgress));
    napi_value name = nullptr;
    VELMORA_NAPI_CALL(napi_create_string_utf8(env, kResourceName.data(), kResourceName.size(), &name));
    auto context = std::make_unique<std::shared_ptr<FinishShared>>(work.control.shared_);
    VELMORA_NAPI_CALL(napi_create_threadsafe_function(
        env, request.onProgress, nullptr, name, 0, 1, context.get(),
        [](napi_env, void* data, void*) { delete static_cast<std::shared_ptr<FinishShared>*>(data); },
        context.get(), deliverProgress, &work.control.channel_));
    context.release();  // the channel's finaliser frees it
    // The channel alone must not keep the process alive.
    VELMORA_NAPI_CALL(napi_unref_threadsafe_function(env, work.control.channel_));
  }
  return {};
}

// How the promise of a work that ran settles.
struct Settlement {
  bool resolve;
  napi_value value;
};

// A stop the caller asked for wins over the work's own outcome: the value a
// progress callback threw, else an AbortError (the file of an aborted finish
// is removed, also when the work got to its end first).
Result<Settlement, Failure> settlementOf(napi_env env, FinishWork& work, Result<void, Failure> result) {
  const std::shared_ptr<FinishShared>& shared = work.control.shared_;
  if (shared && shared->thrown != nullptr) {
    VELMORA_TRY_ASSIGN(thrown, referenced(env, shared->thrown));
    return Settlement{false, thrown};
  }
  if (shared && shared->aborted) {
    if (result && !work.toBuffer) (void)platform::removeFile(work.task.path.c_str());
    VELMORA_TRY_ASSIGN(signal, referenced(env, work.signal));
    VELMORA_TRY_ASSIGN(error, abortErrorOf(env, signal));
    return Settlement{false, error};
  }
  if (!result) return fail(std::move(result).error());
  if (work.toBuffer) {
    VELMORA_TRY_ASSIGN(buffer, bufferOf(env, work.bytes));
    return Settlement{true, buffer};
  }
  napi_value undefined = nullptr;
  VELMORA_NAPI_CALL(napi_get_undefined(env, &undefined));
  return Settlement{true, undefined};
}

// Frees the references a work holds beyond its frames.
void releaseHookRefs(napi_env env, FinishWork& work) {
  // Not examined: each is released once, and nothing else holds them.
  if (work.signal != nullptr) napi_delete_reference(env, work.signal);
  work.signal = nullptr;
  if (work.onProgress != nullptr) napi_delete_reference(env, work.onProgress);
  work.onProgress = nullptr;
  if (work.control.shared_ && work.control.shared_->thrown != nullptr) {
    napi_delete_reference(env, work.control.shared_->thrown);
    work.control.shared_->thrown = nullptr;
  }
}

// Closes the completion of a work that will not run.
void closeCompletion(FinishWork& work) noexcept {
  if (!work.run || work.run->completion == nullptr) return;
  // Not examined: the channel is closed either way once the environment ends.
  napi_release_threadsafe_function(std::exchange(work.run->completion, nullptr), napi_tsfn_abort);
}

// Releases everything of a work that will never run; its promise rejects.
void abandonWork(napi_env env, std::unique_ptr<FinishWork> work, Failure failure) {
  Result<void, Failure> outcome = releaseFrameRefs(env, work->frameRefs);
  Result<void, Failure> detached = detachCallerHooks(env, *work);
  if (outcome) outcome = std::move(detached);
  if (outcome) outcome = fail(std::move(failure));
  settle(env, work->deferred, std::move(outcome));
  releaseHookRefs(env, *work);
  closeCompletion(*work);
}

// Frees a work whose promise can no longer settle: the environment is ending
// (and closes every completion channel itself).
void dropWork(napi_env env, std::unique_ptr<FinishWork> work) {
  (void)releaseFrameRefs(env, work->frameRefs);
  (void)detachCallerHooks(env, *work);
  releaseHookRefs(env, *work);
  if (work->run) work->run->completion = nullptr;
}

std::unique_ptr<FinishWork> takeFirstWaiting(FinishChain& chain) noexcept {
  std::unique_ptr<FinishWork> work(chain.firstWaiting);
  if (work) {
    chain.firstWaiting = work->nextWaiting;
    if (chain.firstWaiting == nullptr) chain.lastWaiting = nullptr;
    work->nextWaiting = nullptr;
  }
  return work;
}

void appendWaiting(FinishChain& chain, std::unique_ptr<FinishWork> work) noexcept {
  FinishWork* added = work.release();
  (chain.lastWaiting != nullptr ? chain.lastWaiting->nextWaiting : chain.firstWaiting) = added;
  chain.lastWaiting = added;
}

void abandonWaitingWorks(void* data) {
  auto& chain = *static_cast<FinishChain*>(data);
  guardSilent("the finish cleanup hook", [&] {
    chain.cleanupHookAdded = false;
    chain.closing = true;
    // JavaScript cannot run any more, so the promises stay unsettled.
    while (std::unique_ptr<FinishWork> work = takeFirstWaiting(chain)) dropWork(chain.env, std::move(work));
  });
}

// The pool's part of a finish: the whole computation, then the completion is
// sent, and the run's `done` set last.
void runOnPool(ThreadPool::Detached& job) noexcept {
  auto& run = static_cast<FinishRun&>(job);
  const std::shared_ptr<FinishRun> hold = std::move(run.keepAlive);
  executeFinish(*run.work);
  const napi_threadsafe_function completion = run.completion;
  // On napi_closing the environment is ending and the channel may be gone:
  // its cleanup hook, which waits for `done`, frees the work.
  if (napi_call_threadsafe_function(completion, nullptr, napi_tsfn_nonblocking) != napi_closing) {
    napi_release_threadsafe_function(completion, napi_tsfn_release);  // not examined: this thread's last use
  }
  // Notified under the lock: ordered before all the waiter does next, also for
  // a race checker that cannot see the reference count of an uninstrumented build.
  const std::lock_guard lock(run.mutex);
  run.done = true;
  run.doneChanged.notify_all();
}

// The environment is ending while the pool has this finish: the frames'
// memory belongs to the environment, so a finish not started yet is taken
// back, and a running one is stopped and waited for, before the environment
// frees it. Added after the completion channel, so it runs before the
// channel's own cleanup.
void stopRunningWork(void* data) {
  auto& run = *static_cast<FinishRun*>(data);
  guardSilent("the finish cleanup hook", [&] {
    if (run.work == nullptr) return;
    if (ThreadPool::shared().withdraw(run)) {
      run.done = true;  // never ran; the work and the channel still hold the run
      run.keepAlive.reset();
    } else {
      if (run.work->control.shared_) run.work->control.shared_->stop = true;
      run.waitDone();
    }
    std::unique_ptr<FinishWork> work(std::exchange(run.work, nullptr));
    const napi_env env = work->chain->env;
    dropWork(env, std::move(work));
  });
}

// Hands a work to the pool; on failure it stays with the caller.
Result<void, Failure> startWork(napi_env env, std::unique_ptr<FinishWork>& work,
                                const std::shared_ptr<FinishChain>& chain) {
  FinishRun& run = *work->run;
  VELMORA_NAPI_CALL(napi_add_env_cleanup_hook(env, stopRunningWork, &run));
  work->chain = chain;
  run.work = work.release();  // the run owns it now
  run.run = runOnPool;
  run.keepAlive = run.work->run;
  ThreadPool::shared().detach(run);
  return {};
}

// Starts the first waiting work that can start, or marks the chain idle.
void startNextWork(napi_env env, const std::shared_ptr<FinishChain>& chain) {
  chain->busy = false;
  while (!chain->closing && chain->firstWaiting != nullptr) {
    std::unique_ptr<FinishWork> next = takeFirstWaiting(*chain);
    Result<void, Failure> started = startWork(env, next, chain);
    if (started) {
      chain->busy = true;
      break;
    }
    abandonWork(env, std::move(next), std::move(started).error());
  }
  if (chain->firstWaiting == nullptr && chain->cleanupHookAdded) {
    napi_remove_env_cleanup_hook(env, abandonWaitingWorks, chain.get());  // not examined: it was added
    chain->cleanupHookAdded = false;
  }
}

void completeFinish(napi_env env, std::unique_ptr<FinishWork> work) {
  bool settled = false;
  std::shared_ptr<FinishChain> chain = std::move(work->chain);
  try {
    Result<void, Failure> result = std::exchange(work->result, Result<void, Failure>{});
    Result<void, Failure> released = releaseFrameRefs(env, work->frameRefs);
    Result<void, Failure> delivered = result ? deliverWaitingProgress(env, *work) : Result<void, Failure>{};
    Result<void, Failure> detached = detachCallerHooks(env, *work);
    if (!delivered && detached) detached = std::move(delivered);
    Result<Settlement, Failure> outcome = settlementOf(env, *work, std::move(result));
    if (!released) outcome = fail(std::move(released).error());
    if (!detached) outcome = fail(std::move(detached).error());
    settled = true;
    // Settling statuses are not examined: the promise has no other way to learn.
    if (!outcome) {
      napi_reject_deferred(env, work->deferred, makeJsError(env, std::move(outcome).error()));
    } else if (outcome.value().resolve) {
      napi_resolve_deferred(env, work->deferred, outcome.value().value);
    } else {
      napi_reject_deferred(env, work->deferred, outcome.value().value);
    }
  } catch (...) {
    Failure failure = failureOfCaughtException("the finish complete step");
    if (!settled) {
      try {
        settle(env, work->deferred, fail(std::move(failure)));
      } catch (...) {
        failureOfCaughtException("the finish complete step");
      }
    }
  }
  releaseHookRefs(env, *work);
  work.reset();
  guardSilent("the finish complete step", [&] { startNextWork(env, chain); });
}

// Runs on the JavaScript thread, in the finish's async context, when the pool
// sent the completion; env is null when the channel is closed instead.
void onCompletion(napi_env env, napi_value, void* context, void*) {
  if (env == nullptr) return;
  FinishRun& run = **static_cast<std::shared_ptr<FinishRun>*>(context);
  // The pool thread is between sending and letting go: a short wait.
  run.waitDone();
  std::unique_ptr<FinishWork> work(std::exchange(run.work, nullptr));
  if (!work) return;  // the environment's cleanup took it
  run.completion = nullptr;
  napi_remove_env_cleanup_hook(env, stopRunningWork, &run);  // not examined: it was added
  completeFinish(env, std::move(work));
}

// The completion channel and its async context, made when finish is called so
// that async_hooks and AsyncLocalStorage see the finish where it was asked for.
Result<void, Failure> openCompletion(napi_env env, FinishWork& work) {
  work.run = std::make_shared<FinishRun>();
  napi_value resource = nullptr;
  napi_value name = nullptr;
  VELMORA_NAPI_CALL(napi_create_object(env, &resource));
  VELMORA_NAPI_CALL(napi_create_string_utf8(env, kResourceName.data(), kResourceName.size(), &name));
  auto context = std::make_unique<std::shared_ptr<FinishRun>>(work.run);
  VELMORA_NAPI_CALL(napi_create_threadsafe_function(
      env, nullptr, resource, name, 0, 1, context.get(),
      [](napi_env, void* data, void*) { delete static_cast<std::shared_ptr<FinishRun>*>(data); }, context.get(),
      onCompletion, &work.run->completion));
  context.release();  // the channel's finaliser frees it
  return {};
}

}  // namespace

Result<void, Failure> releaseFrameRefs(napi_env env, std::vector<FrameBufferRef>& frames) {
  Result<void, Failure> first;
  for (FrameBufferRef& frame : frames) {
    napi_status status = napi_reference_unref(env, frame.buffer, &frame.refCount);
    if (status == napi_ok && frame.refCount != 0) continue;  // held elsewhere too: not ours to delete
    if (status == napi_ok) status = napi_delete_reference(env, frame.buffer);
    if (status != napi_ok && first) first = fail(failureFromStatus(status));
  }
  frames.clear();
  return first;
}

namespace {

// A Buffer's memory may have been detached or transferred since addFrame; the
// address taken then would point at freed memory. Reading each Buffer's bytes
// afresh here turns such a frame into one without pixels.
Result<std::vector<FrameEntry>, Failure> currentFrameBytes(napi_env env,
                                                           const std::vector<FrameBufferRef>& frames) {
  std::vector<FrameEntry> entries;
  entries.reserve(frames.size());
  for (const FrameBufferRef& frame : frames) {
    napi_value buffer = nullptr;
    VELMORA_NAPI_CALL(napi_get_reference_value(env, frame.buffer, &buffer));
    Result<BufferBytes, Failure> bytes = readBuffer(env, buffer);
    if (!bytes) return fail(std::move(bytes).error());
    const BufferBytes current = bytes.value();
    entries.push_back({current.data, current.data == nullptr ? 0 : current.length});
  }
  return entries;
}

// Frames with a delay of their own give every frame one; the others keep the
// frame rate's.
std::vector<std::uint16_t> frameDelaysOf(const Encoder& encoder) {
  std::vector<std::uint16_t> delays;
  bool any = false;
  for (const FrameBufferRef& frame : encoder.frames) any = any || frame.delay.has_value();
  if (!any) return delays;
  const auto rateDelay = static_cast<std::uint16_t>(1000 / std::max<unsigned>(encoder.settings.frameRate, 1) / 10);
  delays.reserve(encoder.frames.size());
  for (const FrameBufferRef& frame : encoder.frames) delays.push_back(frame.delay.value_or(rateDelay));
  return delays;
}

Result<bool, Failure> signalAborted(napi_env env, napi_value signal) {
  napi_value aborted = nullptr;
  bool flag = false;
  VELMORA_NAPI_CALL(napi_get_named_property(env, signal, "aborted", &aborted));
  VELMORA_NAPI_CALL(napi_get_value_bool(env, aborted, &flag));
  return flag;
}

// An aborted signal rejects at once, before any frame is taken.
Result<napi_value, Failure> rejectedAtOnce(napi_env env, napi_value signal) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  VELMORA_TRY_ASSIGN(error, abortErrorOf(env, signal));
  VELMORA_NAPI_CALL(napi_create_promise(env, &deferred, &promise));
  VELMORA_NAPI_CALL(napi_reject_deferred(env, deferred, error));
  return promise;
}

}  // namespace

Result<napi_value, Failure> finishEncoder(napi_env env, Encoder& encoder, const FinishRequest& request) {
  if (request.signal != nullptr) {
    VELMORA_TRY_ASSIGN(aborted, signalAborted(env, request.signal));
    if (aborted) return rejectedAtOnce(env, request.signal);
  }
  auto frameBytes = currentFrameBytes(env, encoder.frames);
  if (!frameBytes) return fail(std::move(frameBytes).error());
  auto work = std::make_unique<FinishWork>();
  work->task.path = encoder.path;
  work->task.frames = std::move(frameBytes).value();
  work->task.settings = encoder.settings;
  work->task.frameDelays = frameDelaysOf(encoder);
  work->toBuffer = request.toBuffer;
  if (!encoder.finishChain) {
    encoder.finishChain = std::make_shared<FinishChain>();
    encoder.finishChain->env = env;
  }
  FinishChain& chain = *encoder.finishChain;
  // Nothing above touched the encoder; from here on a failure hands the frames back.
  work->frameRefs = std::move(encoder.frames);
  encoder.frames.clear();

  napi_value promise = nullptr;
  auto queued = [&]() -> Result<void, Failure> {
    VELMORA_NAPI_CALL(napi_create_promise(env, &work->deferred, &promise));
    VELMORA_TRY(attachCallerHooks(env, *work, request));
    VELMORA_TRY(openCompletion(env, *work));
    if (chain.busy) {
      if (!chain.cleanupHookAdded) {
        VELMORA_NAPI_CALL(napi_add_env_cleanup_hook(env, abandonWaitingWorks, &chain));
        chain.cleanupHookAdded = true;
      }
      appendWaiting(chain, std::move(work));
      return {};
    }
    VELMORA_TRY(startWork(env, work, encoder.finishChain));
    chain.busy = true;
    return {};
  }();
  if (queued) return promise;

  closeCompletion(*work);
  (void)detachCallerHooks(env, *work);
  releaseHookRefs(env, *work);
  if (work->deferred != nullptr) {
    // Nobody holds the promise; resolving only frees the deferred, so its status is not examined.
    napi_value undefined = nullptr;
    if (napi_get_undefined(env, &undefined) == napi_ok) napi_resolve_deferred(env, work->deferred, undefined);
  }
  encoder.frames = std::move(work->frameRefs);
  return fail(std::move(queued).error());
}

}  // namespace velmora
