#pragma once

// Reads the JSON arguments of the framework's own plug-in commands with the
// webview engine's JSON parser (main thread only).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;

namespace vorn::fw::detail {

class JsonArgs {
 public:
  // nullopt unless text is a JSON object.
  static std::optional<JsonArgs> parse(JSCContext* context, std::string_view text);

  JsonArgs(JsonArgs&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  JsonArgs& operator=(JsonArgs&&) = delete;
  JsonArgs(const JsonArgs&) = delete;
  ~JsonArgs();

  [[nodiscard]] std::optional<std::string> string(const char* key) const;
  [[nodiscard]] std::optional<double> number(const char* key) const;
  [[nodiscard]] std::optional<JsonArgs> object(const char* key) const;
  [[nodiscard]] std::optional<bool> boolean(const char* key) const;
  // nullopt unless the member is an array whose every element is of that kind.
  [[nodiscard]] std::optional<std::vector<std::string>> strings(const char* key) const;
  [[nodiscard]] std::optional<std::vector<JsonArgs>> objects(const char* key) const;
  // Whether the member is there with a value other than null.
  [[nodiscard]] bool has(const char* key) const;
  [[nodiscard]] std::vector<std::string> keys() const;
  // The member written back as JSON text ("null" when absent).
  [[nodiscard]] std::string json(const char* key) const;

 private:
  explicit JsonArgs(JSCValue* value) : value_(value) {}
  JSCValue* member(const char* key) const;  // new reference or null
  JSCValue* value_;
};

}  // namespace vorn::fw::detail
