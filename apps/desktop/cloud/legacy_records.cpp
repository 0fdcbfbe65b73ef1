/*
 * Reads the records of an old sign-in journal from a pull reader, checking each value's form as it
 * arrives. The object readers wrap read_nullable around a strict or lenient key loop, whose
 * callback picks the member by the key's index in a table. Grant lists and grant id lists go
 * through read_set, which applies a rule to the whole list once it is read. Values repeated
 * between records, such as a transaction id in both commit and receipt, are not compared here.
 */
#include "cloud/legacy_records.hpp"

#include <array>
#include <string>
#include <utility>

#include "cloud/record_io.hpp"
#include "cloud/wire_fields.hpp"
#include "cloud/wire_text.hpp"

namespace vorn::desktop::cloud {
namespace {

using namespace detail;

// Each table holds the texts of one enumeration by position, so entry 0 stands for its single
// value.
constexpr std::array<std::string_view, 1> kProtocolTexts = {"vorn-native-auth/v1"};
constexpr std::array<std::string_view, 1> kStagedTexts = {"staged"};
constexpr std::array<std::string_view, 1> kCommittedTexts = {"committed"};

constexpr std::array<std::string_view, 2> kCreateKeys = {"transaction_id", "transaction_code"};
// Table positions are the case numbers in NativeRedeemReply::deserialize; reordering the keys
// without the cases would check values by the wrong rule.
constexpr std::array<std::string_view, 6> kRedeemKeys = {"protocol", "transaction_id",     "redemption_id",
                                                         "status",   "install_expires_at", "grants"};
constexpr std::array<std::string_view, 2> kPairKeys = {"commit", "receipt"};
constexpr std::array<std::string_view, 7> kCommitKeys = {"transaction_id", "install_id", "device_id",
                                                         "transaction_code", "redemption_id", "commit_id",
                                                         "grant_ids"};
constexpr std::array<std::string_view, 5> kReceiptKeys = {"transaction_id", "commit_id", "status", "committed_at",
                                                          "grant_ids"};

// The order counts: a daemon grant followed by a shell grant fails, as do an empty list, a lone
// shell grant and three or more grants.
bool grant_set_holds(const std::vector<NativeGrant>& grants) {
  if (grants.size() == 1) return grants[0].audience == NativeAudience::Daemon;
  if (grants.size() != 2) return false;
  const NativeGrant& shell = grants[0];
  const NativeGrant& daemon = grants[1];
  if (shell.audience != NativeAudience::Shell || daemon.audience != NativeAudience::Daemon) return false;
  // Sharing any one of the three is enough to refuse the pair, since each grant must stand on its
  // own.
  if (shell.grant_id == daemon.grant_id || shell.refresh == daemon.refresh || shell.access == daemon.access) {
    return false;
  }
  return shell.account == daemon.account && shell.workspace == daemon.workspace &&
         shell.install_id == daemon.install_id && shell.device_id == daemon.device_id &&
         shell.sign_pub == daemon.sign_pub;
}

bool grant_id_set_holds(const std::vector<SecretText>& ids) {
  // The size test comes first, so both entries exist when they are compared; an empty list fails.
  return ids.size() == 1 || (ids.size() == 2 && !(ids[0] == ids[1]));
}

// The set read by `read_one`, checked by `holds`; a breach wipes every entry read.
template <class T, class ReadOne, class Holds>
Result<std::vector<T>, ReadError> read_set(json::PullReader& r, ReadOne&& read_one, Holds&& holds) {
  // The rule sees only a complete list, so an oversized one is read to its end before it is
  // refused.
  std::vector<T> set;
  if (!read_array(r, "a sequence", set, read_one)) return fail(r.error());
  if (!holds(set)) {
    set.clear();
    // The breach is recorded in the reader first, because r.error() on the next line is what
    // carries it to the caller.
    r.fail(std::string(kInvalidGrantSet));
    return fail(r.error());
  }
  return set;
}

}  // namespace

Result<LegacyProtocolTag, ReadError> read_legacy_protocol_tag(json::PullReader& reader) {
  return read_enumeration<LegacyProtocolTag>(reader, kProtocolTexts);
}

Result<StagedStatus, ReadError> read_staged_status(json::PullReader& reader) {
  return read_enumeration<StagedStatus>(reader, kStagedTexts);
}

Result<CommittedStatus, ReadError> read_committed_status(json::PullReader& reader) {
  return read_enumeration<CommittedStatus>(reader, kCommittedTexts);
}

Result<std::vector<NativeGrant>, ReadError> read_native_grant_set(json::PullReader& r) {
  return read_set<NativeGrant>(
      r, [&r](NativeGrant& grant) { return nested(r, NativeGrant::deserialize, grant); }, grant_set_holds);
}

Result<std::vector<SecretText>, ReadError> read_native_grant_id_set(json::PullReader& r) {
  // Each id is checked as a UUID while reading, so grant_id_set_holds only has to judge count and
  // difference.
  return read_set<SecretText>(
      r, [&r](SecretText& id) { return read_wire_text(r, is_uuid_v4, id); }, grant_id_set_holds);
}

Result<std::optional<LegacyCreateReply>, ReadError> LegacyCreateReply::deserialize(json::PullReader& r) {
  return read_nullable<LegacyCreateReply>(r, [&r](LegacyCreateReply& c) {
    // The lenient loop lets extra keys pass, but the mask of 0 still requires both members.
    return read_lenient(r, "struct LegacyCreateReply", kCreateKeys, 0, [&](std::size_t i) {
      return i == 0 ? read_wire_text(r, is_uuid_v4, c.transaction_id)
                    : read_wire_text(r, is_secret43, c.transaction_code);
    });
  });
}

Result<std::optional<NativeRedeemReply>, ReadError> NativeRedeemReply::deserialize(json::PullReader& r) {
  return read_nullable<NativeRedeemReply>(r, [&r](NativeRedeemReply& reply) {
    // Strict, unlike the create reply: a key outside kRedeemKeys fails the record.
    return read_strict(r, "struct NativeRedeemReply", kRedeemKeys, 0, [&](std::size_t i) {
      switch (i) {
        case 0: return nested(r, read_legacy_protocol_tag, reply.protocol);
        case 1: return read_wire_text(r, is_uuid_v4, reply.transaction_id);
        case 2: return read_wire_text(r, is_uuid_v4, reply.redemption_id);
        case 3: return nested(r, read_staged_status, reply.status);
        case 4: return read_wire_text(r, is_utc_timestamp, reply.install_expires_at);
        // Reached for index 5, the grants. A key added to the table needs its own case, or it
        // would be read as a grant list.
        default: return nested(r, read_native_grant_set, reply.grants);
      }
    });
  });
}

Result<std::optional<NativeCommitRequest>, ReadError> NativeCommitRequest::deserialize(json::PullReader& r) {
  return read_nullable<NativeCommitRequest>(r, [&r](NativeCommitRequest& c) {
    // `texts` and `rules` run in parallel with the first six entries of kCommitKeys. Index 2, for
    // instance, reads device_id with is_base32_id, while its neighbours are UUIDs. All three lists
    // must be changed together.
    const std::array<SecretText*, 6> texts = {&c.transaction_id,   &c.install_id, &c.device_id,
                                              &c.transaction_code, &c.redemption_id, &c.commit_id};
    constexpr std::array<WireRule, 6> rules = {is_uuid_v4, is_uuid_v4, is_base32_id,
                                               is_secret43, is_uuid_v4, is_uuid_v4};
    return read_strict(r, "struct NativeCommitRequest", kCommitKeys, 0, [&](std::size_t i) {
      // Index 6 is past the six texts and reads grant_ids.
      return i < texts.size() ? read_wire_text(r, rules[i], *texts[i])
                              : nested(r, read_native_grant_id_set, c.grant_ids);
    });
  });
}

Result<std::optional<NativeCommitReply>, ReadError> NativeCommitReply::deserialize(json::PullReader& r) {
  return read_nullable<NativeCommitReply>(r, [&r](NativeCommitReply& c) {
    // Holds the receipt to the same strictness as the request, with its own table and case
    // numbers.
    return read_strict(r, "struct NativeCommitReply", kReceiptKeys, 0, [&](std::size_t i) {
      switch (i) {
        case 0: return read_wire_text(r, is_uuid_v4, c.transaction_id);
        case 1: return read_wire_text(r, is_uuid_v4, c.commit_id);
        case 2: return nested(r, read_committed_status, c.status);
        case 3: return read_wire_text(r, is_utc_timestamp, c.committed_at);
        default: return nested(r, read_native_grant_id_set, c.grant_ids);
      }
    });
  });
}

Result<std::optional<LegacyPair>, ReadError> read_legacy_pair(json::PullReader& r) {
  return read_nullable<LegacyPair>(r, [&r](LegacyPair& pair) {
    // Bits 0 and 1 make a mask of 3, so both members may be absent and an empty object is a valid
    // pair. A null member reads as none too, because the nested readers yield none for null.
    return read_lenient(r, "struct LegacyPair", kPairKeys, 1u << 0 | 1u << 1, [&](std::size_t i) {
      return i == 0 ? nested(r, NativeCommitRequest::deserialize, pair.commit)
                    : nested(r, NativeCommitReply::deserialize, pair.receipt);
    });
  });
}

bool grant_id_pair_equal(std::span<const SecretText> list, const SecretText& first, const SecretText& second) {
  // The size is tested first because the span is indexed without a bounds check. The same ids in
  // swapped order do not match.
  return list.size() == 2 && list[0] == first && list[1] == second;
}

AdoptedPairParts adopted_pair_parts(const NativeGrant& shell_grant, const LegacyCreateReply& create_reply) {
  // Filled by position: the id and the code are both SecretText, so swapping them would still
  // compile. Nothing here checks that the grant and the create reply belong together.
  return {shell_grant, create_reply.transaction_id, create_reply.transaction_code};
}

}  // namespace vorn::desktop::cloud
