#include "records/legacy_pid.hpp"

#include "json/record_fields.hpp"

namespace vorn::records {

// A pid file without process_start still reads (older daemons wrote none), but a
// process_start of null is refused: present means a start identity to compare. So
// an empty one is left out when written, never written as null.
VORN_JSON_FIELDS(LegacyPid, "struct LegacyPid",
                 json::field<&LegacyPid::pid>("pid"),
                 json::field<&LegacyPid::port>("port"),
                 json::field<&LegacyPid::host>("host"),
                 json::field<&LegacyPid::version>("version"),
                 json::field<&LegacyPid::started_at>("started_at"),
                 json::field<&LegacyPid::process_start>("process_start", json::defaulted | json::null_refused | json::omit_when_empty));

}  // namespace vorn::records
