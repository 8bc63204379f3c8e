// The callback pool as a whole, on a pool of the test's own (a bound of two runners): jobs
// begin in the order they were queued, no more than the bound run at once, jobs that wait for
// each other still run, a runner the blocking pool refuses is asked for again, and a child
// forked inside a job ends with it. (The rule itself is tested as a table in
// callback_pool_state_test.cpp.)

#include "runtime/callback_pool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "reap_child.h"
#include "runtime/blocking_pool.h"
#include "test_support.h"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

constexpr int BOUND = 2;

// A job made of a function.
class Job final : public CallbackJob {
public:
    explicit Job(std::function<void()> body) : body_(std::move(body)) {}
    void run() noexcept override { body_(); }

private:
    std::function<void()> body_;
};

void submit(CallbackPool& pool, std::function<void()> body) {
    std::unique_ptr<CallbackJob> job = std::make_unique<Job>(std::move(body));
    ASSERT_TRUE(pool.submit(job));
}

// A callback pool of the test's own, with its watch on a context that a thread of the test runs.
class OwnPool {
public:
    explicit OwnPool(Clock::duration starved_after, int refused = 0) : threads_(testing::refusing_pool(refused)) {
        pool_ = std::make_unique<CallbackPool>(threads_, watcher_, CallbackPool::Limits{BOUND, starved_after});
        watching_ = std::thread([this] { watcher_.run(); });
    }
    ~OwnPool() {
        const bool gone = testing::eventually([&] { return pool_->runner_count() == 0; });
        EXPECT_TRUE(gone) << "runners stayed";
        if (gone) {
            pool_.reset();  // while the watcher still runs: it waits for its watch's handler
        } else {
            (void)pool_.release();  // would wait for them for good: a failed test must not hang
        }
        watcher_.stop();
        watching_.join();
    }

    CallbackPool& pool() { return *pool_; }

private:
    asio::io_context watcher_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_watching_ = asio::make_work_guard(watcher_);
    BlockingPool threads_;
    std::unique_ptr<CallbackPool> pool_;
    std::thread watching_;
};

// Jobs begin in the order they were queued, at most the bound at once; the rest wait their turn.
// They are let go one at a time, so that which job begins next is the pool's choice alone: two
// jobs let go together may note their beginnings in either order.
TEST(CallbackPool, RunsAtMostTheBoundAtOnceInTheOrderQueued) {
    OwnPool own(1h);
    constexpr int JOBS = 6;
    std::mutex mutex;
    std::vector<int> began;
    int running = 0, most = 0;
    testing::Latch go[JOBS];
    for (int i = 0; i < JOBS; ++i) {
        submit(own.pool(), [&, i] {
            {
                std::lock_guard lock(mutex);
                began.push_back(i);
                most = std::max(most, ++running);
            }
            go[i].wait();
            std::lock_guard lock(mutex);
            --running;
        });
    }
    auto begun = [&](std::size_t count) {
        return testing::eventually([&] {
            std::lock_guard lock(mutex);
            return began.size() == count;
        });
    };
    ASSERT_TRUE(begun(BOUND));
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(began, (std::vector<int>{0, 1})) << "more than the bound began";
    }
    EXPECT_EQ(own.pool().runner_count(), BOUND);
    for (int i = 0; i < JOBS; ++i) {
        go[i].release();
        ASSERT_TRUE(begun(std::min<std::size_t>(i + 1 + BOUND, JOBS))) << "after job " << i << " ended";
    }
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return running == 0;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(began, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(most, BOUND);
}

// Jobs that wait for one queued behind them (callbacks handing something to each other, in a way
// the runtime cannot see) still run: a stall brings one more runner, and the pool shrinks back
// to its bound afterwards.
TEST(CallbackPool, JobsThatWaitForEachOtherStillRun) {
    constexpr auto S = 50ms;
    OwnPool own(S);
    testing::Latch handshake;
    std::atomic<int> waited{0}, ended{0};
    const std::uint64_t started = CallbackPool::runners_started();
    for (int i = 0; i < BOUND; ++i) {
        submit(own.pool(), [&] {
            waited.fetch_add(handshake.wait(5s) ? 1 : 0);
            ended.fetch_add(1);
        });
    }
    submit(own.pool(), [&] {
        handshake.release();
        ended.fetch_add(1);
    });
    ASSERT_TRUE(testing::eventually([&] { return ended.load() == BOUND + 1; }, 10s));
    EXPECT_EQ(waited.load(), BOUND) << "the waiting jobs gave up before the one they waited for ran";
    EXPECT_EQ(CallbackPool::runners_started() - started, BOUND + 1u)
        << "one more runner, and only one, came against the stall";
}

// A runner the blocking pool refuses (no thread could be made) is asked for again once the
// queued job has waited S: the job still runs.
TEST(CallbackPool, ARunnerThePoolRefusesIsAskedForAgain) {
    constexpr auto S = 50ms;
    OwnPool own(S, 1);
    std::atomic<bool> ran{false};
    submit(own.pool(), [&] { ran.store(true); });
    EXPECT_TRUE(testing::eventually([&] { return ran.load(); }, 2s)) << "the job waits for a runner for good";
    EXPECT_LE(testing::refusals.load(), 0) << "the pool refused no runner: it proves nothing";
}

// A child forked inside a job (a callback calling os.fork()) returns from it to a runner that
// goes, and to a pool thread that ends: the child's only thread, so the child ends too, rather
// than running the parent's queued jobs or waiting for more.
TEST(CallbackPool, AChildForkedInAJobEndsWithIt) {
    OwnPool own(1h);
    std::atomic<pid_t> child{-2};
    std::atomic<bool> later_ran{false};
    testing::Latch forked;
    submit(own.pool(), [&] {
        const pid_t pid = ::fork();
        if (pid != 0) {
            child.store(pid);
            forked.release();
            return;
        }
        // The sanitizers' checks at exit are for the parent.
        std::atexit([] { std::_Exit(0); });
    });
    // Queued behind while the fork happens: the child must not run it.
    submit(own.pool(), [&] {
        forked.wait();
        later_ran.store(true);
    });
    ASSERT_TRUE(forked.wait());
    EXPECT_EQ(quorvelin::testing::reap_child(child.load()), 0) << "-1: the child went on";
    EXPECT_TRUE(testing::eventually([&] { return later_ran.load(); }));
}

}  // namespace
}  // namespace quorvelin::runtime
