// Shared by the Docker client tests: running the client's coroutines to their end, reading its
// streams, and a fixture on the private engine of scripts/test-services whose objects all carry
// the test's own label and are removed when the test ends.
#pragma once

#include "docker/docker.hpp"
#include "qv/crypto.hpp"
#include "qv/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::agent::docker::testing {

namespace bhttp = boost::beast::http;

inline Runtime& runtime() {
  static Runtime instance;
  return instance;
}

template <class T>
awaitable<int> keepResult(awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
  co_return 0;
}

inline awaitable<int> finish(awaitable<void> op) {
  co_await std::move(op);
  co_return 0;
}

// Runs one operation of the client to its end on the shared runtime.
template <class T>
T sync(awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    runtime().run([&] { return finish(std::move(op)); });
  } else {
    std::optional<T> out;
    runtime().run([&] { return keepResult(std::move(op), &out); });
    return std::move(*out);
  }
}

struct Failure {
  bool engine = false;  // an EngineError rather than another qv::Error
  int status = 0;
  std::string message = "(no error)";
};

template <class F>
Failure failureOf(F&& action) {
  try {
    action();
  } catch (const EngineError& e) {
    return {true, e.status(), e.message()};
  } catch (const Error& e) {
    return {false, e.status(), e.message()};
  }
  return {};
}

inline std::string readAll(ByteSource& stream) {
  std::string all;
  while (auto piece = sync(stream.read())) all += *piece;
  return all;
}

// Reads until `needle` has arrived; what was read. Fails when the stream ends first.
inline std::string readUntil(ByteSource& stream, std::string_view needle) {
  std::string seen;
  while (seen.find(needle) == std::string::npos) {
    auto piece = sync(stream.read());
    if (!piece) {
      ADD_FAILURE() << "stream ended before \"" << needle << "\"; got: " << seen;
      break;
    }
    seen += *piece;
  }
  return seen;
}

class StringSource : public ByteSource {
 public:
  StringSource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  awaitable<std::optional<std::string>> read() override {
    if (pos_ >= data_.size()) co_return std::nullopt;
    auto piece = data_.substr(pos_, piece_);
    pos_ += piece.size();
    co_return piece;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Deterministic bytes that no compression or pattern shortcut flattens.
inline std::string pseudoRandom(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

inline std::string str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("DOCKER_SOCKET");
    if (!socket || !*socket) FAIL() << "test services are not running (scripts/test-services start)";
    socket_ = socket;
    docker_ = connectDocker(socket_);
    // Only the suite's own engine may be driven: it has no way out to a real registry.
    const auto info = sync(d().info());
    ASSERT_NE(json::serialize(info.at("RegistryConfig")).find("127.0.0.1:5000"), std::string::npos)
        << "DOCKER_SOCKET is not the engine of scripts/test-services";
    tag_ = crypto::randomToken().substr(0, 12);
    sync(d().pull("busybox:stable"));
  }

  void TearDown() override {
    if (!docker_) return;
    const std::vector<std::string> mine{label()};
    try {
      for (const auto& c : sync(d().listContainers(mine))) sync(d().remove(str(c.at("Id"))));
      for (const auto& n : sync(d().listNetworks(mine))) sync(d().removeNetwork(str(n.at("Name"))));
      for (const auto& v : sync(d().listVolumes(mine))) sync(d().removeVolume(str(v.at("Name")), true));
    } catch (const Error& e) {
      ADD_FAILURE() << "cleanup failed: " << e.message();
    }
  }

  Docker& d() { return *docker_; }
  std::string name(std::string_view what) const { return "qv-dct-" + tag_ + "-" + std::string(what); }
  std::string label() const { return "qv.test.docker=" + tag_; }
  json::object labels() const { return {{"qv.test.docker", tag_}}; }

  // A busybox container with the test's label; `config` adds to or overrides the defaults.
  std::string container(std::string_view what, json::object config = {}) {
    json::object body{
        {"Image", "busybox:stable"}, {"Cmd", json::array{"sleep", "300"}}, {"Labels", labels()}};
    for (auto& [key, value] : config) body[key] = value;
    return sync(d().createContainer(name(what), std::move(body)));
  }
  std::string running(std::string_view what, json::object config = {}) {
    auto id = container(what, std::move(config));
    EXPECT_TRUE(sync(d().start(id)));
    return id;
  }

  // Removes an image by a raw call: the client has no use for removing images.
  void removeImage(const std::string& reference) {
    http::ClientRequest req{.method = bhttp::verb::delete_,
                            .url = "/v1.41/images/" + reference + "?force=1",
                            .unixSocket = socket_};
    const auto reply = sync(http::HttpClient().send(std::move(req)));
    ASSERT_TRUE(reply.status == 200 || reply.status == 404) << reply.status << " " << reply.body;
  }

  std::string socket_;
  std::shared_ptr<Docker> docker_;
  std::string tag_;
};

}  // namespace qv::agent::docker::testing
