/*
 * Binds the fixture records to their JSON names, one field list for each struct, one name list for
 * the enum and one tag for the union. The order of a list is part of the format: compact text is
 * written in it, the array form is read in it, and messages name the fields in it. The struct text
 * given with each list is what failures quote as the expected type, and the flags on a field
 * decide what an absent, null or empty value means.
 */
#include "record_fixtures.hpp"

#include "json/record_fields.hpp"

namespace vorn::json::testing {

VORN_JSON_FIELDS(Endpoint, "struct Endpoint",
    json::field<&Endpoint::host>("host"),
    json::field<&Endpoint::port>("port"));

VORN_JSON_FIELDS(ProcessStart::Linux, "struct variant ProcessStart::Linux",
    json::field<&ProcessStart::Linux::boot_id>("boot_id"),
    json::field<&ProcessStart::Linux::start_ticks>("start_ticks"));
VORN_JSON_FIELDS(ProcessStart::Windows, "struct variant ProcessStart::Windows",
    json::field<&ProcessStart::Windows::creation_filetime>("creation_filetime"));
// The names pair with the variant's alternatives by position: "linux" with Linux, "windows" with
// Windows. Reordering one side alone would read the wrong struct.
VORN_JSON_UNION(ProcessStart, "internally tagged enum ProcessStart", "os", &ProcessStart::value,
    "linux", "windows");

VORN_JSON_FIELDS(Sample, "struct Sample",
    json::field<&Sample::schema>("schema"),
    json::field<&Sample::port>("port"),
    json::field<&Sample::enabled>("enabled"),
    json::field<&Sample::lifecycle>("lifecycle"),
    json::field<&Sample::endpoint>("endpoint"));

// `mode` has no flag to omit it, so an empty one is written as null, and the array form needs all
// 7 values.
VORN_JSON_FIELDS(Instance, "struct Instance",
    json::field<&Instance::generation>("generation"),
    json::field<&Instance::pid>("pid"),
    json::field<&Instance::size>("size"),
    json::field<&Instance::process_start>("process_start"),
    json::field<&Instance::capabilities>("capabilities"),
    json::field<&Instance::mode>("mode"),
    json::field<&Instance::target>("target"));

// The two defaulted fields stand last, so an array may stop after `lifecycle`: ["/h","manual"] is
// complete.
VORN_JSON_FIELDS(SetupArgs, "struct Setup",
    json::field<&SetupArgs::home>("home"),
    json::field<&SetupArgs::lifecycle>("lifecycle"),
    json::field<&SetupArgs::allow_downgrade>("allow_downgrade", json::defaulted),
    json::field<&SetupArgs::expect_registered>("expect_registered", json::defaulted));

// Absent is allowed and null is not. An empty value is left out when written, so the output never
// holds a null that reading would refuse.
VORN_JSON_FIELDS(Pid, "struct Pid",
    json::field<&Pid::pid>("pid"),
    json::field<&Pid::process_start>("process_start", json::defaulted | json::null_refused | json::omit_when_empty));

VORN_JSON_FIELDS(Ready, "struct Ready", json::field<&Ready::endpoint>("endpoint"));

// Must keep the order of the enumerators, since names and values are matched by position.
VORN_JSON_ENUM(Theme, "Theme", "dark", "light", "system");

VORN_JSON_FIELDS(Highwater, "struct Highwater",
    json::field<&Highwater::sequence>("sequence"),
    json::field<&Highwater::signed_digest>("signed_digest"),
    json::field<&Highwater::clock_highwater_ms>("clock_highwater_ms"));

VORN_JSON_FIELDS(Prefs, "struct Prefs",
    json::field<&Prefs::theme>("theme", json::defaulted),
    json::field<&Prefs::data_dir>("data_dir", json::defaulted),
    json::field<&Prefs::check_updates>("check_updates", json::defaulted),
    json::field<&Prefs::update_security>("update_security", json::defaulted));

VORN_JSON_FIELDS(Holder, "struct Holder", json::field<&Holder::data>("data"));

}  // namespace vorn::json::testing
