/*
 * Gathers what several identity providers reported about a peer into one set, and answers
 * questions from it. Building the set checks that the results agree with themselves, so later
 * lookups can rely on a provider having identities exactly when its status is available. From
 * there a caller either asks for the one usable subject of a provider, with refusals told apart by
 * status, or takes a digest of the chosen providers' evidence that doesn't depend on the order it
 * arrived in.
 */
#include "tazu_rpc/auth/identity/evidence_set.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/canonical_json.h"

namespace tazu_rpc::auth::identity {
namespace {

constexpr uint32_t kUnavailableRetrySeconds = 5;

bool Eligible(const PeerIdentity& identity, std::string_view provider) {
  return identity.provider() == provider && identity.subject_key().has_value() &&
         identity.subject_verified() && identity.subject_stability() == SubjectStability::kStable;
}

// Every text enters the digest as an 8-byte big-endian length and its bytes,
// so that no two different sequences of texts feed the same bytes.
void Feed(tazu_rpc::crypto::Sha256Stream& stream, std::string_view text) {
  const uint64_t length = text.size();
  char prefix[8];
  // The highest byte goes first: a length of 300 becomes six zero bytes, then 0x01 and 0x2C.
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>(length >> (56 - 8 * i));
  stream.Update(std::string_view(prefix, sizeof prefix));
  stream.Update(text);
}

using DigestTuple = std::array<std::string, 14>;

// The order and wording of these texts are part of the digest, so changing either changes the
// digest for the same evidence. The two empty texts count as well: each still feeds its 8-byte
// length.
DigestTuple TupleOf(const PeerIdentity& identity) {
  // The maps were checked when they were set, so they always write.
  return {identity.provider(),
          identity.issuer(),
          identity.subject_key().value_or(""),
          std::string(WireWord(identity.assurance())),
          identity.evidence_source(),
          identity.transport(),
          std::string(WireWord(identity.subject_kind())),
          std::string(WireWord(identity.subject_stability())),
          identity.subject_verified() ? "true" : "false",
          identity.capabilities_verified() ? "true" : "false",
          "",
          "",
          json::ToCompactJson(identity.attributes()).value_or("{}"),
          json::ToCompactJson(identity.capabilities()).value_or("{}")};
}

RpcError ProviderRefusal(std::string_view type, std::string_view provider, std::string_view what) {
  return RpcError::WithMessage(
      type, "peer identity provider " + QuotedName(provider) + std::string(what));
}

}  // namespace

// Puts a name in double quotes for an error message, escaping quotes, backslashes and control
// characters so that it can't break the line or end the quotes early. Other bytes, including the
// rest of UTF-8, pass through unchanged.
std::string QuotedName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto append_code = [&](unsigned code) {
    out += "\\u{";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
      const unsigned nibble = (code >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    out += '}';
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          append_code(b);
        } else if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
          // U+0080 to U+009F, the C1 controls.
          append_code(static_cast<unsigned char>(name[i + 1]));
          // Both bytes form one character, so the second is skipped. After 0xC2 its value equals
          // the code point: C2 85 is U+0085.
          ++i;
        } else {
          out += name[i];
        }
    }
  }
  out += '"';
  return out;
}

Result<PeerEvidenceSet> PeerEvidenceSet::New(std::vector<PeerIdentityResult> results) {
  PeerEvidenceSet set;
  for (PeerIdentityResult& result : results) {
    // A second result for the same provider fails the whole set, as its status would otherwise be
    // ambiguous.
    if (set.statuses_.contains(result.provider)) {
      return errors::Fail("ValueError", "duplicate peer identity provider");
    }
    const bool has_identities = result.identities && !result.identities->empty();
    // Available must come with at least one identity, and other statuses with none: available with
    // an empty list is refused, and so is invalid with one identity.
    if ((result.status == PeerIdentityStatus::kAvailable) != has_identities) {
      return errors::Fail("ValueError", "invalid peer identity provider result");
    }
    if (has_identities) {
      for (const PeerIdentity& identity : *result.identities) {
        if (identity.provider() != result.provider) {
          return errors::Fail("ValueError", "peer identity provider mismatch");
        }
      }
      set.identities_.insert(set.identities_.end(), result.identities->begin(),
                             result.identities->end());
    }
    // The provider's name is moved out last, since the checks above still read it.
    set.statuses_.emplace(std::move(result.provider), result.status);
  }
  return set;
}

PeerIdentityStatus PeerEvidenceSet::status(std::string_view provider) const {
  const auto it = statuses_.find(std::string(provider));
  // A provider that gave no result reads the same as one that is off.
  return it == statuses_.end() ? PeerIdentityStatus::kOff : it->second;
}

Result<PeerIdentity> PeerEvidenceSet::unique_verified_subject(std::string_view provider) const {
  const PeerIdentity* found = nullptr;
  for (const PeerIdentity& identity : identities_) {
    if (!Eligible(identity, provider)) continue;
    // The scan goes on after a match so that a second one is noticed. Two eligible identities are
    // refused even if they name the same subject, rather than letting their order decide.
    if (found != nullptr) {
      return errors::Fail(RpcError::WithMessage(
          "PermissionError",
          "provider " + QuotedName(provider) + " produced multiple verified stable subjects"));
    }
    found = &identity;
  }
  if (found == nullptr) {
    return errors::Fail(RpcError::WithMessage(
        "PermissionError",
        "provider " + QuotedName(provider) + " did not produce one verified stable subject"));
  }
  return *found;
}

Result<PeerIdentity> PeerEvidenceSet::require_usable_provider(std::string_view provider) const {
  switch (status(provider)) {
    case PeerIdentityStatus::kUnavailable:
    case PeerIdentityStatus::kPermissionDenied: {
      RpcError e = ProviderRefusal("AuthUnavailableError", provider, " is unavailable");
      // These two statuses tell the client to retry later; the refusals below carry a failure
      // reason instead.
      e.retry_after_seconds = kUnavailableRetrySeconds;
      return errors::Fail(std::move(e));
    }
    case PeerIdentityStatus::kInvalid: {
      RpcError e = ProviderRefusal("PermissionError", provider, " rejected evidence");
      e.auth_reason = AuthFailureReason::kInvalidCredential;
      return errors::Fail(std::move(e));
    }
    case PeerIdentityStatus::kUntrustedProxy: {
      RpcError e = ProviderRefusal("PermissionError", provider, " rejected its proxy boundary");
      e.auth_reason = AuthFailureReason::kProxyRequired;
      return errors::Fail(std::move(e));
    }
    // Available goes on to the subject check. A provider that is off holds no identities, so it
    // fails there with a PermissionError.
    default: return unique_verified_subject(provider);
  }
}

std::string PeerEvidenceSet::binding_digest(const std::vector<std::string>& providers,
                                            const std::optional<AuthContext>& application) const {
  // Sorting and removing repeats makes the caller's order irrelevant: b, a, b digests as a, b. The
  // views point into `providers`, which outlives them.
  std::vector<std::string_view> names(providers.begin(), providers.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  tazu_rpc::crypto::Sha256Stream stream;
  for (const std::string_view name : names) {
    Feed(stream, name);
    // Feeding the status lets a provider without identities still count in the digest.
    Feed(stream, WireWord(status(name)));
    // Only this provider's tuples are held at a time.
    std::vector<DigestTuple> tuples;
    for (const PeerIdentity& identity : identities_) {
      if (identity.provider() == name) tuples.push_back(TupleOf(identity));
    }
    // Identities are sorted by their texts, so the order in which a provider listed them doesn't
    // change the digest.
    std::sort(tuples.begin(), tuples.end());
    for (const DigestTuple& tuple : tuples) {
      for (const std::string& text : tuple) Feed(stream, text);
    }
  }
  if (application) {
    // The label sets a given application context, even one with empty texts, apart from none at
    // all.
    Feed(stream, "application_auth");
    Feed(stream, application->domain);
    Feed(stream, application->principal);
  }
  const auto digest = stream.Finish();
  return tazu_rpc::crypto::LowerHex(digest.data(), digest.size());
}

}  // namespace tazu_rpc::auth::identity
