#include "backend/native/native_port.h"

#include "backend/native/open.h"
#include "runtime/runtime.h"

namespace quorvelin::native {

using runtime::Context;
using runtime::FdReadiness;
using runtime::Poll;

namespace {

// One attempt's outcome as the engine sees it: a vanished device reads as 0 bytes, which
// the read loop turns into the disconnect error.
Result<std::size_t> settle(const IoAttempt& attempt) {
    if (attempt.kind == IoAttempt::Kind::Failed) {
        return SerialError::from_os_error(attempt.os_errno);
    }
    return attempt.count;
}

// What an attempt that did not fail moved of the `offered` bytes.
FdReadiness::Moved moved(const IoAttempt& attempt, std::size_t offered) {
    if (attempt.kind == IoAttempt::Kind::WouldBlock) {
        return FdReadiness::Moved::Nothing;
    }
    return attempt.count < offered ? FdReadiness::Moved::Less : FdReadiness::Moved::All;
}

// Makes the attempts that the readiness allows, each reported back. After one that found
// nothing it polls again, which arranges the wait (through the reactor or this thread's own
// wait) unless readiness came meanwhile; a look makes its one attempt only. A failed attempt
// reports nothing: its error ends the operation.
template <class Attempt>
Poll<Result<std::size_t>> attempt_when_ready(FdReadiness& readiness, FdReadiness::Direction direction, Context& cx,
                                             std::size_t offered, Attempt attempt_once) {
    for (;;) {
        auto ready = readiness.poll_ready(direction, cx);
        if (ready.is_pending()) {
            return runtime::pending;
        }
        const FdReadiness::Ticket ticket = ready.value();
        IoAttempt attempt = attempt_once();
        if (attempt.kind == IoAttempt::Kind::Ready || attempt.kind == IoAttempt::Kind::WouldBlock) {
            readiness.report(ticket, moved(attempt, offered));
        }
        if (attempt.kind != IoAttempt::Kind::WouldBlock) {
            return settle(attempt);
        }
        if (ticket.look) {
            return runtime::pending;
        }
    }
}

}  // namespace

NativePort::NativePort(Device device, std::unique_ptr<runtime::FdReadiness> readiness)
    : device_(std::move(device)), readiness_(std::move(readiness)) {}

NativePort::~NativePort() {
    if (!device_.opened_in_this_process()) {
        readiness_->forget();
    }
    readiness_.reset();
}

Poll<Result<std::size_t>> NativePort::poll_read(Context& cx, std::span<std::uint8_t> buffer) {
    return attempt_when_ready(*readiness_, FdReadiness::Direction::Read, cx, buffer.size(),
                              [&] { return device_.read_some(buffer); });
}

Poll<Result<std::size_t>> NativePort::poll_write(Context& cx, std::span<const std::uint8_t> data) {
    return attempt_when_ready(*readiness_, FdReadiness::Direction::Write, cx, data.size(),
                              [&] { return device_.write_some(data); });
}

Poll<Result<std::size_t>> NativePort::poll_write_vectored(Context& cx,
                                                          std::span<const std::span<const std::uint8_t>> spans) {
    for (const auto& span : spans) {
        if (!span.empty()) {
            return poll_write(cx, span);
        }
    }
    return poll_write(cx, {});
}

Result<std::unique_ptr<Backend>> open(std::string_view name, const PortSettings& settings, bool rts, bool dtr) {
    auto owned = runtime::runtime();
    if (!owned.ok()) {
        return std::move(owned).error();
    }
    auto device = open_terminal(name, settings, rts, dtr);
    if (!device.ok()) {
        return std::move(device).error();
    }
    auto readiness = runtime::FdReadiness::register_fd(owned.value()->runtime->io(), device->fileno());
    if (!readiness.ok()) {
        return std::move(readiness).error();  // the device closes on the way out
    }
    return std::unique_ptr<Backend>(
        std::make_unique<NativePort>(std::move(device).value(), std::move(readiness).value()));
}

}  // namespace quorvelin::native
