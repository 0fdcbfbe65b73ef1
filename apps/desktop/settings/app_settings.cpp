/*
 * Turns the settings record into its outward forms. public_form builds the seven public members as
 * a JSON object, and file_form extends that object with the update members, so a public member
 * added there also reaches settings.json. public_form_text writes the same members by hand to fix
 * their order and has to be kept in step with public_form.
 */
#include "settings/app_settings.hpp"

#include "json/text.hpp"
#include "json/writer.hpp"

namespace vorn::desktop::settings {

std::string_view theme_name(Theme theme) {
  switch (theme) {
    case Theme::Dark: return "dark";
    case Theme::Light: return "light";
    case Theme::System: return "system";
  }
  // Reached only by a value outside the enumerators; it falls back to the default theme.
  return "system";
}

std::string_view channel_name(UpdateChannel channel) {
  return channel == UpdateChannel::Beta ? "beta" : "stable";
}

json::JsonValue public_form(const AppSettings& s) {
  return json::JsonObjectBuilder()
      .put("theme", theme_name(s.theme))
      .put("locale", s.locale)
      .put("data_dir", s.data_dir ? json::JsonValue(*s.data_dir) : json::JsonValue())
      .put("check_updates", s.check_updates)
      .put("crash_reports", s.crash_reports)
      .put("first_run_completed", s.first_run_completed)
      .put("onboarding_dismissed", s.onboarding_dismissed)
      .finish();
}

std::string public_form_text(const AppSettings& s) {
  std::string out = "{\"theme\":";
  json::append_quoted(out, theme_name(s.theme));
  out += ",\"locale\":";
  json::append_quoted(out, s.locale);
  out += ",\"data_dir\":";
  json::append_quoted_or_null(out, s.data_dir);
  // Each flag starts with a comma, which is right only because other members are already written
  // before the first one.
  const auto flag = [&](std::string_view name, bool value) {
    out += ",\"";
    out += name;
    out += "\":";
    out += value ? "true" : "false";
  };
  flag("check_updates", s.check_updates);
  flag("crash_reports", s.crash_reports);
  flag("first_run_completed", s.first_run_completed);
  flag("onboarding_dismissed", s.onboarding_dismissed);
  out += '}';
  return out;
}

namespace {

json::JsonValue file_form(const AppSettings& s) {
  json::JsonValue form = public_form(s);
  // Points into `form`, so the inserts below change the returned value. public_form builds an
  // object, hence no null check.
  auto* object = form.as_object();
  if (!s.update_security.empty()) {
    json::JsonObjectBuilder entries;
    for (const auto& [channel, mark] : s.update_security) {
      entries.put(channel, json::JsonObjectBuilder()
                               .put("sequence", mark.sequence)
                               .put("signed_digest", mark.signed_digest)
                               .put("clock_highwater_ms", static_cast<long long>(mark.clock_highwater_ms))
                               .finish());
    }
    object->insert("update_security", std::move(entries).finish());
  }
  // Stable may be left out because the reader gives an absent member its default, which is stable.
  if (s.update_channel == UpdateChannel::Beta) object->insert("update_channel", "beta");
  return form;
}

}  // namespace

std::string settings_file_text(const AppSettings& settings) {
  return json::to_indented_text(file_form(settings));
}

}  // namespace vorn::desktop::settings
