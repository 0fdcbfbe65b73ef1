/*
 * Checks that leaving the program stops the daemon first, once, and in a fixed order of steps.
 * Harness joins an ExitHandler to fakes for the relay, the daemon, the framework and the log. Exit
 * requests are posted to a queue that the test thread empties, while spawned tasks and daemon
 * stops run on threads of their own; the faked exit_app posts the follow-up request and the exit
 * event back to that queue. The fakes and the log write to one journal, so a test can compare the
 * order across all of them. Pending stops must end before the handler is destroyed.
 */
#include "lib/exit_gate.hpp"
#include "lib/not_managed_daemon.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::desktop {
namespace {

using namespace std::chrono_literals;

// The framework's main thread: run events are posted here and handled in order.
class MainQueue {
 public:
  // Callable from any thread; the function itself runs later, on the thread that calls run_one().
  void post(std::function<void()> f) {
    std::lock_guard lock(m_);
    q_.push_back(std::move(f));
    cv_.notify_all();
  }
  // Runs one posted function; false when none came within the time limit.
  bool run_one(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(m_);
    // The predicate lets a function posted before the wait count at once, and keeps a spurious
    // wake-up from reaching an empty queue.
    if (!cv_.wait_for(lock, limit, [&] { return !q_.empty(); })) return false;
    auto f = std::move(q_.front());
    q_.pop_front();
    // The lock is released before the call, so the function may post again without deadlocking on
    // the same mutex.
    lock.unlock();
    f();
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

// Written from the test thread, spawned tasks and stop threads alike, so both methods lock, and
// lines() returns a copy that later writes cannot change.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(m_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Keeps a reference to the journal, which must therefore outlive it.
class FakeRelay : public EventRelayStopper {
 public:
  explicit FakeRelay(Journal& j) : journal_(j) {}
  void stop() override { journal_.add("relay stopped"); }

 private:
  Journal& journal_;
};

// A supervised daemon whose stop ends on another thread, after `delay`, or only when
// the test calls release() or the exit cuts it short. What the real Supervisor's
// stop gives and logs is shown with it in the daemon stop tests; here the outcome
// is only carried through.
class FakeDaemon : public DaemonStopper {
 public:
  // An empty `delay` means the stop waits for release() without a time limit.
  FakeDaemon(Journal& j, StopOutcome outcome, std::optional<std::chrono::milliseconds> delay)
      : journal_(j), outcome_(outcome), delay_(delay) {}
  // Destroying a std::thread that is still joinable ends the program, so the threads are joined
  // here at the latest.
  ~FakeDaemon() override { finish(); }

  // Lets every pending stop end and waits for it.
  void finish() {
    // Must come before the joins: a stop without a delay would otherwise never return.
    release();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_);
      // The threads are moved out under the lock and joined outside it, because each needs the
      // mutex to leave its wait. A second finish() finds an empty list and does nothing.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  void stop_for_exit(std::function<void(StopOutcome)> done) override {
    journal_.add("shutdown requested");
    // Raised after the journal line, so a test that sees the count has the line in the journal
    // too.
    ++shutdown_requests;
    std::lock_guard lock(m_);
    threads_.emplace_back([this, done = std::move(done)] {
      std::unique_lock wait(m_);
      if (delay_) {
        // Ends after the delay or on release(), whichever comes first; the result is ignored
        // because both mean that the stop is over.
        cv_.wait_for(wait, *delay_, [&] { return released_; });
      } else {
        cv_.wait(wait, [&] { return released_; });
      }
      // Released before the callback, which may lead to calls that take this mutex, such as
      // cut_short_stop().
      wait.unlock();
      done(outcome_);
    });
  }
  void kill_tracked_child() override {
    ++kills;
    journal_.add("child killed");
  }
  void abandon_starts() override { journal_.add("starts abandoned"); }
  // Cutting short only ends the wait: the callback still gets the outcome set in the constructor.
  void cut_short_stop() override {
    journal_.add("stop cut short");
    release();
  }
  void release() {
    std::lock_guard lock(m_);
    // Never set back, so a stop asked for later also ends at once.
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<int> shutdown_requests{0};
  std::atomic<int> kills{0};

 private:
  Journal& journal_;
  StopOutcome outcome_;
  std::optional<std::chrono::milliseconds> delay_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

using DaemonFactory = std::function<std::shared_ptr<DaemonStopper>(Journal&)>;

// Returns a factory rather than a daemon, because the journal it writes to exists only once a
// Harness is being built.
DaemonFactory fake_daemon(StopOutcome outcome, std::optional<std::chrono::milliseconds> delay) {
  return [=](Journal& j) { return std::make_shared<FakeDaemon>(j, outcome, delay); };
}

// Hands over a ready-made port, possibly null, and leaves the journal unused.
DaemonFactory make_port(std::shared_ptr<DaemonStopper> p) {
  return [p](Journal&) { return p; };
}

// Plays the framework around one ExitHandler. The test thread acts as the main thread and handles
// posted events only when it calls request_exit() or run_until_exit().
struct Harness {
  explicit Harness(const DaemonFactory& make_daemon, std::function<Result<void>(int)> exit_override = nullptr)
      : daemon(make_daemon(journal)) {
    ExitPorts ports;
    ports.relay = std::make_shared<FakeRelay>(journal);
    ports.daemon = daemon;
    // Each task gets a thread of its own, kept so that join_tasks() can wait for it.
    ports.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_m);
      tasks.emplace_back(std::move(task));
    };
    ports.exit_app = exit_override ? exit_override : [this](int code) -> Result<void> {
      // Recorded before the post, so the queue's lock makes the code visible to the thread that
      // runs the posted function.
      exit_codes.push_back(code);
      // The framework raises the exit request again, then the exit event.
      main.post([this, code] {
        if (handler->on_exit_requested(code) == ExitRequestAction::proceed) handler->on_exit();
        exited = true;
      });
      return {};
    };
    // Only records the code, so the test process itself goes on.
    ports.end_process = [this](int code) { ended_with = code; };
    ports.log = [this](std::string_view target, LogLevel level, std::string_view message) {
      EXPECT_EQ(target, "vorn_desktop_lib");
      // Any level other than error is written as INFO.
      journal.add(std::string(level == LogLevel::error ? "ERROR " : "INFO ") + std::string(message));
    };
    handler = ExitHandler::create(gate, std::move(ports));
  }
  ~Harness() {
    join_tasks();
    // Pending stops call back into the handler: let them end while it exists.
    if (auto* d = dynamic_cast<FakeDaemon*>(daemon.get())) d->finish();
  }

  void join_tasks() {
    std::lock_guard lock(tasks_m);
    for (auto& t : tasks) t.join();
    tasks.clear();
  }

  // A window close: the framework asks, and ends the loop itself when not held.
  void request_exit(std::optional<int> code) {
    main.post([this, code] {
      if (handler->on_exit_requested(code) == ExitRequestAction::proceed) {
        handler->on_exit();
        exited = true;
      }
    });
    // Handles the request before returning, so a test can look at the state right after
    // request_exit(). The oldest posted function runs, which is this one if the queue was empty.
    ASSERT_TRUE(main.run_one());
  }
  void run_until_exit() {
    while (!exited) ASSERT_TRUE(main.run_one()) << "the program never exited";
  }

  // Declared before `daemon`, whose initializer uses it, and so destroyed after the fakes that
  // refer to it.
  Journal journal;
  MainQueue main;
  std::shared_ptr<ExitGate> gate = std::make_shared<ExitGate>();
  std::shared_ptr<DaemonStopper> daemon;
  std::shared_ptr<ExitHandler> handler;
  std::mutex tasks_m;
  std::vector<std::thread> tasks;
  std::vector<int> exit_codes;
  std::optional<int> ended_with;
  bool exited = false;
};

// Valid only for a Harness built with fake_daemon(); with another port the cast gives null.
FakeDaemon& fake(Harness& h) { return *dynamic_cast<FakeDaemon*>(h.daemon.get()); }

TEST(ExitGate, each_mark_is_won_by_exactly_one_caller) {
  ExitGate gate;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // The mark returns a bool, which adds 1 for the winner and 0 for the other 15 threads.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { winners += gate.mark_daemon_stop_started(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(gate.daemon_stop_started());
  // The two marks are independent: winning the daemon stop leaves the exit request unmarked.
  EXPECT_FALSE(gate.exit_requested());
  EXPECT_TRUE(gate.mark_exit_requested());
  EXPECT_FALSE(gate.mark_exit_requested());
}

TEST(ExitHandler, closing_the_window_stops_the_daemon_before_exiting_with_zero) {
  // No code, 0 and 3 must all lead to the same exit code and the same journal.
  for (std::optional<int> code : {std::optional<int>{}, std::optional<int>{0}, std::optional<int>{3}}) {
    Harness h(fake_daemon({StopOutcome::Kind::killed}, 30ms));
    h.request_exit(code);
    EXPECT_FALSE(h.exited) << "the first request is held back";
    // Runs the event that exit_app posts once the 30 ms stop is over.
    h.run_until_exit();
    EXPECT_EQ(h.exit_codes, std::vector<int>{0}) << "whatever code the request carried";
    EXPECT_EQ(fake(h).shutdown_requests, 1);
    EXPECT_EQ(fake(h).kills, 1);
    // The exit task's own exit request comes once the stop is over: the notice to cut
    // it short finds nothing left to cut.
    EXPECT_EQ(h.journal.lines(), (std::vector<std::string>{
                                     "INFO exit requested; stopping the managed daemon first",
                                     "starts abandoned",
                                     "relay stopped",
                                     "shutdown requested",
                                     "INFO daemon stop on exit: Killed",
                                     "stop cut short",
                                     "child killed",
                                     "INFO Vorn desktop exiting",
                                 }));
  }
}

TEST(ExitHandler, a_restart_is_not_held_and_stops_the_daemon_in_the_exit_event) {
  Harness h(fake_daemon({StopOutcome::Kind::killed}, 30ms));
  h.request_exit(kRestartExitCode);
  // Already true without run_until_exit(): the request went through, and the exit event waited for
  // the stop within the same posted function.
  EXPECT_TRUE(h.exited);
  EXPECT_FALSE(h.gate->exit_requested());
  EXPECT_TRUE(h.gate->daemon_stop_started());
  // The framework is already leaving with the restart code, so the handler must not ask for
  // another exit.
  EXPECT_TRUE(h.exit_codes.empty());
  EXPECT_EQ(fake(h).shutdown_requests, 1);
  // There is no "stop cut short" line, as the stop was left to run its full 30 ms.
  EXPECT_EQ(h.journal.lines(), (std::vector<std::string>{
                                   "INFO restart requested; the daemon is stopped in the exit handler",
                                   "starts abandoned",
                                   "relay stopped",
                                   "shutdown requested",
                                   "INFO daemon stop on exit: Killed",
                                   "child killed",
                                   "INFO Vorn desktop exiting",
                               }));
}

TEST(ExitHandler, a_second_request_passes_cuts_the_stop_short_and_the_stop_runs_once) {
  // The daemon's stop does not end by itself: the user closes again meanwhile.
  Harness h(fake_daemon({StopOutcome::Kind::killed}, std::nullopt));
  h.request_exit(std::nullopt);
  EXPECT_FALSE(h.exited);
  while (fake(h).shutdown_requests == 0) std::this_thread::sleep_for(1ms);
  // The loop above has made sure that a stop is pending, which fixes the order of the journal
  // lines. This request releases it, and the exit event then runs to its end.
  h.request_exit(std::nullopt);
  EXPECT_TRUE(h.exited);
  EXPECT_EQ(fake(h).kills, 1);
  // Joined before the checks, so an exit request from a late task would show up in exit_codes.
  h.join_tasks();
  EXPECT_EQ(fake(h).shutdown_requests, 1);
  // The stop ended inside the exit event, which ends the process itself: the stop
  // asks for no exit, and its line comes before the last one.
  EXPECT_EQ(h.exit_codes, std::vector<int>{});
  EXPECT_EQ(h.journal.lines(), (std::vector<std::string>{
                                   "INFO exit requested; stopping the managed daemon first",
                                   "starts abandoned",
                                   "relay stopped",
                                   "shutdown requested",
                                   "stop cut short",
                                   "INFO daemon stop on exit: Killed",
                                   "child killed",
                                   "INFO Vorn desktop exiting",
                               }));
}

TEST(ExitHandler, with_no_managed_daemon_the_exit_goes_on_at_once) {
  // A port that manages nothing and a null port must behave alike.
  for (std::shared_ptr<DaemonStopper> p : {std::shared_ptr<DaemonStopper>(std::make_shared<NotManagedDaemon>()),
                                              std::shared_ptr<DaemonStopper>()}) {
    Harness h(make_port(p));
    h.request_exit(std::nullopt);
    h.run_until_exit();
    EXPECT_EQ(h.exit_codes, std::vector<int>{0});
    // Neither port is given the journal, so only the handler's and the relay's lines can appear.
    EXPECT_EQ(h.journal.lines(), (std::vector<std::string>{
                                     "INFO exit requested; stopping the managed daemon first",
                                     "relay stopped",
                                     "INFO daemon stop on exit: NotManaged",
                                     "INFO Vorn desktop exiting",
                                 }));
  }
}

TEST(ExitHandler, an_exit_the_framework_refuses_ends_the_process_with_zero) {
  Harness h(make_port(nullptr),
            [](int) -> Result<void> { return fail_msg("event loop already gone"); });
  h.request_exit(std::nullopt);
  // The refusing exit_app posts nothing, so run_until_exit() would time out here; joining the
  // tasks is what shows that the handler has finished.
  h.join_tasks();
  EXPECT_EQ(h.ended_with, 0);
  EXPECT_EQ(h.journal.lines().back(), "ERROR failed to exit: event loop already gone");
}

TEST(ExitHandler, outcomes_are_written_in_their_debug_form) {
  EXPECT_EQ(describe({StopOutcome::Kind::not_managed}), "NotManaged");
  EXPECT_EQ(describe({StopOutcome::Kind::graceful, 3}), "Graceful { stopping: 3 }");
  EXPECT_EQ(describe({StopOutcome::Kind::graceful, 0}), "Graceful { stopping: 0 }");
  // The largest 32-bit unsigned value must be printed in full and not as a negative number.
  EXPECT_EQ(describe({StopOutcome::Kind::graceful, 4294967295U}), "Graceful { stopping: 4294967295 }");
  EXPECT_EQ(describe({StopOutcome::Kind::killed}), "Killed");
}

}  // namespace
}  // namespace vorn::desktop
