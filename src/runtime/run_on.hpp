// run_on: awaits a coroutine run on another executor (typically a strand shared by several
// callers), with the caller's cancellation forwarded to it.
//
// asio::co_spawn(other_executor, work, use_awaitable) forwards a cancellation by posting a raw
// pointer into the caller's cancellation slot; when the work completes before that post runs, the
// caller resumes, clears its slot and the post emits into freed memory. Here the signal the work
// listens to is shared by the posted emission, and emissions reach it on the work's executor only.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::runtime {

namespace asio = boost::asio;

namespace detail {
template <class T>
struct SpawnedSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnedSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

template <class T, class Executor>
asio::awaitable<T> run_on(Executor target, asio::awaitable<T> work) {
  auto start = [target, work = std::move(work)](auto handler) mutable {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto caller = asio::get_associated_cancellation_slot(handler);
    if (caller.is_connected()) {
      caller.assign([target, signal](asio::cancellation_type type) {
        asio::dispatch(target, [signal, type] { signal->emit(type); });
      });
    }
    asio::co_spawn(target, std::move(work), asio::bind_cancellation_slot(signal->slot(), std::move(handler)));
  };
  using Signature = typename detail::SpawnedSignature<T>::type;
  if constexpr (std::is_void_v<T>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(start), asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(start),
                                                                                       asio::use_awaitable);
  }
}

}  // namespace quorvel::runtime
