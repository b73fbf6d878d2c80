#include "gateway/budget.hpp"

namespace qv::relay {

awaitable<void> Budget::acquire(std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Wakeup> wake;
    {
      std::lock_guard lock(m_);
      if (used_ == 0 || used_ + n <= limit_) {
        used_ += n;
        co_return;
      }
      wake = std::make_shared<Wakeup>(ex, 1);
      waiters_.push_back(wake);
    }
    auto [ec] = co_await wake->async_receive(asio::as_tuple(use_awaitable));
    if (ec) {
      std::lock_guard lock(m_);
      std::erase(waiters_, wake);
      throw boost::system::system_error(ec);
    }
  }
}

void Budget::release(std::size_t n) {
  std::deque<std::shared_ptr<Wakeup>> woken;
  {
    std::lock_guard lock(m_);
    used_ -= std::min(n, used_);
    woken.swap(waiters_);  // each tries again; those that still do not fit queue up anew
  }
  for (auto& w : woken) w->try_send(boost::system::error_code{});
}

std::size_t Budget::held() {
  std::lock_guard lock(m_);
  return used_;
}

}  // namespace qv::relay
