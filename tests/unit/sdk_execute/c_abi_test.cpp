// The module's C entry points as an SDK client that is not node reaches them: the
// built file loaded with dlopen (lazy binding, the Node-API symbols never resolved)
// and each function looked up by name.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "served_engine.hpp"
#include "vorn_runtime.h"

namespace {

namespace fs = std::filesystem;

// Runs only for a non-null handle, as unique_ptr skips its deleter otherwise, so a failed dlopen
// needs no special care.
struct Unload {
  void operator()(void* handle) const { ::dlclose(handle); }
};

// F is a function type taken from the header with decltype, which uses the declaration alone and
// so needs no link against the module. A name that is not found gives null.
template <class F>
F* symbol(void* module, const char* name) {
  return reinterpret_cast<F*>(::dlsym(module, name));
}

// The seven functions of the loaded module.
struct Abi {
  // RTLD_LOCAL keeps the module's names out of the global scope, so they are looked up through
  // this handle.
  Abi() : module(::dlopen(VORN_BRIDGE_MODULE, RTLD_LAZY | RTLD_LOCAL)) {
    // Leaves the function pointers at null for complete() to report.
    if (!module) return;
    version = symbol<decltype(vorn_runtime_abi_version)>(module.get(), "vorn_runtime_abi_version");
    cancel_new = symbol<decltype(vorn_runtime_cancel_new)>(module.get(), "vorn_runtime_cancel_new");
    cancel_request = symbol<decltype(vorn_runtime_cancel_request)>(module.get(), "vorn_runtime_cancel_request");
    cancel_free = symbol<decltype(vorn_runtime_cancel_free)>(module.get(), "vorn_runtime_cancel_free");
    execute = symbol<decltype(vorn_runtime_execute_v1)>(module.get(), "vorn_runtime_execute_v1");
    result_bytes = symbol<decltype(vorn_runtime_result_bytes)>(module.get(), "vorn_runtime_result_bytes");
    result_free = symbol<decltype(vorn_runtime_result_free)>(module.get(), "vorn_runtime_result_free");
  }

  [[nodiscard]] bool complete() const {
    return module && version && cancel_new && cancel_request && cancel_free && execute && result_bytes && result_free;
  }

  // The status and, for 0, the envelope's text; the result is freed.
  std::pair<std::uint32_t, std::string> run(const std::string& request, vorn_runtime_cancel* handle) const {
    // A non-null marker: if execute fails without clearing it, it shows up as the text "(result
    // stored)".
    vorn_runtime_result* result = reinterpret_cast<vorn_runtime_result*>(1);
    const std::uint32_t status =
        execute(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), handle, &result);
    std::string text;
    if (status == 0 && result != nullptr) {
      std::size_t length = 0;
      const std::uint8_t* bytes = result_bytes(result, &length);
      // Copied before the result is freed, so the returned text does not depend on it.
      text.assign(reinterpret_cast<const char*>(bytes), length);
      result_free(result);
    } else if (result != nullptr) {
      // Makes a result that came with a nonzero status visible, as the tests expect an empty text
      // then.
      text = "(result stored)";
    }
    return {status, text};
  }

  std::unique_ptr<void, Unload> module;
  decltype(vorn_runtime_abi_version)* version = nullptr;
  decltype(vorn_runtime_cancel_new)* cancel_new = nullptr;
  decltype(vorn_runtime_cancel_request)* cancel_request = nullptr;
  decltype(vorn_runtime_cancel_free)* cancel_free = nullptr;
  decltype(vorn_runtime_execute_v1)* execute = nullptr;
  decltype(vorn_runtime_result_bytes)* result_bytes = nullptr;
  decltype(vorn_runtime_result_free)* result_free = nullptr;
};

// Carries the function pointer with it, because the address of the free function is known only
// once the module is loaded.
struct FreeCancel {
  decltype(vorn_runtime_cancel_free)* free;
  void operator()(vorn_runtime_cancel* handle) const { free(handle); }
};

class CAbi : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test calls through a null
  // pointer.
  void SetUp() override { ASSERT_TRUE(abi.complete()) << ::dlerror(); }

  // A handle held in a test body is freed before the fixture is destroyed and unloads the module
  // whose function frees it.
  [[nodiscard]] std::unique_ptr<vorn_runtime_cancel, FreeCancel> handle() const {
    return {abi.cancel_new(), FreeCancel{abi.cancel_free}};
  }

  Abi abi;
};

TEST_F(CAbi, only_the_registration_and_the_seven_functions_are_exported) {
  std::unique_ptr<FILE, int (*)(FILE*)> nm(::popen("nm -D --defined-only " VORN_BRIDGE_MODULE, "r"), ::pclose);
  ASSERT_TRUE(nm);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, nm.get()) != nullptr) {
    std::string text(line);
    text.erase(text.find_last_not_of("\n") + 1);
    // A line is address, type letter and name. In "0000000000001139 T foo" the space is at 16, the
    // letter at 17 and the name starts at 19; the length test keeps both reads in range.
    const auto type_at = text.find(' ');
    if (type_at == std::string::npos || text.size() < type_at + 3) continue;
    const char type = text[type_at + 1];
    // Functions, data and weak or unique symbols count as exports; other letters, such as A for
    // absolute symbols, are passed over.
    if (type == 'T' || type == 'W' || type == 'D' || type == 'B' || type == 'u' || type == 'V' || type == 'R') {
      names.insert(text.substr(type_at + 3));
    }
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "napi_register_module_v1", "node_api_module_get_api_version_v1", "vorn_runtime_abi_version",
                         "vorn_runtime_cancel_new", "vorn_runtime_cancel_request", "vorn_runtime_cancel_free",
                         "vorn_runtime_execute_v1", "vorn_runtime_result_bytes", "vorn_runtime_result_free"));
}

TEST_F(CAbi, bad_arguments_and_invalid_requests_answer_1_with_nothing_stored) {
  EXPECT_EQ(abi.version(), 1u);
  const auto cancel = handle();
  const std::string valid = engine_request(R"("/nonexistent-vorn-home")");
  EXPECT_EQ(abi.execute(reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size(), cancel.get(), nullptr), 1u);
  const std::string big(16385, ' ');
  const struct {
    const char* name;
    const std::uint8_t* bytes;
    std::size_t length;
    vorn_runtime_cancel* handle;
  } cases[] = {
      {"length 0", reinterpret_cast<const std::uint8_t*>(valid.data()), 0, cancel.get()},
      {"length 16385", reinterpret_cast<const std::uint8_t*>(big.data()), big.size(), cancel.get()},
      {"no request", nullptr, 10, cancel.get()},
      {"no handle", reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size(), nullptr},
  };
  for (const auto& c : cases) {
    // Starts non-null, so that the null expected afterwards proves that the call wrote it.
    vorn_runtime_result* result = reinterpret_cast<vorn_runtime_result*>(1);
    EXPECT_EQ(abi.execute(c.bytes, c.length, c.handle, &result), 1u) << c.name;
    EXPECT_EQ(result, nullptr) << c.name;
  }
  // Drops the closing brace and puts it back behind one more member, so that the JSON stays well
  // formed and only the extra key is wrong.
  const std::string invalid = valid.substr(0, valid.size() - 1) + R"(,"extra":1})";
  EXPECT_EQ(abi.run(invalid, cancel.get()), std::make_pair(1u, std::string())) << "a sixth key";
  abi.cancel_request(cancel.get());
  // An invalid request outranks a set cancel flag: the answer stays 1 and does not become a
  // cancellation envelope.
  EXPECT_EQ(abi.run(invalid, cancel.get()), std::make_pair(1u, std::string())) << "a sixth key, cancelled";

  // A value to recognise: a null result has to leave the length untouched.
  std::size_t length = 7;
  EXPECT_EQ(abi.result_bytes(nullptr, &length), nullptr);
  EXPECT_EQ(length, 7u);
  // Null has to be accepted by these three calls; the test passes by getting through them.
  abi.cancel_request(nullptr);
  abi.cancel_free(nullptr);
  abi.result_free(nullptr);
}

TEST_F(CAbi, a_home_without_a_runtime_gives_exactly_the_not_running_envelope) {
  TempFolder empty;
  const auto cancel = handle();
  EXPECT_EQ(abi.run(engine_request(json_string(empty.path().string())), cancel.get()),
            std::make_pair(0u, failure_bytes("runtime.not_running", "Verified native runtime is not running.", "start",
                                             503)));
  // Called by hand because run() passes a length pointer. Without one, even a real result gives no
  // bytes, and it still has to be freed.
  vorn_runtime_result* result = nullptr;
  const std::string request = engine_request(json_string(empty.path().string()));
  ASSERT_EQ(abi.execute(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), cancel.get(), &result),
            0u);
  EXPECT_EQ(abi.result_bytes(result, nullptr), nullptr);
  abi.result_free(result);
}

class CAbiServed : public CAbi {
 protected:
  ServedEngine served{"vornd-sdk-c-abi"};
};

TEST_F(CAbiServed, a_flag_set_before_the_call_cancels_without_reaching_the_daemon) {
  served.install();
  served.serve();
  const auto before = served.requests();
  const auto cancel = handle();
  abi.cancel_request(cancel.get());
  // Cancellation is an answer and not an argument error: status 0 with a failure envelope.
  EXPECT_EQ(abi.run(served.request(), cancel.get()),
            std::make_pair(0u, failure_bytes("runtime.cancelled", "Native operation was cancelled.", "retry", 499)));
  EXPECT_EQ(served.requests(), before);
}

TEST_F(CAbiServed, an_unexpected_engine_file_is_named_in_the_failure) {
  served.install();
  // Added after install(), so the file is on disk when the request runs but not in the engine's
  // proof.
  write_text(served.engine->browser() / "extra.txt", "extra");
  served.serve();
  const auto cancel = handle();
  EXPECT_EQ(abi.run(served.request(), cancel.get()),
            std::make_pair(0u, failure_bytes("browser.unexpected_file",
                                             "The engine folder has an unexpected file (extra.txt); repair or "
                                             "reinstall the engine.",
                                             "reinstall_engine", 409)));
}

TEST_F(CAbiServed, the_handle_freed_while_its_request_runs_leaves_the_request_to_finish) {
  served.install();
  // The delay of one second holds the inventory request open, leaving time to free the handle
  // meanwhile.
  served.serve(R"([{"method":"GET","path":"/v1/browsers","delay_ms":1000,"body":)" +
               json_string(served.engine->body()) + "}]");
  // A bare pointer, since the test frees it itself and an owner would free it a second time.
  auto* cancel = abi.cancel_new();
  std::pair<std::uint32_t, std::string> outcome;
  // Ends the wait below if the request returns before three requests are seen, which would
  // otherwise spin for ever. outcome is not atomic and is read only after join().
  std::atomic<bool> done{false};
  std::thread request([&] {
    outcome = abi.run(served.request(), cancel);
    done = true;
  });
  // The daemon has the inventory request: the handshake is behind the request.
  while (!done && served.requests().size() < 3) std::this_thread::yield();
  // Shows that the handle is freed while the request still runs. An ASSERT would leave the
  // function with the thread not joined, and destroying it then ends the process.
  EXPECT_FALSE(done);
  abi.cancel_free(cancel);
  request.join();
  EXPECT_EQ(outcome.first, 0u);
  EXPECT_THAT(outcome.second, ::testing::HasSubstr(R"("ok":true)"));
}

}  // namespace
