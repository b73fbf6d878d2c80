#include "router/blocking.hpp"

namespace qv::router::detail {

// Apart from the runtime's blocking pool: a silent router holds a worker for seconds, and
// password hashing should not wait behind it.
asio::thread_pool& workers() {
  static asio::thread_pool pool(8);
  return pool;
}

}  // namespace qv::router::detail
