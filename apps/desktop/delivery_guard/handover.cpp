/*
 * Works out whether this device's keys can go to the daemon and, if so, writes them with the
 * refresh text into one secret buffer. prepare_handover asks the daemon for its state first,
 * compares signing keys, and goes through register_for_daemon only when they differ; the
 * fingerprint that comes back is the one handover_body may mark as registered. The result is
 * three-way: an error, an empty optional for nothing to hand over, or a body. The handover blocker
 * in the session manager is shared state, set by two of the failures and cleared once the key
 * check has passed.
 */
#include "delivery_guard/handover.hpp"

#include <memory>
#include <utility>

#include "api/api_client.hpp"
#include "cloud/device_registration.hpp"
#include "cloud/record_io.hpp"
#include "delivery_guard/delivery.hpp"
#include "delivery_guard/required_state.hpp"
#include "device/device_keys_file.hpp"
#include "device_identity/device_record.hpp"
#include "device_identity/identity_check.hpp"
#include "session/key_conflict.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::delivery_guard {
namespace {

namespace asio = boost::asio;
using cloud::CloudError;
using Prepared = Result<std::optional<SecretBytes>, CloudError>;

// Fixes the caller's name for the abort message, so a missing object ends the program with, for
// instance, "internal error: prepare_handover without a Supervisor".
template <class T>
std::shared_ptr<T> required(const fw::SharedObjects& app, const char* name) {
  return delivery_guard::required(app.get<T>(), "prepare_handover", name);
}

// The fingerprint this device registers for a daemon that holds other keys: the
// account service is asked under `operations`. None: a refresh ran in this call.
asio::awaitable<Result<std::optional<std::string>, CloudError>> register_for_daemon(session::SessionManager& manager,
                                                                                    std::string fingerprint) {
  // `held` keeps the lock until the coroutine returns, so fetching the token and registering with
  // it happen as one operation.
  auto locking = manager.operations().lock();
  const auto held = co_await std::move(locking);
  auto fetching = manager.fresh_access_token(false);
  auto fresh = co_await std::move(fetching);
  if (!fresh) co_return fail(std::move(fresh).error());
  // An empty value means success without a registration. prepare_handover turns it into no body,
  // so the refresh text its caller passed in before this refresh is not sent.
  if (fresh->refreshed) co_return std::optional<std::string>();
  auto registration = session::build_device_registration(manager);
  if (!registration) co_return fail(std::move(registration).error());
  const std::shared_ptr<cloud::CloudClient>& client = manager.parts().cloud_client;
  if (!client) co_return fail(internal_error("no account-service client"));
  auto registering = cloud::register_device(*client, std::move(fresh->token), std::move(*registration));
  auto registered = co_await std::move(registering);
  if (!registered) {
    // Only a key conflict sets the blocker; another failure returns its error and leaves the
    // blocker as it was.
    if (registered.error().code == kKxConflictCode) manager.set_handover_blocker(session::HandoverBlocker::KeyConflict);
    co_return fail(std::move(registered).error());
  }
  co_return std::optional<std::string>(std::move(fingerprint));
}

}  // namespace

SecretBytes handover_body(std::string_view refresh, const device::DeviceKeys* keys,
                          const cloud::NativeTargetDevice* device,
                          const std::optional<std::string>& registered_fingerprint,
                          const SecretBytes* sync_vault_key) {
  SecretBytes body;
  {
    // No close call is made: a writer finishes its object when it is destroyed. The inner scope
    // therefore ends `out` before `body` is returned, and each nested writer ends at its own brace
    // before the next key is written. Keys come out in call order, so a new field must be inserted
    // at its sorted place.
    cloud::detail::ObjectWriter out(body);
    if (device != nullptr) {
      cloud::detail::ObjectWriter record(out.key("device"));
      record.text("device_id", device->device_id);
      record.text("hw_hash", device->hw_hash);
    }
    if (keys != nullptr) {
      cloud::detail::ObjectWriter pair(out.key("device_keys"));
      pair.text("kx_priv", device::base64_padded_secret(keys->kx_secret().bytes()));
      // The fingerprint is worked out again from the keys being written, because prepare_handover
      // takes the identity a second time after registering. Had the keys changed in between, the
      // older fingerprint would not match and the field would be left out, while the keys would
      // still be written.
      if (registered_fingerprint) {
        const auto ours = device::kx_fingerprint(*keys);
        // Lengths first, then the bytes.
        if (ours && std::string_view(*ours) == std::string_view(*registered_fingerprint)) {
          pair.text("registered_kx_fingerprint", *ours);
        }
      }
      pair.text("sign_priv", device::base64_padded_secret(keys->seed().bytes()));
    }
    out.text("refresh", refresh);
    if (sync_vault_key != nullptr) out.text("sync_vault_key", device::base64_padded_secret(sync_vault_key->bytes()));
  }
  return body;
}

// `connection` and `refresh` are taken by value so that they live in the coroutine frame across
// the awaits. `app` is a reference, read only before the first await; the shared pointers taken
// from it keep the objects alive after that.
asio::awaitable<Prepared> prepare_handover(const fw::SharedObjects& app, daemon::DaemonConnection connection,
                                           SecretText refresh, bool include_vault) {
  const auto client = required<api::ApiClient>(app, "ApiClient");
  const auto supervisor = required<daemon::Supervisor>(app, "Supervisor");
  const auto manager = required<session::SessionManager>(app, "SessionManager");

  auto reading = manager->read_daemon_session_state(*client, *supervisor, connection);
  const auto status = co_await std::move(reading);
  if (!status) co_return fail(internal_error(std::string(kStatusUnreadable)));
  // Tested after the daemon has answered, so a sign-out that began during the wait is noticed. It
  // also means that an unreadable status is an error even when there was nothing to hand over.
  if (manager->signout_pending() || manager->is_signed_in() || !manager->session_usable() ||
      !manager->has_session()) {
    co_return std::optional<SecretBytes>();
  }

  std::optional<std::string> registered;
  {
    const auto identity = device::ensure_device_identity(*manager);
    if (!identity) co_return fail(internal_error(identity.error().message));
    auto fingerprint = device::kx_fingerprint(identity->get().keys);
    if (!fingerprint) co_return fail(internal_error(std::move(fingerprint).error()));
    const std::string sign_pub = device::base64_padded(identity->get().keys.sign_public());
    // Equal signing keys skip the registration; `registered` then stays empty and the body carries
    // no fingerprint.
    if (status->sign_pub != sign_pub) {
      // The marker is looked at before the account service is asked, so a daemon that does not
      // report it causes no registration.
      if (!status->registered_kx_marker) {
        manager->set_handover_blocker(session::HandoverBlocker::DaemonUpdateRequired);
        co_return fail(CloudError{std::string(kUpdateRequiredCode), std::string(kUpdateRequired), 0, std::nullopt});
      }
      auto registering = register_for_daemon(*manager, std::move(*fingerprint));
      auto done = co_await std::move(registering);
      if (!done) co_return fail(std::move(done).error());
      if (!*done) co_return std::optional<SecretBytes>();
      registered = std::move(*done);
    }
  }

  // Reached with matching keys or after a completed registration, and clears a blocker left by an
  // earlier call. The empty returns above leave such a blocker in place.
  manager->set_handover_blocker(session::HandoverBlocker::None);
  // The identity's locks come before "sync vault state", never inside it.
  const auto identity = device::ensure_device_identity(*manager);
  if (!identity) co_return fail(internal_error(identity.error().message));
  const device::DeviceContext context{manager->parts().secret_store, std::nullopt, manager->parts().cloud_client,
                                      identity->get(), identity->get().keys, manager->parts().app_version};
  const auto device = device::build_device_identity(context);
  std::optional<SecretBytes> vault_key;
  if (include_vault) vault_key = manager->sync_vault()->copy_key();
  // A device record that could not be built and a vault key that is not there do not stop the
  // hand-over: each becomes a null pointer and its field is left out.
  co_return std::optional<SecretBytes>(handover_body(refresh.view(), &identity->get().keys,
                                                     device ? &*device : nullptr, registered,
                                                     vault_key ? &*vault_key : nullptr));
}

}  // namespace vorn::desktop::delivery_guard
