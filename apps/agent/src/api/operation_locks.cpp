/*
 * Hands out one lock per key and drops a key's entry when nobody uses it, so the table does not
 * grow with every project ever seen. A short mutex guards the table and the user counts, while the
 * long wait happens on the entry's own lock. Each acquire counts one user, and a release or failed
 * wait takes it back.
 */
#include "api/operation_locks.hpp"

#include "qv/deadline.hpp"
#include "qv/error.hpp"

namespace qv::agent {

OperationLocks::Guard& OperationLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking the new one. Clearing the other's owner keeps
    // its destructor from releasing again.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
    held_ = std::move(other.held_);
  }
  return *this;
}

void OperationLocks::Guard::release() {
  if (!owner_) return;
  // Unlock first: forget may destroy the entry that contains this mutex.
  held_.unlock();
  std::exchange(owner_, nullptr)->forget(key_);
}

awaitable<OperationLocks::Guard> OperationLocks::acquireOperation(std::string key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(m_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    // Counted before waiting, so the entry survives the holder's release. With a holder and one
    // waiter the count is 2, then 1, and both still meet on the same mutex. `m_` is dropped before
    // the wait, so other keys are not blocked.
    ++slot->users;
    entry = slot;
  }
  std::optional<AsyncMutex::Guard> held;
  try {
    held = co_await lockWithin(entry->mutex, waitLimit_);
  } catch (...) {
    forget(key);
    throw;
  }
  if (!held) {
    forget(key);
    throw Error("another operation is still in progress; try again later", 409);
  }
  co_return Guard(this, std::move(key), std::move(*held));
}

std::size_t OperationLocks::activeKeys() {
  std::lock_guard lock(m_);
  return entries_.size();
}

std::size_t OperationLocks::users(const std::string& key) {
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : static_cast<std::size_t>(it->second->users);
}

std::size_t OperationLocks::waiting(const std::string& key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    entry = it->second;
  }
  return entry->mutex.waiting();
}

void OperationLocks::forget(const std::string& key) {
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
}

}  // namespace qv::agent
