#pragma once

// The account-service client against the HTTPS stand-in: a client trusting the
// stand-in's authority through VORN_TEST_ACCOUNT_CA, a blocking pool of its own, no
// proxy from the machine's environment, and a runner that drives one call to its end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <utility>

#include "account_server.hpp"
#include "cloud/cloud_client.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"

namespace vorn::desktop::cloud::test {

namespace asio = boost::asio;

// The call's result, its io_context run on this thread until the call ends.
template <class T>
T run(asio::awaitable<T> call) {
  return vorn::test::run_task(std::move(call));
}

class CloudService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()); }

  [[nodiscard]] CloudClient client(const std::string& origin) const {
    return CloudClient(origin, blocking.get_executor());
  }
  [[nodiscard]] CloudClient client() const { return client(server.origin()); }

  vorn::test::AccountServer server;
  mutable asio::thread_pool blocking{2};

 private:
  ScopedEnv ca_{"VORN_TEST_ACCOUNT_CA", server.ca_file().c_str()};
  ScopedEnv proxies_[8] = {{"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},
                           {"ALL_PROXY", nullptr},   {"no_proxy", nullptr},    {"NO_PROXY", nullptr},
                           {"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}};
};

// An origin on a loopback port that nothing listens on.
inline std::string closed_origin() {
  asio::io_context io;
  const asio::ip::tcp::acceptor unused(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "https://127.0.0.1:" + std::to_string(unused.local_endpoint().port());
}

// The recorded header lines' values under `name` (ASCII case ignored), in order.
inline std::vector<std::string> header_values(const vorn::test::RecordedRequest& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : request.headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      values.push_back(v);
    }
  }
  return values;
}

}  // namespace vorn::desktop::cloud::test
