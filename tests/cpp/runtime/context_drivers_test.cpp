// A worker held occupied (as by a done-callback that takes its time) leaves its context to a
// stand-in: timers, readiness and tasks woken from elsewhere still come promptly, whichever
// worker is held, and so they do behind a run of short sections. Short sections, as every
// completion's hand-over to Python is, bring none. A stand-in the pool refuses is asked for
// again. A child forked on a driver never drives the context again. (The rule itself is
// tested as a table in drivers_state_test.cpp; these are the few tests of the whole.)

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "reap_child.h"
#include "runtime/context_drivers.h"
#include "runtime/fd_readiness.h"
#include "runtime/blocking_pool.h"
#include "runtime/callback_pool.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "socket_reads.h"
#include "test_support.h"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;
using testing::SocketPair;

constexpr auto HOLD = 5s;       // how long a held worker stays occupied unless released
constexpr auto PROMPTLY = 1s;   // far below HOLD: what a probe may take while a worker is held

// Holds one worker occupied, from a handler posted to its context, until released.
class HeldWorker {
public:
    explicit HeldWorker(asio::io_context& context) {
        asio::post(context, [this] {
            Occupied occupied(Occupied::Blocks::Maybe);
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, HOLD, [this] { return released_; });
            held_ = false;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 5s, [this] { return held_; })) << "the worker never ran the hold";
    }
    ~HeldWorker() {
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [this] { return !held_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};


// Computes for `length`: never waits in a way the runtime could see.
void spin(Clock::duration length) {
    const Instant end = Clock::now() + length;
    while (Clock::now() < end) {
    }
}

// A burst of short work (as of a run of done-callbacks): each piece shorter than the time a
// context may go without a free driver, all of them together far longer than a probe may take.
constexpr auto PIECE = 4ms;
constexpr int PIECES = 250;

const char* name_of(Runtime& rt, asio::io_context* context) {
    return context == &rt.io() ? "reactor context" : "task context";
}

// Runs `body` on a driver of `context`, from a handler posted there.
template <class Body>
void on_driver_of(asio::io_context& context, Body body) {
    std::atomic<bool> ran{false};
    asio::post(context, [&] {
        body();
        ran.store(true);
    });
    EXPECT_TRUE(testing::eventually([&] { return ran.load(); })) << "the context never ran the handler";
}

// What must still happen while a worker is held; each spawns a task and returns how long it
// took to finish (or PROMPTLY * 10 when it did not finish within HOLD).
struct Probe {
    const char* name;
    std::function<Clock::duration(Runtime&)> run;
};

Clock::duration finish_time(JoinHandle<int>& join, Instant started) {
    auto result = join.wait_for(HOLD + 1s);
    if (!result || !result->ok() || result->value() != 1) {
        return PROMPTLY * 10;
    }
    return Clock::now() - started;
}

// A task that sleeps until `until` on a timer of the reactor context, then gives 1.
JoinHandle<int> nap_until(Runtime& rt, Instant until) {
    auto nap = [](Instant until) -> Operation<int> {
        Sleep sleep = sleep_until(until);
        co_await sleep;
        co_return 1;
    };
    return rt.spawn(nap(until));
}

const Probe probes[] = {
    {"a timer's deadline",
     [](Runtime& rt) {
         const Instant started = Clock::now();
         JoinHandle<int> join = nap_until(rt, started + 20ms);
         return finish_time(join, started);
     }},
    {"readiness of a descriptor",
     [](Runtime& rt) {
         SocketPair pair;
         auto registered = FdReadiness::register_fd(rt.io(), pair.fds[0]);
         EXPECT_TRUE(registered.ok());
         auto readiness = std::move(registered.value());
         JoinHandle<int> join = rt.spawn(testing::read_one_byte(readiness.get()));
         std::this_thread::sleep_for(20ms);  // the read waits for the reactor by now
         const Instant started = Clock::now();
         EXPECT_EQ(::write(pair.fds[1], "x", 1), 1);
         return finish_time(join, started);
     }},
    {"a task woken from a foreign thread",
     [](Runtime& rt) {
         Notify notify;
         auto woken = [](Notify* notify) -> Operation<int> {
             auto notified = notify->notified();
             co_await notified;
             co_return 1;
         };
         JoinHandle<int> join = rt.spawn(woken(&notify));
         std::this_thread::sleep_for(20ms);
         const Instant started = Clock::now();
         std::thread([&] { notify.notify_one(); }).join();
         return finish_time(join, started);
     }},
};

TEST(ContextDrivers, AHeldWorkerLeavesItsContextToAStandInUntilItIsFree) {
    auto owned = runtime();
    ASSERT_TRUE(owned.ok());
    Runtime& rt = *owned.value()->runtime;
    struct Held {
        const char* name;
        asio::io_context& context;
    };
    const Held held_workers[] = {{"the reactor worker", rt.io()}, {"the task worker", rt.tasks()}};
    for (const Held& held : held_workers) {
        for (const Probe& probe : probes) {
            SCOPED_TRACE(std::string(held.name) + " held; " + probe.name);
            ContextDrivers& drivers = *rt.drivers_of(&held.context);
            const std::uint64_t stand_ins = ContextDrivers::stand_ins_started();
            {
                HeldWorker hold(held.context);
                EXPECT_LT(probe.run(rt), PROMPTLY);
                EXPECT_GT(ContextDrivers::stand_ins_started(), stand_ins);
            }
            // Free again: the stand-in goes, so the worker is its context's only driver.
            EXPECT_TRUE(testing::eventually([&] { return drivers.driver_count() == 1; }))
                << drivers.driver_count() << " drivers left";
        }
    }
}

// A section as short as a completion's hand-over to Python costs no hand-off: sections on
// each worker, spaced so that a stand-in brought by one would be gone before the next, bring
// (all but) no stand-in.
TEST(ContextDrivers, ShortSectionsBringNoStandIn) {
    auto owned = runtime();
    ASSERT_TRUE(owned.ok());
    Runtime& rt = *owned.value()->runtime;
    const int sections = 50;
    for (asio::io_context* context : {&rt.io(), &rt.tasks()}) {
        const std::uint64_t stand_ins = ContextDrivers::stand_ins_started();
        for (int i = 0; i < sections; ++i) {
            std::atomic<bool> done{false};
            asio::post(*context, [&done] {
                Occupied occupied(Occupied::Blocks::Maybe);
                done.store(true);
            });
            ASSERT_TRUE(testing::eventually([&] { return done.load(); }));
            std::this_thread::sleep_for(15ms);  // longer than a stand-in's slice
        }
        // A section preempted for longer than the watch's period may bring one; one each would
        // be a hand-off per section.
        EXPECT_LE(ContextDrivers::stand_ins_started() - stand_ins, 5u);
    }
}

// One done-callback's worth of work on the callback pool: computes for PIECE.
class CountedSpin final : public CallbackJob {
public:
    explicit CountedSpin(std::atomic<int>& done) : done_(done) {}
    void run() noexcept override {
        spin(PIECE);
        done_.fetch_add(1);
    }

private:
    std::atomic<int>& done_;
};

// A burst of short done-callbacks, completed on either context's driver, runs on the callback
// pool: no probe waits for it. Run on the driver, in the context's first-in-first-out order,
// the callbacks stood ahead of every other port's readiness for the whole burst.
TEST(ContextDrivers, ABurstOfCallbacksDelaysNoContextsReadyWork) {
    auto owned = runtime();
    ASSERT_TRUE(owned.ok());
    Runtime& rt = *owned.value()->runtime;
    // As long, once spread over the pool's runners, as PIECES one after another.
    const int pieces = PIECES * CallbackPool::default_limits().runners;
    for (asio::io_context* context : {&rt.io(), &rt.tasks()}) {
        for (const Probe& probe : probes) {
            SCOPED_TRACE(std::string(name_of(rt, context)) + "; " + probe.name);
            std::atomic<int> done{0};
            on_driver_of(*context, [&] {
                for (int i = 0; i < pieces; ++i) {
                    std::unique_ptr<CallbackJob> job = std::make_unique<CountedSpin>(done);
                    EXPECT_TRUE(rt.callback_pool().submit(job));
                }
            });
            EXPECT_LT(probe.run(rt), PIECE * PIECES / 2);
            EXPECT_LT(done.load(), pieces) << "the burst ended before the probe: it proves nothing";
            EXPECT_TRUE(testing::eventually([&] { return done.load() == pieces; }, 30s));
        }
    }
}

// A context that always has something ready does not keep a callback waiting: tasks that wake
// themselves for ever keep the task context busy, and the callback that stops them must run.
TEST(ContextDrivers, CallbacksRunWhileAContextIsNeverIdle) {
    auto owned = runtime();
    ASSERT_TRUE(owned.ok());
    Runtime& rt = *owned.value()->runtime;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto busy = [](std::shared_ptr<std::atomic<bool>> stop) -> Operation<int> {
        while (!stop->load()) {
            auto once = testing::yield_now();
            co_await once;
        }
        co_return 1;
    };
    // Several, so that one is always queued while a driver (the worker, or a stand-in) runs
    // another.
    struct StopAtTheEnd {
        std::shared_ptr<std::atomic<bool>> stop;
        ~StopAtTheEnd() { stop->store(true); }
    } stop_at_the_end{stop};
    std::vector<JoinHandle<int>> joins;
    for (int i = 0; i < 4; ++i) {
        joins.push_back(rt.spawn(busy(stop)));
    }
    class Stop final : public CallbackJob {
    public:
        explicit Stop(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
        void run() noexcept override { stop_->store(true); }

    private:
        std::shared_ptr<std::atomic<bool>> stop_;
    };
    on_driver_of(rt.tasks(), [&] {
        std::unique_ptr<CallbackJob> job = std::make_unique<Stop>(stop);
        EXPECT_TRUE(rt.callback_pool().submit(job));
    });
    for (JoinHandle<int>& join : joins) {
        auto result = join.wait_for(10s);
        ASSERT_TRUE(result.has_value()) << "the callback never ran";
        EXPECT_EQ(*result, Result<int>(1));
    }
}

// Short sections back to back, with no return to the loop in between (the completions of one
// reactor batch), leave the context with no free driver all along: a stand-in comes, though
// each section alone is shorter than the time that brings one.
TEST(ContextDrivers, ARunOfShortSectionsBringsAStandIn) {
    auto owned = runtime();
    ASSERT_TRUE(owned.ok());
    Runtime& rt = *owned.value()->runtime;
    for (asio::io_context* context : {&rt.io(), &rt.tasks()}) {
        SCOPED_TRACE(name_of(rt, context));
        std::atomic<bool> running{false}, ended{false};
        asio::post(*context, [&] {
            running.store(true);
            for (int i = 0; i < PIECES; ++i) {
                Occupied occupied(Occupied::Blocks::Maybe);
                spin(PIECE);
            }
            ended.store(true);
        });
        ASSERT_TRUE(testing::eventually([&] { return running.load(); }));
        EXPECT_LT(probes[0].run(rt), PIECE * PIECES / 2);
        EXPECT_FALSE(ended.load()) << "the run ended before the probe: it proves nothing";
        EXPECT_TRUE(testing::eventually([&] { return ended.load(); }, 10s));
    }
}

// A section known to block brings a stand-in at once, also inside a section that may be
// short (a done-callback making a blocking call, or waiting for a Future in a loop it runs),
// unless another driver is free: it does not wait for the watch, which would never come with
// the other worker occupied too.
TEST(ContextDrivers, ASectionKnownToBlockBringsAStandInAtOnceNestedOrNot) {
    auto owned = runtime();
    ASSERT_TRUE(owned.ok());
    Runtime& rt = *owned.value()->runtime;
    struct Row {
        const char* what;
        void (*section)();
    };
    const Row rows[] = {
        {"a blocking section", [] { Occupied blocking(Occupied::Blocks::Surely); }},
        {"a blocking section inside one that may be short",
         [] {
             Occupied outer(Occupied::Blocks::Maybe);
             Occupied blocking(Occupied::Blocks::Surely);
         }},
        {"a wait begun inside a section that may be short",
         [] {
             Occupied outer(Occupied::Blocks::Maybe);
             Occupied::waits_now();
         }},
    };
    for (asio::io_context* context : {&rt.io(), &rt.tasks()}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(name_of(rt, context)) + "; " + row.what);
            ContextDrivers& drivers = *rt.drivers_of(context);
            ASSERT_TRUE(testing::eventually([&] { return drivers.driver_count() == 1; }));
            std::uint64_t started = 0;
            on_driver_of(*context, [&] {
                const std::uint64_t before = ContextDrivers::stand_ins_started();
                row.section();
                started = ContextDrivers::stand_ins_started() - before;
            });
            EXPECT_EQ(started, 1u) << "no stand-in asked for at once";
        }
    }
}

// The known limit of two workers: each context's watch runs on the other, so when both workers
// are occupied at once by sections that may be short (begun within the time that brings a
// stand-in, and waiting in no way the runtime sees), no stand-in comes and the other ports
// wait for one of them. Once one is free, its watch brings the other's stand-in.
TEST(ContextDrivers, BothWorkersOccupiedAtOnceInSectionsThatMayBeShortWaitForOneOfThem) {
    auto owned = runtime();
    ASSERT_TRUE(owned.ok());
    Runtime& rt = *owned.value()->runtime;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 10) << "the two holds never began close enough together";
        // No stand-in left over from before: each worker is its context's only driver.
        for (asio::io_context* context : {&rt.io(), &rt.tasks()}) {
            ASSERT_TRUE(testing::eventually([&] { return rt.drivers_of(context)->driver_count() == 1; }));
        }
        const std::uint64_t stand_ins = ContextDrivers::stand_ins_started();
        std::optional<HeldWorker> reactor, tasks;
        std::thread holder([&] { reactor.emplace(rt.io()); });
        tasks.emplace(rt.tasks());
        holder.join();
        if (ContextDrivers::stand_ins_started() != stand_ins) {
            continue;  // one began late enough for its watch to find the other worker free
        }
        // A timer of the reactor context, due in 20 ms, waits as long as both are held.
        JoinHandle<int> join = nap_until(rt, Clock::now() + 20ms);
        EXPECT_FALSE(join.wait_for(300ms).has_value()) << "a stand-in came with both workers held";
        tasks.reset();  // the task worker is free again, and runs the reactor context's watch
        const Instant released = Clock::now();
        auto result = join.wait_for(HOLD);
        ASSERT_TRUE(result.has_value());
        EXPECT_LT(Clock::now() - released, PROMPTLY);
        break;
    }
}

// A child forked on a driver changes nothing in the copies of the drivers' counts, starts no
// stand-in even where it blocks, and, once it returns from the handler, never drives the
// context again: its epoll instance is the parent's, whose wake-ups it would take. Its thread
// ends there, and with it the child. Forked inside a section (Python code on a worker calling
// os.fork()) or outside any (the worker's own loop, whose look between handlers takes no lock
// while the context has had free moments); the worker is its context's only driver, so the
// handler runs on the worker itself.
TEST(ContextDrivers, AChildForkedOnADriverNeverDrivesTheContext) {
    auto owned = runtime();
    ASSERT_TRUE(owned.ok());
    Runtime& rt = *owned.value()->runtime;
    for (asio::io_context* context : {&rt.io(), &rt.tasks()}) {
        for (const bool in_section : {true, false}) {
            SCOPED_TRACE(std::string(name_of(rt, context)) + (in_section ? "; inside a section" : "; outside any section"));
            ContextDrivers& drivers = *rt.drivers_of(context);
            ASSERT_TRUE(testing::eventually([&] { return drivers.driver_count() == 1; })) << "a stand-in stayed";
            std::atomic<pid_t> child{-2};
            on_driver_of(*context, [&] {
                std::optional<Occupied> occupied;
                if (in_section) {
                    occupied.emplace(Occupied::Blocks::Maybe);
                }
                const std::uint64_t stand_ins = ContextDrivers::stand_ins_started();
                const pid_t pid = ::fork();
                if (pid != 0) {
                    child.store(pid);
                    return;
                }
                {
                    Occupied blocking(Occupied::Blocks::Surely);  // a blocking call in the callback
                    Occupied::waits_now();
                }
                if (ContextDrivers::stand_ins_started() != stand_ins) {
                    std::_Exit(3);
                }
                // The child's only thread ends when it leaves the loop, which exits the process;
                // the sanitizers' checks at exit are for the parent.
                std::atexit([] { std::_Exit(0); });
            });
            ASSERT_GT(child.load(), 0);
            EXPECT_EQ(quorvelin::testing::reap_child(child.load()), 0)
                << "3: a stand-in started in the child; -1: it went on driving";
            // The parent's readiness still comes.
            EXPECT_LT(probes[1].run(rt), PROMPTLY);
        }
    }
}

// Drivers of a context of the test's own, with a pool that refuses threads: a worker that
// drives it and a thread that runs the watcher context.
class OwnContext {
public:
    OwnContext()
        : pool_(testing::refusing_pool(1)), drivers_(std::make_unique<ContextDrivers>(nullptr, driven, watcher_, pool_)) {
        watching_ = std::thread([this] { watcher_.run(); });
        working_ = std::thread([this] {
            Runtime::DrivingScope scope(nullptr, drivers_.get());
            drivers_->drive_as_worker();
        });
    }
    ~OwnContext() {
        // Every stand-in gone and no watch queued: nothing refers to the drivers any more.
        const bool alone = testing::eventually([&] { return drivers_->driver_count() == 1; });
        EXPECT_TRUE(alone) << "a stand-in stayed";
        std::this_thread::sleep_for(4 * drivers::stand_in_after);
        driven.stop();
        working_.join();
        watcher_.stop();
        watching_.join();
        if (!alone) {
            (void)drivers_.release();  // a stand-in or a watch may still refer to them
        }
    }

    asio::io_context driven;

private:
    asio::io_context watcher_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_driven_ = asio::make_work_guard(driven);
    asio::executor_work_guard<asio::io_context::executor_type> keep_watcher_ = asio::make_work_guard(watcher_);
    BlockingPool pool_;
    std::unique_ptr<ContextDrivers> drivers_;
    std::thread watching_;
    std::thread working_;
};

// A stand-in that the pool refuses (no thread could be made) is asked for again a period on:
// the context is not left to its held worker for good.
TEST(ContextDrivers, AStandInThePoolRefusesIsAskedForAgain) {
    OwnContext own;
    {
        HeldWorker hold(own.driven);
        const Instant started = Clock::now();
        asio::steady_timer timer(own.driven, 20ms);
        std::atomic<bool> fired{false};
        timer.async_wait([&](const std::error_code&) { fired.store(true); });
        EXPECT_TRUE(testing::eventually([&] { return fired.load(); }, 2s)) << "the timer waited for the held worker";
        EXPECT_LT(Clock::now() - started, PROMPTLY);
        EXPECT_LE(testing::refusals.load(), 0) << "the pool refused no stand-in: it proves nothing";
    }
}

}  // namespace
}  // namespace quorvelin::runtime
