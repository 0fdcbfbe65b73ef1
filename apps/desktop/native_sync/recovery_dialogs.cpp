/*
 * Builds chooser requests, shows them and turns the callback's answer into something a coroutine
 * can await. The answer crosses a one-place channel and is then reduced to a local path, a
 * cancellation or an error text. Path comparison stands apart from the choosers and does touch the
 * file system.
 */
#include "native_sync/recovery_dialogs.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "settings/store.hpp"

namespace vorn::desktop::native_sync {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using AnswerChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

// The chooser's side of the one-shot channel: it sends the answer once, and closes
// the channel when the chooser let its callback go unrun.
struct AnswerSender {
  explicit AnswerSender(std::shared_ptr<AnswerChannel> to) : channel(std::move(to)) {}
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender() {
    if (!sent) channel->close();
  }
  std::shared_ptr<AnswerChannel> channel;
  bool sent = false;
};

asio::awaitable<RecoveryDialogAnswer> pick(fw::AppHandle app, fw::FileChooserRequest request) {
  // Room for one message lets try_send succeed even when the chooser answers before the receive
  // below has started.
  auto channel = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor, 1);
  {
    // The inner scope gives up this coroutine's own reference before it waits. Kept longer, it
    // would hold the sender alive, and a callback dropped unrun would leave the receive waiting
    // forever.
    auto sender = std::make_shared<AnswerSender>(channel);
    fw::show_file_chooser(app, std::move(request), [sender](std::optional<std::string> chosen) {
      // Once an answer has gone in, further calls do nothing.
      if (!sender->sent) sender->sent = sender->channel->try_send(boost::system::error_code{}, std::move(chosen));
    });
  }
  // as_tuple delivers a closed channel as an error value instead of an exception.
  auto [error, chosen] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return fail(std::string(kDialogClosed));
  co_return recovery_dialog_path(chosen);
}

fw::FileChooserRequest chooser(fw::FileChooserRequest::Mode mode, std::string title, std::string filter_name) {
  fw::FileChooserRequest request;
  request.mode = mode;
  request.title = std::move(title);
  add_recovery_filter(request, std::move(filter_name));
  request.folder = recovery_start_folder();
  // A remote choice arrives as its URI, so that it is refused by name rather than
  // through a local copy the chooser might make.
  request.allow_remote = true;
  return request;
}

}  // namespace

RecoveryDialogTexts recovery_dialog_texts(const fw::AppHandle& app) {
  const auto store = app.state<settings::SettingsStore>();
  if (store && store->snapshot().locale == "pt-BR") {
    return {"Escolha o arquivo de recuperação atual do Vorn", "Salvar o arquivo de recuperação do Vorn",
            "Arquivo de recuperação do Vorn"};
  }
  return {"Choose the current Vorn recovery file", "Save the Vorn recovery file", "Vorn recovery file"};
}

void add_recovery_filter(fw::FileChooserRequest& request, std::string name) {
  request.filters.push_back({std::move(name), {"*.txt"}});
}

std::optional<fs::path> recovery_start_folder() {
  const char* known = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (known == nullptr) known = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (known == nullptr) known = g_get_home_dir();
  struct stat facts{};
  // lstat looks at the entry itself, so a symbolic link fails the directory test.
  if (known == nullptr || ::lstat(known, &facts) != 0 || !S_ISDIR(facts.st_mode)) return std::nullopt;
  return fs::path(known);
}

std::string recovery_default_name(std::time_t when) {
  // The zone's rules as they are now: the zone may have changed since the start.
  ::tzset();
  std::tm date{};
  // localtime_r is not required to reread the zone, hence the tzset call before it.
  if (::localtime_r(&when, &date) == nullptr) ::gmtime_r(&when, &date);
  char name[64];
  // tm_year counts from 1900 and tm_mon from 0, so month 0 is printed as 01.
  std::snprintf(name, sizeof name, "vorn-recovery-%04d-%02d-%02d.txt", date.tm_year + 1900, date.tm_mon + 1,
                date.tm_mday);
  return name;
}

RecoveryDialogAnswer recovery_dialog_path(const std::optional<std::string>& chosen) {
  if (!chosen) return std::optional<fs::path>();
  // A plain path such as "/home/u/code.txt" has no scheme and is taken as it stands. A scheme that
  // is found is an allocated string and is freed after the comparison.
  gchar* scheme = g_uri_parse_scheme(chosen->c_str());
  if (scheme == nullptr) return std::optional<fs::path>(fs::path(*chosen));
  const bool file_scheme = g_ascii_strcasecmp(scheme, "file") == 0;
  g_free(scheme);
  if (!file_scheme) return fail(std::string(kNotLocalFile));
  gchar* host = nullptr;
  gchar* name = g_filename_from_uri(chosen->c_str(), &host, nullptr);
  const bool local =
      name != nullptr && (host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0);
  std::optional<fs::path> path;
  // The path copies the name, which is freed just below.
  if (local) path = fs::path(name);
  g_free(name);
  g_free(host);
  if (!local) return fail(std::string(kNotLocalFile));
  return path;
}

asio::awaitable<RecoveryDialogAnswer> pick_recovery_file(fw::AppHandle app, std::string title,
                                                         std::string filter_name) {
  // This is a plain function returning the awaitable of pick: the request, with its starting
  // folder, is built at the call, and pick's own parameters keep it until the wait ends.
  return pick(std::move(app), chooser(fw::FileChooserRequest::Mode::open, std::move(title), std::move(filter_name)));
}

asio::awaitable<RecoveryDialogAnswer> pick_recovery_save_path(fw::AppHandle app, std::string title,
                                                              std::string filter_name) {
  auto request = chooser(fw::FileChooserRequest::Mode::save, std::move(title), std::move(filter_name));
  // The date is taken when the request is built, not when the user saves.
  request.suggested_name = recovery_default_name(std::time(nullptr));
  request.confirm_overwrite = true;
  return pick(std::move(app), std::move(request));
}

asio::awaitable<RecoveryDialogAnswer> recovery_open_dialog_task(const fw::AppHandle& app) {
  RecoveryDialogTexts texts = recovery_dialog_texts(app);
  // Passing the handle by value copies it now, so the caller's reference need not outlive the
  // call.
  return pick_recovery_file(app, std::move(texts.open_title), std::move(texts.filter_name));
}

asio::awaitable<RecoveryDialogAnswer> recovery_file_dialog_task(const fw::AppHandle& app) {
  RecoveryDialogTexts texts = recovery_dialog_texts(app);
  return pick_recovery_save_path(app, std::move(texts.save_title), std::move(texts.filter_name));
}

bool same_recovery_path(const fs::path& current, const fs::path& replacement) {
  if (current == replacement) return true;
  std::error_code error;
  // The current file must resolve; without its canonical form only the literal comparison above
  // can report a match.
  const fs::path current_form = fs::canonical(current, error);
  if (error) return false;
  const fs::path replacement_form = fs::canonical(replacement, error);
  // Both exist, so links and ".." are resolved: "/d/x/../a.txt" matches "/d/a.txt" when "/d/x" is
  // a real folder.
  if (!error) return current_form == replacement_form;
  // A path ending in a slash names no file that could be compared.
  if (!replacement.has_filename()) return false;
  // A bare "a.txt" has an empty parent, which canonical cannot resolve, so the working folder
  // stands in.
  const fs::path parent = replacement.has_parent_path() ? replacement.parent_path() : fs::path(".");
  const fs::path parent_form = fs::canonical(parent, error);
  if (error) return false;
  return current_form == parent_form / replacement.filename();
}

}  // namespace vorn::desktop::native_sync
