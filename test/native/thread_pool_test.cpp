/*
 * Checks the worker count computed from a CPU budget, and how the shared thread pool splits,
 * joins, detaches and withdraws work. The worker count, share and parts arithmetic is compared
 * with fixed values, while the other tests drive the pool that ThreadPool::shared() returns, so a
 * job left over from one test can still be there in the next. Tasks report through atomics or
 * through slots of their own, and the tests read the results after a join or after waiting on an
 * atomic count. Detached jobs belong to the test that queues them and carry pointers to its
 * counters.
 */
#include "base/thread_pool.h"
#include "base/worker_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

TEST(WorkerCount, FromTheCpuBudget) {
  struct Case {
    const char* name;
    CpuBudget budget;
    unsigned expected;
  };
  // Fields left out of a budget keep their defaults, so each row shows one source or one
  // precedence. A quota is divided by its period and rounded down, but not below 1: 350000 /
  // 100000 gives 3, and 50000 / 100000 gives 1. A usable variable replaces both the processor
  // count and the quota, and 255 is the ceiling for either route.
  const Case cases[] = {
      {"affinity", {.affinityCount = 6, .onlineCount = 16}, 6},
      {"online when no affinity", {.onlineCount = 12}, 12},
      {"online when affinity reads 0", {.affinityCount = 0, .onlineCount = 3}, 3},
      {"nothing readable", {}, 1},
      {"v2 quota caps", {.affinityCount = 8, .cgroupCpuMax = "200000 100000\n"}, 2},
      {"v2 quota rounds down", {.affinityCount = 8, .cgroupCpuMax = "350000 100000"}, 3},
      {"v2 quota at least 1", {.affinityCount = 8, .cgroupCpuMax = "50000 100000"}, 1},
      {"v2 quota above processors", {.affinityCount = 4, .cgroupCpuMax = "800000 100000"}, 4},
      {"v2 unlimited", {.affinityCount = 8, .cgroupCpuMax = "max 100000\n"}, 8},
      {"v2 unlimited ignores v1",
       {.affinityCount = 8, .cgroupCpuMax = "max 100000", .cfsQuota = "100000", .cfsPeriod = "100000"},
       8},
      {"v1 quota", {.affinityCount = 8, .cfsQuota = "300000\n", .cfsPeriod = "100000\n"}, 3},
      {"v1 unlimited", {.affinityCount = 8, .cfsQuota = "-1\n", .cfsPeriod = "100000\n"}, 8},
      {"v1 zero period", {.affinityCount = 8, .cfsQuota = "100000", .cfsPeriod = "0"}, 8},
      {"v1 quota without period", {.affinityCount = 8, .cfsQuota = "100000"}, 8},
      {"processors capped", {.affinityCount = 1024}, 255},
      {"current variable", {.affinityCount = 8, .workerCountVariable = "3"}, 3},
      {"current variable beats quota",
       {.affinityCount = 8, .cgroupCpuMax = "100000 100000", .workerCountVariable = "5"}, 5},
      {"current wins over older",
       {.affinityCount = 8, .workerCountVariable = "3", .olderWorkerCountVariable = "5"}, 3},
      {"older variable", {.affinityCount = 8, .olderWorkerCountVariable = "5"}, 5},
      {"current 0 means default", {.affinityCount = 8, .workerCountVariable = "0"}, 8},
      {"current 0 falls to older",
       {.affinityCount = 8, .workerCountVariable = "0", .olderWorkerCountVariable = "2"}, 2},
      {"garbage ignored", {.affinityCount = 8, .workerCountVariable = "four"}, 8},
      {"negative ignored", {.affinityCount = 8, .workerCountVariable = "-3"}, 8},
      {"trailing garbage ignored", {.affinityCount = 8, .workerCountVariable = "3x"}, 8},
      {"empty ignored", {.affinityCount = 8, .workerCountVariable = ""}, 8},
      {"garbage falls to older",
       {.affinityCount = 8, .workerCountVariable = "x", .olderWorkerCountVariable = "6"}, 6},
      {"variable capped", {.affinityCount = 8, .workerCountVariable = "1000"}, 255},
      {"huge variable capped", {.affinityCount = 8, .workerCountVariable = "99999999999999999999999"}, 255},
      {"older capped", {.affinityCount = 8, .olderWorkerCountVariable = "256"}, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(workerCountFrom(c.budget), c.expected) << c.name;
}

TEST(ThreadPool, RangesCoverEveryIndexOnceInContiguousShares) {
  ThreadPool& pool = ThreadPool::shared();
  for (const std::size_t count : {1u, 2u, 3u, 7u, 100u, 1001u}) {
    for (const std::size_t parts : {1u, 2u, 3u, 8u, 255u, 5000u}) {
      std::mutex mutex;
      std::vector<std::pair<std::size_t, std::size_t>> ranges;
      // Atomics cannot be copied or moved, so the vector gets its full size here and is never
      // grown. The counts start at 0.
      std::vector<std::atomic<int>> visits(count);
      pool.forEachRange(count, parts, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
        // Parts may end on several threads at once, and the vector of ranges needs the lock; the
        // visit counts above are atomic and do without it.
        std::lock_guard<std::mutex> lock(mutex);
        ranges.emplace_back(begin, end);
      });
      // Ranges are stored in the order the parts end, which varies, so they are sorted by their
      // beginning before the check for gaps.
      std::sort(ranges.begin(), ranges.end());
      // More parts than indexes gives one range per index, not empty ranges: 100 indexes in 5000
      // parts make 100 ranges of length 1. With 1001 indexes in 8 parts the lengths are 125 or
      // 126.
      const std::size_t expectedParts = std::min(count, parts);
      ASSERT_EQ(ranges.size(), expectedParts) << count << " " << parts;
      std::size_t next = 0;
      for (std::size_t r = 0; r < ranges.size(); ++r) {
        // Each range must begin where the one before ended. With the check after the loop that the
        // last one ends at count, this rules out gaps and overlaps.
        EXPECT_EQ(ranges[r].first, next);
        EXPECT_LT(ranges[r].first, ranges[r].second);
        // Shares differ by at most one.
        const std::size_t length = ranges[r].second - ranges[r].first;
        EXPECT_TRUE(length == count / expectedParts || length == count / expectedParts + 1);
        next = ranges[r].second;
      }
      EXPECT_EQ(next, count);
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(visits[i].load(), 1) << i;
    }
  }
}

TEST(ThreadPool, ShareEndIsExactWithoutOverflow) {
  // Close enough to the top of size_t that count times part would wrap, so a share end computed by
  // that plain product would fail here. The small cases show the rounding: 10 in 3 parts ends at
  // 3, 6 and 10.
  const std::size_t big = SIZE_MAX - 3;
  EXPECT_EQ(shareEnd(big, 0, 7), 0u);
  EXPECT_EQ(shareEnd(big, 7, 7), big);
  EXPECT_EQ(shareEnd(10, 1, 3), 3u);
  EXPECT_EQ(shareEnd(10, 2, 3), 6u);
  EXPECT_EQ(shareEnd(big, 1, 2), big / 2);
}

// Alone, a finish takes every part; among others an equal share, never none.
TEST(ThreadPool, PartsEachSharesThePoolAmongFinishes) {
  struct Case {
    std::size_t parts, jobs, each;
  };
  // The division rounds down and the result is raised to at least 1: 16 parts among 3 jobs give 5
  // each, and among 30 jobs still 1. Zero jobs count as one, so the whole is given.
  const Case cases[] = {
      {16, 0, 16}, {16, 1, 16}, {16, 2, 8}, {16, 3, 5}, {16, 8, 2}, {16, 9, 1},
      {16, 16, 1}, {16, 30, 1}, {1, 4, 1},  {2, 2, 1},  {SIZE_MAX, 2, SIZE_MAX / 2},
  };
  for (const Case& c : cases) EXPECT_EQ(partsEach(c.parts, c.jobs), c.each) << c.parts << " / " << c.jobs;
}

// Joins nested inside pool tasks, from several outside threads at once, as
// concurrent conversions do.
TEST(ThreadPool, NestedJoinsFromManyCallersFinish) {
  ThreadPool& pool = ThreadPool::shared();
  constexpr std::size_t kOuter = 64;
  constexpr std::size_t kInner = 500;
  constexpr int kCallers = 6;
  // Sized before the threads start, so each caller can write its own element without a lock; the
  // elements are read only after the threads are joined.
  std::vector<std::uint64_t> sums(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    // The caller's number is captured by value, because the loop changes it while the thread runs.
    callers.emplace_back([&, c] {
      std::atomic<std::uint64_t> sum{0};
      pool.forEachRange(kOuter, kOuter, [&](std::size_t begin, std::size_t end) {
        for (std::size_t outer = begin; outer < end; ++outer) {
          pool.forEachRange(kInner, 16, [&](std::size_t innerBegin, std::size_t innerEnd) {
            std::uint64_t local = 0;
            // Each pair of outer and inner index gives a different number from 0 to 31999, so a
            // task lost or run twice changes the sum from the expected 32000 * 31999 / 2 =
            // 511984000.
            for (std::size_t i = innerBegin; i < innerEnd; ++i) local += outer * kInner + i;
            sum.fetch_add(local);
          });
        }
      });
      sums[static_cast<std::size_t>(c)] = sum.load();
    });
  }
  for (std::thread& caller : callers) caller.join();
  const std::uint64_t n = kOuter * kInner;
  for (const std::uint64_t sum : sums) EXPECT_EQ(sum, n * (n - 1) / 2);
}

// A joiner whose task runs long elsewhere sleeps, and only that task's end or
// new work wakes it: a lost wake hangs here, an early return fails the checks.
TEST(ThreadPool, JoinersWakeWhenTheirTaskEnds) {
  ThreadPool& pool = ThreadPool::shared();
  constexpr int kCallers = 8;
  constexpr int kRounds = 40;
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        // Both tasks write to these locals of a single round, so join must not return before both
        // have ended.
        std::atomic<bool> secondRan{false};
        std::atomic<int> pieces{0};
        pool.join([&] { pool.forEachRange(64, 16, [&](std::size_t b, std::size_t e) { pieces += int(e - b); }); },
                  [&] {
                    // Each caller pauses in 10 of its 40 rounds, shifted by its number so that the
                    // callers do not all pause in the same round. The pause lets the second task
                    // outlast the first.
                    if ((round + c) % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    secondRan = true;
                  });
        EXPECT_TRUE(secondRan.load());
        EXPECT_EQ(pieces.load(), 64);
      }
      finished.fetch_add(1);
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(finished.load(), kCallers);
}

// Detached jobs all run, each forking and joining inside, and never more at
// once than the limit, also while outside callers fork.
TEST(ThreadPool, DetachedJobsRunWithinTheirLimit) {
  ThreadPool& pool = ThreadPool::shared();
  constexpr int kJobs = 24;
  struct Job : ThreadPool::Detached {
    std::atomic<int>* running;
    std::atomic<int>* most;
    std::atomic<int>* finished;
    std::uint64_t sum = 0;
  };
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  // The pool works on the job objects themselves, so the vector is filled at once and never grows
  // while jobs are queued.
  std::vector<Job> jobs(kJobs);
  for (Job& job : jobs) {
    job.running = &running;
    job.most = &most;
    job.finished = &finished;
    job.run = [](ThreadPool::Detached& self) noexcept {
      // The pool hands back only the base, so the cast is valid just because this function is set
      // on Job objects alone. The lambda captures nothing; its counters come from the job's
      // fields.
      auto& job = static_cast<Job&>(self);
      const int now = job.running->fetch_add(1) + 1;
      int seen = job.most->load();
      // Raises the maximum without a lock. A failed exchange reloads seen, so if now is 3 and
      // another job has just stored 4, the loop ends and 4 stays.
      while (now > seen && !job.most->compare_exchange_weak(seen, now)) {
      }
      std::atomic<std::uint64_t> sum{0};
      ThreadPool::shared().forEachRange(10000, 16, [&](std::size_t begin, std::size_t end) {
        std::uint64_t local = 0;
        for (std::size_t i = begin; i < end; ++i) local += i;
        sum += local;
      });
      // The sum is stored and the running count lowered before finished goes up, because the test
      // reads the sums as soon as it has seen all 24 jobs counted.
      job.sum = sum.load();
      job.running->fetch_sub(1);
      std::atomic<int>& finished = *job.finished;
      finished.fetch_add(1);  // the job's last use: the test may free it once it sees the count
      finished.notify_all();
    };
  }
  std::thread outside([&] {
    for (int round = 0; round < 50; ++round) pool.forEachRange(100, 8, [](std::size_t, std::size_t) {});
  });
  for (Job& job : jobs) pool.detach(job);
  outside.join();
  // The wait returns when the value differs from seen, so an increment between the load and the
  // wait is not missed. The count is loaded again after each wake, as one wake may stand for
  // several jobs or only one.
  for (int seen = finished.load(); seen < kJobs; seen = finished.load()) finished.wait(seen);
  for (const Job& job : jobs) EXPECT_EQ(job.sum, std::uint64_t{10000} * 9999 / 2);
  EXPECT_GE(most.load(), 1);
  // A limit of 0 means there is no runner and a job runs at once inside detach, one at a time,
  // hence the floor of 1.
  EXPECT_LE(static_cast<std::size_t>(most.load()), std::max<std::size_t>(pool.detachedLimit(), 1));
}

// A detached job still queued behind busy runners can be taken back and then
// never runs; one that started cannot.
TEST(ThreadPool, WithdrawTakesBackOnlyAJobNotStarted) {
  ThreadPool& pool = ThreadPool::shared();
  struct Job : ThreadPool::Detached {
    std::atomic<int>* started;
    std::atomic<bool>* release = nullptr;
    std::atomic<int>* returned = nullptr;
  };
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::atomic<int> returned{0};
  // Occupies a runner until the test sets release, after first announcing that it has started.
  const auto blocking = [](ThreadPool::Detached& self) noexcept {
    auto& job = static_cast<Job&>(self);
    job.started->fetch_add(1);
    job.started->notify_all();
    while (!job.release->load()) job.release->wait(false);
    std::atomic<int>& returned = *job.returned;
    returned.fetch_add(1);  // the job's last use
    returned.notify_all();
  };
  const auto counting = [](ThreadPool::Detached& self) noexcept {
    std::atomic<int>& started = *static_cast<Job&>(self).started;
    started.fetch_add(1);  // the job's last use
    started.notify_all();
  };
  const std::size_t runners = pool.detachedLimit();
  // Without a runner the first blocking job would run inside detach on this thread, and wait for a
  // release that comes only later in the test.
  if (runners == 0) GTEST_SKIP() << "no runner thread: detached jobs run at once";
  std::vector<Job> busy(runners);
  for (Job& job : busy) {
    job.started = &started;
    job.release = &release;
    job.returned = &returned;
    job.run = blocking;
    pool.detach(job);
  }
  // Once every runner is known to be held, a job queued next cannot start, which makes the
  // withdrawal below certain to find it waiting.
  for (int seen = started.load(); seen < static_cast<int>(runners); seen = started.load()) started.wait(seen);
  // Every runner holds one of these, so the jobs of earlier tests are counted
  // out; queued and running jobs count, a withdrawn one no more.
  EXPECT_EQ(pool.detachedInFlight(), runners);
  std::atomic<int> withdrawnRan{0};
  Job withdrawn;
  withdrawn.started = &withdrawnRan;
  withdrawn.run = counting;
  pool.detach(withdrawn);
  EXPECT_EQ(pool.detachedInFlight(), runners + 1);
  // The queued job takes a share too. The whole is one part more than the workers: with 15 workers
  // and 2 runners, 16 parts among 3 jobs give 5.
  EXPECT_EQ(Parts::ofPoolShare().count, partsEach(pool.workerCount() + std::size_t{1}, runners + 1));
  EXPECT_TRUE(pool.withdraw(withdrawn));
  EXPECT_EQ(pool.detachedInFlight(), runners);
  // A job sharing the workers from a thread of its own counts as one more
  // while it lives, and no more after.
  {
    // The object needs its name and the braces around it: an unnamed one would end at once, before
    // the counts are read.
    const ThreadPool::Sharing step(pool);
    EXPECT_EQ(pool.jobsSharing(), runners + 1);
    EXPECT_EQ(Parts::ofPoolShare().count, partsEach(pool.workerCount() + std::size_t{1}, runners + 1));
  }
  EXPECT_EQ(pool.jobsSharing(), runners);
  // Asked while the job is still blocked in its runner, so the refusal is for a job that has
  // started, not for one that has ended.
  EXPECT_FALSE(pool.withdraw(busy[0]));
  release = true;
  release.notify_all();
  // Queued after the withdrawn one, which would be taken first had it stayed.
  std::atomic<int> laterRan{0};
  Job later;
  later.started = &laterRan;
  later.run = counting;
  pool.detach(later);
  while (laterRan.load() == 0) laterRan.wait(0);
  EXPECT_EQ(withdrawnRan.load(), 0);
  // The blocking jobs use busy and release, which are locals of this test, so it waits until each
  // has counted itself as returned.
  for (int seen = returned.load(); seen < static_cast<int>(runners); seen = returned.load()) returned.wait(seen);
}

TEST(ThreadPool, JoinRunsBothTasks) {
  // Plain integers are enough: each task writes its own, and they are read only after join has
  // returned.
  int first = 0;
  int second = 0;
  ThreadPool::shared().join([&] { first = 1; }, [&] { second = 2; });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

}  // namespace
}  // namespace velmora
