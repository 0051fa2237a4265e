#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include "binding/napi_edge.h"
#include "encoder/encoder.h"
#include "finish/finish.h"

namespace velmora {

// The finish works of one encoder all write its one path, so they run one
// after another: at most one is queued with Node-API at a time, the rest wait
// here and the complete step of each queues the next. JavaScript thread only.
struct FinishWork;
struct FinishChain {
  napi_env env = nullptr;
  bool busy = false;           // a work of this chain is queued or running
  bool closing = false;        // the environment is shutting down
  bool cleanupHookAdded = false;
  std::deque<std::unique_ptr<FinishWork>> waiting;
};

struct FinishWork {
  std::vector<FrameBufferRef> frameRefs;
  FinishTask task;  // its frame entries point at the bytes that frameRefs keep alive
  Result<void, Failure> result;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  std::shared_ptr<FinishChain> chain;  // set once the work is queued
};

namespace {

// The async resource name, 18 characters.
constexpr std::string_view kResourceName = "velmora:gif-finish";
static_assert(kResourceName.size() == 18);

void executeFinish(napi_env, void* data) {
  auto& work = *static_cast<FinishWork*>(data);
  try {
    work.result = computeFinish(work.task);
  } catch (...) {
    work.result = fail(failureOfCaughtException("the finish work"));
  }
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

// Releases everything of a work that will never run; its promise rejects.
void abandonWork(napi_env env, std::unique_ptr<FinishWork> work, Failure failure) {
  Result<void, Failure> outcome = releaseFrameRefs(env, work->frameRefs);
  if (outcome) outcome = fail(std::move(failure));
  settle(env, work->deferred, std::move(outcome));
  napi_delete_async_work(env, work->work);  // not examined: nothing can be done about it
}

void abandonWaitingWorks(void* data) {
  auto& chain = *static_cast<FinishChain*>(data);
  guardSilent("the finish cleanup hook", [&] {
    chain.cleanupHookAdded = false;
    chain.closing = true;
    // JavaScript cannot run any more, so the promises stay unsettled.
    while (!chain.waiting.empty()) {
      std::unique_ptr<FinishWork> work = std::move(chain.waiting.front());
      chain.waiting.pop_front();
      (void)releaseFrameRefs(chain.env, work->frameRefs);
      napi_delete_async_work(chain.env, work->work);  // not examined: shutting down
    }
  });
}

// Queues the first waiting work that Node-API accepts, or marks the chain idle.
void startNextWork(napi_env env, const std::shared_ptr<FinishChain>& chain) {
  chain->busy = false;
  while (!chain->closing && !chain->waiting.empty()) {
    std::unique_ptr<FinishWork> next = std::move(chain->waiting.front());
    chain->waiting.pop_front();
    const napi_status status = napi_queue_async_work(env, next->work);
    if (status == napi_ok) {
      next->chain = chain;
      next.release();  // the async work owns it now
      chain->busy = true;
      break;
    }
    abandonWork(env, std::move(next), failureFromStatus(status));
  }
  if (chain->waiting.empty() && chain->cleanupHookAdded) {
    napi_remove_env_cleanup_hook(env, abandonWaitingWorks, chain.get());  // not examined: it was added
    chain->cleanupHookAdded = false;
  }
}

void completeFinish(napi_env env, napi_status status, void* data) {
  std::unique_ptr<FinishWork> work(static_cast<FinishWork*>(data));
  bool settled = false;
  std::shared_ptr<FinishChain> chain = std::move(work->chain);
  try {
    Result<void, Failure> outcome = std::exchange(work->result, Result<void, Failure>{});
    Result<void, Failure> released = releaseFrameRefs(env, work->frameRefs);
    if (!released) outcome = std::move(released);
    if (status == napi_cancelled) {
      settled = true;  // never cancelled by us: left unsettled
    } else {
      if (status != napi_ok) outcome = fail(failureFromStatus(status));
      settled = true;
      settle(env, work->deferred, std::move(outcome));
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
  napi_delete_async_work(env, work->work);  // not examined: the work has run
  work.reset();
  guardSilent("the finish complete step", [&] { startNextWork(env, chain); });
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

}  // namespace

Result<napi_value, Failure> finishEncoder(napi_env env, Encoder& encoder) {
  auto frameBytes = currentFrameBytes(env, encoder.frames);
  if (!frameBytes) return fail(std::move(frameBytes).error());
  auto work = std::make_unique<FinishWork>();
  work->task.path = encoder.path;
  work->task.frames = std::move(frameBytes).value();
  work->task.settings = encoder.settings;
  if (!encoder.finishChain) {
    encoder.finishChain = std::make_shared<FinishChain>();
    encoder.finishChain->env = env;
  }
  FinishChain& chain = *encoder.finishChain;
  if (chain.busy) chain.waiting.emplace_back();  // room first, so parking the work cannot fail
  // Nothing above touched the encoder; from here on a failure hands the frames back.
  work->frameRefs = std::move(encoder.frames);
  encoder.frames.clear();

  napi_value promise = nullptr;
  auto queued = [&]() -> Result<void, Failure> {
    napi_value resource = nullptr;
    VELMORA_NAPI_CALL(napi_create_object(env, &resource));
    VELMORA_NAPI_CALL(napi_create_promise(env, &work->deferred, &promise));
    napi_value name = nullptr;
    VELMORA_NAPI_CALL(napi_create_string_utf8(env, kResourceName.data(), kResourceName.size(), &name));
    VELMORA_NAPI_CALL(napi_create_async_work(env, resource, name, executeFinish, completeFinish,
                                             work.get(), &work->work));
    if (chain.busy) {
      if (!chain.cleanupHookAdded) {
        VELMORA_NAPI_CALL(napi_add_env_cleanup_hook(env, abandonWaitingWorks, &chain));
        chain.cleanupHookAdded = true;
      }
      chain.waiting.back() = std::move(work);
      return {};
    }
    work->chain = encoder.finishChain;
    VELMORA_NAPI_CALL(napi_queue_async_work(env, work->work));
    chain.busy = true;
    work.release();  // the async work owns it now
    return {};
  }();
  if (queued) return promise;

  if (chain.busy && !chain.waiting.empty() && !chain.waiting.back()) chain.waiting.pop_back();
  if (work->work != nullptr) napi_delete_async_work(env, work->work);  // not examined: never queued
  if (work->deferred != nullptr) {
    // Nobody holds the promise; resolving only frees the deferred, so its status is not examined.
    napi_value undefined = nullptr;
    if (napi_get_undefined(env, &undefined) == napi_ok) napi_resolve_deferred(env, work->deferred, undefined);
  }
  encoder.frames = std::move(work->frameRefs);
  return fail(std::move(queued).error());
}

}  // namespace velmora
