#include "runtime/runtime.h"

#include <asio/steady_timer.hpp>

#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "runtime/process_id.h"
#include "runtime/runtime_thread.h"

namespace quorvelin::runtime {
namespace {

thread_local Runtime* driving_runtime = nullptr;
thread_local ContextDrivers* driving_drivers = nullptr;

// What a failed build leaves behind stays reachable here and is never destroyed: a worker
// that did start uses it, and Asio cannot safely destroy a half-made io_context.
Runtime* abandoned_runtime = nullptr;
asio::io_context* abandoned_io = nullptr;
asio::io_context* abandoned_tasks = nullptr;

SerialError start_failure(std::optional<int> os_errno, const std::string& text) {
    return SerialError::io(os_errno, "failed to start the async runtime: " + text);
}

}  // namespace

Runtime::Runtime(asio::io_context& io, asio::io_context& tasks)
    : io_(io),
      tasks_(tasks),
      keep_reactor_running_(asio::make_work_guard(io_)),
      keep_tasks_running_(asio::make_work_guard(tasks_)),
      pool_(BlockingPool::Limits{}),
      reactor_drivers_(this, io_, tasks_, pool_),
      task_drivers_(this, tasks_, io_, pool_),
      callbacks_(pool_, tasks_, CallbackPool::default_limits()) {}

ContextDrivers* Runtime::drivers_of(asio::io_context* context) {
    if (context == &io_) {
        return &reactor_drivers_;
    }
    return context == &tasks_ ? &task_drivers_ : nullptr;
}

Result<Runtime*> Runtime::build() {
    asio::io_context* io = nullptr;
    asio::io_context* tasks = nullptr;
    try {
        // Each context is run by one worker, and by a stand-in from the pool beside it while
        // that worker is occupied (ContextDrivers); so neither may take the single-thread
        // hint, under which a worker's own posts would stay on its private queue meanwhile.
        io = new asio::io_context();
        tasks = new asio::io_context();
        // Asio makes a context's reactor (epoll, eventfd, timerfd) lazily; a timer forces it
        // now, so that a failure to make those descriptors is a start-up failure, not a later
        // fault. The task context needs one too: the reactor worker's watch is a timer there.
        asio::steady_timer make_reactor(*io);
        asio::steady_timer make_task_reactor(*tasks);
    } catch (const std::system_error& error) {
        abandoned_io = io;
        abandoned_tasks = tasks;
        return start_failure(error.code().value(), SerialError::from_os_error(error.code().value()).display());
    } catch (const std::exception& error) {
        abandoned_io = io;
        abandoned_tasks = tasks;
        return start_failure(std::nullopt, error.what());
    }
    auto* runtime = new Runtime(*io, *tasks);
    static_assert(worker_threads == 2, "one worker per context");
    std::array<std::future<void>, worker_threads> first_steps;
    std::size_t started_workers = 0;
    for (asio::io_context* context : {io, tasks}) {
        auto first_step = std::make_shared<std::promise<void>>();
        first_steps[started_workers] = first_step->get_future();
        Status started = start_runtime_thread([runtime, context, first_step] { runtime->run_worker(*context, *first_step); });
        if (!started) {
            abandoned_runtime = runtime;
            const SerialError& error = started.error();
            return start_failure(error.os_errno(), error.display());
        }
        ++started_workers;
    }
    // A new thread may wait for the scheduler long after its creation; its first step
    // allocates (its block of our thread-locals, its heap arena), and the C library ends the
    // process when that allocation fails. So the runtime is handed out only once both workers
    // have taken that step, not whenever they get a CPU, perhaps under memory pressure then.
    // The wait needs nothing from the interpreter: a worker's first step never attaches.
    for (std::future<void>& first_step : first_steps) {
        first_step.wait();
    }
    return runtime;
}

void Runtime::run_worker(asio::io_context& context, std::promise<void>& first_step) {
    DrivingScope scope(this, drivers_of(&context));
    first_step.set_value();
    // Returns only in a child forked inside a handler or a callback: the thread then ends
    // there, as a thread whose function returns.
    drivers_of(&context)->drive_as_worker();
}

Runtime* Runtime::current_worker() { return driving_runtime; }

ContextDrivers* Runtime::current_drivers() { return driving_drivers; }

Runtime::DrivingScope::DrivingScope(Runtime* runtime, ContextDrivers* drivers)
    : previous_(driving_runtime), previous_drivers_(driving_drivers) {
    driving_runtime = runtime;
    driving_drivers = drivers;
}

Runtime::DrivingScope::~DrivingScope() {
    driving_runtime = previous_;
    driving_drivers = previous_drivers_;
}

Result<Owned> start() {
    Result<Runtime*> built = Runtime::build();
    if (!built) {
        return std::move(built).error();
    }
    return Owned{*built, process_id()};
}

Result<Owned*> runtime() {
    // Allocated once and never freed: static destructors at exit must not race the workers.
    // A function-local static: once filled, a use costs one load of its guard (std::call_once
    // would set two thread-locals on every call).
    static Result<Owned>* const cell = new Result<Owned>(start());
    if (!cell->ok()) {
        return cell->error();
    }
    // The cached id: a load, not a system call, on every use.
    if (cell->value().pid != process_id()) {
        return SerialError::forked();
    }
    return &cell->value();
}

}  // namespace quorvelin::runtime
