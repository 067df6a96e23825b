#pragma once

#include "Concurrency/CancellationError.h"
#include "Concurrency/Suspension.h"

#include <coroutine>
#include <stop_token>

namespace murmurline {

// Cooperative cancellation. Each spawned job has one stop token; the tasks it awaits share
// it; jobs it spawns get their own. A stop request wakes the job's sleeps, channel receives
// and joins, which throw `CancellationError`; code between awaits checks with
// `co_await checkCancellation()`.

namespace detail {
template <class Result>
struct StopTokenQuery {
    std::stop_token token;
    bool await_ready() const noexcept { return false; }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> handle) noexcept {
        token = handle.promise().context.stopToken;
        return false;
    }
    Result await_resume() const {
        if constexpr (std::is_same_v<Result, void>) {
            if (token.stop_requested()) throw CancellationError();
        } else if constexpr (std::is_same_v<Result, bool>) {
            return token.stop_requested();
        } else {
            return token;
        }
    }
};
}  // namespace detail

// `co_await checkCancellation()` throws `CancellationError` when the current job was asked
// to stop.
[[nodiscard]] inline detail::StopTokenQuery<void> checkCancellation() { return {}; }
// `co_await isCancellationRequested()`: the same test, as a flag.
[[nodiscard]] inline detail::StopTokenQuery<bool> isCancellationRequested() { return {}; }
// `co_await currentStopToken()`: the current job's token, for code that polls it or hands
// it to something that is not a coroutine.
[[nodiscard]] inline detail::StopTokenQuery<std::stop_token> currentStopToken() { return {}; }

}  // namespace murmurline
