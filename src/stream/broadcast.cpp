#include "stream/internal/streams.hpp"

namespace qv::stream {

Broadcast::Receiver::Receiver(std::shared_ptr<Broadcast> channel, asio::any_io_executor ex,
                              std::uint64_t cursor)
    : channel_(std::move(channel)), wakeUp_(std::move(ex), 1), cursor_(cursor) {}

void Broadcast::Receiver::wake() {
  wakeUp_.try_send(boost::system::error_code{});  // a wake-up already pending is enough
}

void Broadcast::Receiver::stop() {
  {
    std::lock_guard lock(channel_->m_);
    stopped_ = true;
  }
  wake();
}

awaitable<std::optional<std::string>> Broadcast::Receiver::next() {
  for (;;) {
    std::shared_ptr<const std::string> message;
    {
      Broadcast& c = *channel_;
      std::lock_guard lock(c.m_);
      if (stopped_) co_return std::nullopt;
      // With 10 sent and 4 kept, the oldest is number 6; a cursor at 3 jumps to 6 and reads
      // kept_[0].
      const std::uint64_t oldest = c.sent_ - c.kept_.size();
      if (cursor_ < oldest) cursor_ = oldest;  // fell behind: the missed ones are gone
      if (cursor_ < c.sent_) {
        message = c.kept_[cursor_ - oldest];
        ++cursor_;
      } else if (c.closed_) {
        // Reached only when nothing kept is left to read, so messages sent before the close still
        // arrive.
        co_return std::nullopt;
      }
    }
    if (message) co_return *message;
    // A wake-up sent after the lock was released waits in the channel, so it is not lost.
    auto [ec] = co_await wakeUp_.async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

std::shared_ptr<Broadcast::Receiver> Broadcast::subscribe(asio::any_io_executor ex) {
  std::lock_guard lock(m_);
  // Starting at sent_ skips earlier messages.
  auto receiver = std::make_shared<Receiver>(shared_from_this(), std::move(ex), sent_);
  std::erase_if(receivers_, [](const auto& r) { return r.expired(); });
  receivers_.push_back(receiver);
  return receiver;
}

void Broadcast::send(std::string message) {
  // Strong references keep the receivers alive until they are woken outside the lock.
  std::vector<std::shared_ptr<Receiver>> waking;
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    kept_.push_back(std::make_shared<const std::string>(std::move(message)));
    if (kept_.size() > capacity_) kept_.pop_front();
    ++sent_;
    for (const auto& weak : receivers_) {
      if (auto r = weak.lock()) waking.push_back(std::move(r));
    }
  }
  for (const auto& r : waking) r->wake();
}

void Broadcast::close() {
  std::vector<std::shared_ptr<Receiver>> waking;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    for (const auto& weak : receivers_) {
      if (auto r = weak.lock()) waking.push_back(std::move(r));
    }
  }
  for (const auto& r : waking) r->wake();
}

std::size_t Broadcast::watchers() {
  std::lock_guard lock(m_);
  std::size_t count = 0;
  for (const auto& weak : receivers_) {
    if (auto r = weak.lock(); r && !r->stopped_) ++count;
  }
  return count;
}

std::shared_ptr<Broadcast::Receiver> StatsRegistry::join(const std::string& project,
                                                         const asio::any_io_executor& ex,
                                                         std::shared_ptr<Broadcast>* created) {
  std::lock_guard lock(m_);
  auto it = entries_.find(project);
  // `created` stays untouched here, which tells the caller that the channel already existed.
  if (it != entries_.end()) return it->second->subscribe(ex);
  auto channel = std::make_shared<Broadcast>(kStatsCapacity);
  auto receiver = channel->subscribe(ex);
  entries_.emplace(project, channel);
  *created = std::move(channel);
  return receiver;
}

void StatsRegistry::remove(const std::string& project, const Broadcast* channel) {
  std::lock_guard lock(m_);
  auto it = entries_.find(project);
  // A later join may have put a new channel under this project; comparing pointers keeps the old
  // one's removal from dropping it.
  if (it != entries_.end() && it->second.get() == channel) entries_.erase(it);
}

bool StatsRegistry::removeUnwatched(const std::string& project, Broadcast* channel) {
  std::lock_guard lock(m_);
  if (channel->watchers() > 0) return false;
  auto it = entries_.find(project);
  if (it != entries_.end() && it->second.get() == channel) entries_.erase(it);
  return true;
}

std::size_t StatsRegistry::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

}  // namespace qv::stream
