/*
 * Tests the async runtime's primitives on one shared Runtime: the mutex, the reader-writer lock,
 * the bounded and unbounded channels, the watch channel, task abort, the blocking pool and child
 * processes. Tasks are started with spawn or driven to completion from the test thread with
 * block_on through run. Several tests poll counters such as waiting() from the test thread, so
 * that tasks reach a known point before the next step. The /proc helpers count processes by parent
 * or by group, which lets the process tests see leftover children.
 */
#include "morva_runner/runtime/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "morva_runner/runtime/channel.hpp"
#include "morva_runner/runtime/mutex.hpp"
#include "morva_runner/runtime/process.hpp"
#include "morva_runner/runtime/rwlock.hpp"
#include "morva_runner/runtime/watch.hpp"

using namespace morva_runner::runtime;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Suspends the task, not the thread, for `d`.
Task<void> pause(std::chrono::steady_clock::duration d) {
  // Awaiting the timer only suspends this coroutine, so a worker thread stays free for other tasks
  // during the pause.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Built once, on first use, and shared by every test, so state such as blocking-pool threads
// carries over from test to test.
Runtime& rt() {
  static Runtime r(4);
  return r;
}

// Both overloads hand their argument to block_on, which runs it to completion and returns its
// result to the calling thread.
template <class T>
T run(Task<T> t) {
  return rt().block_on(std::move(t));
}
template <class F>
auto run(F f) {
  return rt().block_on(std::move(f));
}

// Counts processes whose /proc stat fields match.
template <class Pred>
int count_processes(Pred pred) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    // Non-numeric entries are read too; an entry without a readable stat file fails getline and is
    // skipped.
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The command name in parentheses may itself hold blanks or ')', so parsing starts after the
    // last ')'; +2 skips the ") " before the state field.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid, pgrp;
    // The three fields after the name are the state letter, the parent pid and the process group
    // id.
    if (sscanf(line.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 &&
        pred(state, ppid, pgrp)) {
      ++n;
    }
  }
  closedir(d);
  return n;
}

// Children of this process, running or ended but not yet reaped.
int children() {
  // A zombie keeps its parent pid until it is reaped, so it still counts here.
  return count_processes([](char, int ppid, int) { return ppid == getpid(); });
}

}  // namespace

TEST(Mutex, ExcludesAndServesInOrder) {
  Mutex m;
  std::vector<int> order;
  int inside = 0, max_inside = 0;
  std::vector<JoinHandle> hs;
  // Holding the lock from the start makes all eight tasks queue behind it instead of some getting
  // in at once.
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  for (int i = 0; i < 8; ++i) {
    hs.push_back(rt().spawn([&, i]() -> Task<void> {
      auto guard = co_await m.lock();
      max_inside = std::max(max_inside, ++inside);
      order.push_back(i);
      // The guard is kept across a suspension, so a second task could get in while this one sleeps
      // if the lock did not exclude it.
      co_await pause(1ms);
      --inside;
    }));
    // Let each task queue up before the next, so arrival order is known.
    while (m.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // Releasing the held guard lets the queued tasks through one by one; the order check then shows
  // they are served in arrival order.
  g->unlock();
  for (auto& h : hs) run(h.join());
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Mutex, CancelledWaitLeavesLockUsable) {
  Mutex m;
  run([&]() -> Task<void> {
    auto g = co_await m.lock();
    // The wait loses the race against the timer and is cancelled.
    auto r = co_await (m.lock() || pause(10ms));
    EXPECT_EQ(r.index(), 1u);
    g.unlock();
    // Succeeds only if the cancelled wait left no stale entry in the queue that would take the
    // lock after the release.
    auto g2 = co_await m.lock();
    EXPECT_TRUE(g2.owns_lock());
  });
}

TEST(Mutex, WaitFromAPrivateLoopEndsWhenAnotherThreadReleases) {
  // A thread outside the runtime waits by running a loop of its own; the
  // loop must not return while the wait is pending.
  Mutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    held->unlock();
  });
  boost::asio::io_context own;
  bool locked = false;
  boost::asio::co_spawn(
      own, [&]() -> Task<void> { locked = (co_await m.lock()).owns_lock(); },
      boost::asio::detached);
  // run() returns once own has no outstanding work, so the pending lock wait has to count as work
  // on own for locked to be set.
  own.run();
  releaser.join();
  EXPECT_TRUE(locked);
}

TEST(RwLock, ReadersShareAndAWaitingWriterBlocksNewReaders) {
  RwLock l;
  std::vector<std::string> events;
  std::mutex em;
  auto note = [&](std::string s) {
    std::lock_guard g(em);
    events.push_back(std::move(s));
  };
  // Two read guards held at once show that readers share the lock.
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  auto w = rt().spawn([&]() -> Task<void> {
    auto g = co_await l.write();
    note("write");
  });
  while (l.waiting() < 1) std::this_thread::sleep_for(1ms);
  // The lock is only held for reading, yet a new reader is refused once a writer is queued.
  EXPECT_FALSE(l.try_read()) << "a queued writer goes first";
  auto r3 = rt().spawn([&]() -> Task<void> {
    auto g = co_await l.read();
    note("read3");
  });
  while (l.waiting() < 2) std::this_thread::sleep_for(1ms);
  // Nothing has been acquired yet, since both queued tasks still wait on the two held read guards.
  EXPECT_TRUE(events.empty());
  // With both readers gone the writer runs first, and read3, queued behind it, runs after it.
  r1->unlock();
  r2->unlock();
  run(w.join());
  run(r3.join());
  EXPECT_EQ(events, (std::vector<std::string>{"write", "read3"}));
}

TEST(Channel, CancelledRecvLosesNothingAndSendStillWorks) {
  // A cancelled receive must not leave the channel stuck or eat an item.
  auto [tx, rx] = channel<int>(1);
  // Capacity 1: the later try_send finding the channel full proves that item 1 is buffered and was
  // not taken by the cancelled receive.
  run([&]() -> Task<void> {
    auto r = co_await (rx.recv() || pause(5ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_EQ(tx.try_send(2), TrySend::full);
    auto v = co_await rx.recv();
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(co_await tx.send(3));
    EXPECT_EQ(co_await rx.recv(), 3);
  });
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = channel<int>(2);
  std::atomic<int> sent = 0;
  // The task gets its own copy of the sender, so it sends through a handle it holds itself.
  auto h = rt().spawn([&, tx = tx]() mutable -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      co_await tx.send(i);
      ++sent;
    }
  });
  // Waits up to about 2 s for the first two sends; the extra 20 ms gives a third send the chance
  // to complete if it did not block.
  for (int i = 0; i < 2000 && sent < 2; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 2) << "the third send waits for room";
  std::vector<int> got;
  run([&]() -> Task<void> {
    // recv yields an optional that is empty once the channel has ended; here five items are
    // expected, so it is dereferenced.
    for (int i = 0; i < 5; ++i) got.push_back(*co_await rx.recv());
  });
  run(h.join());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, CloseKeepsBufferedItemsAndEndsAfterThem) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx.try_send("a") == TrySend::sent);
  EXPECT_TRUE(tx.try_send("b") == TrySend::sent);
  // Closing from the receiving side refuses new sends but keeps what is already buffered; nullopt
  // follows only after the last buffered item.
  rx.close();
  EXPECT_EQ(tx.try_send("c"), TrySend::closed);
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await rx.recv(), "a");
    EXPECT_EQ(co_await rx.recv(), "b");
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

TEST(Channel, LastSenderGoneWakesReceiver) {
  auto [tx, rx] = unbounded_channel<int>();
  auto h = rt().spawn([&]() -> Task<void> { EXPECT_EQ(co_await rx.recv(), std::nullopt); });
  // The pause lets the receive start waiting before the only sender is destroyed, so the test
  // checks a pending wait being woken.
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(tx); }
  run(h.join());
}

TEST(Channel, ReceiverGoneFailsSend) {
  auto [tx, rx] = channel<int>(4);
  { auto gone = std::move(rx); }
  // Once the receiver is gone, both the non-blocking and the awaited send fail at once instead of
  // waiting.
  EXPECT_EQ(tx.try_send(1), TrySend::closed);
  EXPECT_FALSE(run(tx.send(1)));
}

TEST(Watch, SeesLatestValueAndClose) {
  // Every receiver, the subscribed one included, starts from the initial value 0.
  auto [tx, rx] = watch_channel<int>(0);
  auto rx2 = tx.subscribe();
  int last = -1, wakeups = 0;
  // The loop ends when changed() returns false, which happens once the sender is destroyed.
  auto h = rt().spawn([&, rx = rx]() mutable -> Task<void> {
    while (co_await rx.changed()) {
      ++wakeups;
      last = rx.borrow();
    }
  });
  std::this_thread::sleep_for(10ms);
  // Two quick sends may reach the task as one change, since a watch keeps only the latest value;
  // hence the bounds of one or two wakeups.
  tx.send(5);
  tx.send(7);
  std::this_thread::sleep_for(10ms);
  // borrow_and_update returns the latest value and marks it seen, so has_changed turns false until
  // the next send.
  EXPECT_TRUE(rx2.has_changed());
  EXPECT_EQ(rx2.borrow_and_update(), 7);
  EXPECT_FALSE(rx2.has_changed());
  { auto gone = std::move(tx); }
  // Dropping the sender in the block above ends the task's loop, so this join can complete.
  run(h.join());
  EXPECT_EQ(last, 7);
  EXPECT_GE(wakeups, 1);
  EXPECT_LE(wakeups, 2);
}

TEST(Runtime, AbortStopsAPendingWait) {
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<bool> after = false;
  auto h = rt().spawn([&]() -> Task<void> {
    co_await rx.recv();
    after = true;
  });
  std::this_thread::sleep_for(10ms);
  // The task is suspended in recv on a channel that gets no item, so abort has to end the pending
  // wait itself.
  h.abort();
  run(h.join());
  EXPECT_FALSE(after);
  EXPECT_TRUE(h.is_finished());
}

TEST(Runtime, LastOwnerMayLetGoFromInsideATask) {
  // The shared pointer makes the order of release decide which thread destroys the runtime.
  auto owned = std::make_shared<Runtime>(2);
  std::promise<void> done;
  owned->spawn([keep = owned, &done]() mutable -> Task<void> {
    co_await pause(5ms);
    done.set_value();
    // Once main has reset owned, this reset drops the last reference, so the runtime is destroyed
    // on one of its own worker threads.
    keep.reset();  // may be the last reference, on a worker thread
  });
  owned.reset();
  done.get_future().wait();
  // Gives that destruction time to finish while the test is still running, so a crash or hang in
  // it shows up here.
  std::this_thread::sleep_for(50ms);
}

TEST(Runtime, SpawnBlockingRunsManyLongJobsAtOnce) {
  // Each job blocks until all have started: a fixed-size pool would hang.
  constexpr int kJobs = 16;
  std::atomic<int> started = 0;
  std::vector<JoinHandle> hs;
  for (int i = 0; i < kJobs; ++i) {
    hs.push_back(rt().spawn([&]() -> Task<void> {
      // spawn_blocking runs the function off the task threads and returns its result to the
      // awaiting task.
      const int v = co_await spawn_blocking([&] {
        ++started;
        while (started < kJobs) std::this_thread::sleep_for(1ms);
        return 42;
      });
      EXPECT_EQ(v, 42);
    }));
  }
  for (auto& h : hs) run(h.join());
  // An exception thrown by the job comes out of the await, and from there out of run.
  EXPECT_THROW(run(spawn_blocking([]() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
}

// A burst of short jobs is taken by the few threads there are, fed in
// batches; threads are added only when jobs block.
TEST(Runtime, ABurstOfShortJobsDoesNotGrowTheBlockingPool) {
  const std::size_t before = blocking_pool_threads();
  constexpr int kJobs = 2000;
  std::atomic<int> done = 0;
  std::atomic<std::size_t> most = 0;
  // Twenty batches of 100 jobs, each busy for about 100 µs.
  for (int b = 0; b < kJobs / 100; ++b) {
    std::vector<std::move_only_function<void()>> batch;
    for (int i = 0; i < 100; ++i) {
      batch.emplace_back([&] {
        const auto end = std::chrono::steady_clock::now() + 100us;
        while (std::chrono::steady_clock::now() < end) {
        }
        ++done;
      });
    }
    submit_blocking(std::move(batch));
  }
  while (done < kJobs) {
    // Samples the pool size while jobs remain, and keeps the largest value seen.
    most = std::max(most.load(), blocking_pool_threads());
    std::this_thread::sleep_for(1ms);
  }
  // The old pool gave every job that waited 2 ms a thread: hundreds here.
  EXPECT_LE(most.load(), std::max<std::size_t>(before, 4) + 24);
}

// Jobs of one batch that each wait for all the others: the pool grows until
// every one has a thread.
TEST(Runtime, ABatchOfJobsThatWaitForEachOtherAllRun) {
  constexpr int kJobs = 24;
  std::atomic<int> started = 0;
  std::atomic<int> finished = 0;
  std::vector<std::move_only_function<void()>> batch;
  // Each job blocks until all 24 have started, so they can only finish if the pool gives each of
  // them a thread.
  for (int i = 0; i < kJobs; ++i) {
    batch.emplace_back([&] {
      ++started;
      while (started < kJobs) std::this_thread::sleep_for(1ms);
      ++finished;
    });
  }
  submit_blocking(std::move(batch));
  // Polls for up to about 30 s before the check, so a pool that stays too small fails instead of
  // hanging.
  for (int i = 0; i < 3000 && finished < kJobs; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished, kJobs);
}

TEST(Process, RunsWithPipesAndReportsStatus) {
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "printf hi; exit 3"};
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error();
  auto out = p->take_stdout();
  // wait yields the raw wait status, which the W* macros decode: here exit code 3.
  const auto st = run(p->wait());
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 3);
  char buf[16];
  // The two bytes of "hi" fit in the pipe buffer, so the child can exit before anything is read.
  EXPECT_EQ(read(out.get(), buf, sizeof buf), 2);

  o.program = "/definitely/missing";
  auto missing = Process::spawn(o);
  ASSERT_FALSE(missing);
  // A failed spawn carries the system error text followed by the errno number.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Descriptors the parent holds, close-on-exec or not, never reach a child:
// it has its three streams, and ls its own 3 for the directory it reads.
TEST(Process, AChildGetsOnlyItsStandardStreams) {
  // Opened without O_CLOEXEC, so this descriptor would survive exec unless the spawn closes it.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  // O_PATH is enough for a descriptor used only as the working directory.
  UniqueFd dir(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const bool in_dir : {false, true}) {
    SCOPED_TRACE(in_dir);
    ProcessOptions o;
    o.program = "ls";
    // The path is relative, so it resolves against the working directory, /proc, and lists the
    // descriptors of ls itself.
    o.args = {"self/fd"};
    if (in_dir) {
      o.cwd_fd = dir.get();
    } else {
      o.cwd = "/proc";
    }
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error();
    auto out = p->take_stdout();
    ASSERT_TRUE(run(p->wait()));
    char buf[64];
    const auto n = ::read(out.get(), buf, sizeof buf);
    // Any extra number in the output would be a descriptor passed on from this process.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "0\n1\n2\n3\n");
  }
}

TEST(Process, AbandonedChildrenAreReaped) {
  for (int i = 0; i < 20; ++i) {
    ProcessOptions o;
    // Each Process is destroyed at the end of its iteration without being waited on.
    o.program = "true";
    auto p = Process::spawn(o);
    ASSERT_TRUE(p);
  }  // destroyed unwaited
  // Gives the runtime up to about 3 s to reap; children() still counts zombies, so zero means they
  // were reaped.
  for (int i = 0; i < 300 && children() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(children(), 0);
}

TEST(Process, KillGroupReachesGrandchildren) {
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "sleep 100 & wait"};
  // The child leads a new group, so its pid is also the group id used below.
  o.new_process_group = true;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  // Gives sh time to start the background sleep, so the kill reaches both processes.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(p->kill_group(SIGKILL));
  const auto st = run(p->wait());
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st));
  // No member of the group lives on (an orphan may linger as a zombie of
  // init, which is not ours to reap).
  const int pgid = p->pid();
  auto alive = [&] {
    // Zombies are excluded, because an orphaned sleep is reaped by init and not by this process.
    return count_processes([&](char state, int, int pgrp) { return pgrp == pgid && state != 'Z'; });
  };
  for (int i = 0; i < 100 && alive() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(alive(), 0);
}
