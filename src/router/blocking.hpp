// Runs a blocking library call (libminiupnpc's SOAP and SSDP) on a worker thread and lets the
// awaiting coroutine go on cancellation: the caller's time limit holds even though the call
// itself can only end by its own socket time-outs. An abandoned call finishes into nothing.
#pragma once

#include "qv/async.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace qv::router {

namespace detail {

asio::thread_pool& workers();

template <class R, class Handler>
struct Pending {
  explicit Pending(Handler h)
      : handler(std::move(h)), slot(asio::get_associated_cancellation_slot(*handler)) {}
  std::mutex m;
  std::optional<Handler> handler;
  asio::cancellation_slot slot;

  // The first to take the handler completes it; the other finds nothing.
  std::optional<Handler> take() {
    std::lock_guard lock(m);
    std::optional<Handler> h;
    if (handler) h.emplace(std::move(*handler));
    handler.reset();
    return h;
  }
};

// Runs on the handler's own executor, where the cancellation slot lives.
template <class R, class Handler>
struct Complete {
  std::shared_ptr<Pending<R, Handler>> pending;
  std::shared_ptr<std::optional<Handler>> handler;
  std::exception_ptr failure;
  R value;
  void operator()() {
    if (pending->slot.is_connected()) pending->slot.clear();
    std::move (**handler)(failure, std::move(value));
  }
};

// Abandons the call on the caller's cancellation; posted, so the slot never destroys this
// handler while it runs.
template <class R, class Handler>
struct Abandon {
  std::shared_ptr<Pending<R, Handler>> pending;
  asio::any_io_executor home;
  struct Later {
    std::shared_ptr<Pending<R, Handler>> pending;
    void operator()() const {
      auto h = pending->take();
      if (!h) return;
      if (pending->slot.is_connected()) pending->slot.clear();
      auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
      std::move (*h)(aborted, R{});
    }
  };
  void operator()(asio::cancellation_type) const { asio::post(home, Later{pending}); }
};

// The worker's side: it never touches the caller's executor once the caller has gone, so a
// call that outlives its io_context ends quietly.
template <class R, class Handler, class F>
struct Work {
  std::shared_ptr<Pending<R, Handler>> pending;
  F f;
  void operator()() {
    std::exception_ptr failure;
    R value{};
    try {
      value = f();
    } catch (...) {
      failure = std::current_exception();
    }
    auto h = pending->take();
    if (!h) return;
    auto home = asio::get_associated_executor(*h);
    auto held = std::make_shared<std::optional<Handler>>(std::move(h));
    asio::post(home, Complete<R, Handler>{pending, held, failure, std::move(value)});
  }
};

}  // namespace detail

// f's result, or operation_aborted (thrown as boost::system::system_error) once the caller
// cancels. f must own what it touches (shared_ptr), since it may outlive the caller.
template <class F>
auto abandonable(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R> && std::is_default_constructible_v<R>);
  return asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, R)>(
      [f = std::move(f)](auto handler) mutable {
        using H = decltype(handler);
        auto home = asio::get_associated_executor(handler);
        auto pending = std::make_shared<detail::Pending<R, H>>(std::move(handler));
        if (pending->slot.is_connected()) pending->slot.assign(detail::Abandon<R, H>{pending, home});
        asio::post(detail::workers(), detail::Work<R, H, F>{pending, std::move(f)});
      },
      use_awaitable);
}

}  // namespace qv::router
