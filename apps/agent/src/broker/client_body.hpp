// A client's request body passed on to the engine as it arrives, a piece at a time, so an archive
// of any permitted size costs the broker one piece of memory.
#pragma once

#include "broker/client_io.hpp"

#include "qv/http_stream.hpp"

#include <boost/beast/http.hpp>

namespace qv::broker {

class ClientBody : public ByteSource {
 public:
  // `parser` has read the header and carries the body limit; it must outlive this source.
  ClientBody(Local::socket& socket, boost::beast::flat_buffer& buffer,
             boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser);

  // The next piece; nullopt once the body is complete. A body that breaks off, is malformed or
  // grows past its limit (Refused) throws, so the engine never sees it end as if it were whole.
  awaitable<std::optional<std::string>> read() override;
  bool complete() const { return parser_.is_done(); }

 private:
  Local::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser_;
  std::string piece_;
  bool awaitsContinue_;  // "Expect: 100-continue": the client sends once the checks have passed
};

}  // namespace qv::broker
