/*
 * Decides whether two synchronization requests overlap, whether one is complete enough to use, and
 * whether compatibility findings amount to an error. Each function only reads its object, so they
 * can be called in any order.
 */
#include "syncapi/synchronization.h"

#include "json/codec.h"
#include "syncapi/errors.h"

namespace corvanesync::syncapi {

bool SynchronizationRequest::IsSame(const SynchronizationRequest& other) const {
  const syncapi::TLSAuthentication& a = Authentication;
  const syncapi::TLSAuthentication& b = other.Authentication;
  // One shared endpoint is enough: sources {a, b} and {b, c} match if the credentials agree. Two
  // empty source lists never match, because their intersection is empty.
  return !Source.Intersection(other.Source).IsEmpty() && a.ClientCertificate == b.ClientCertificate &&
         a.ClientKey == b.ClientKey && a.CACertificate == b.CACertificate;
}

Status SynchronizationRequest::Validate() const {
  auto bad = [](std::string_view message) { return Fail(errors::Wrap(BadRequestError(), message)); };
  if (Source.IsEmpty()) return bad("source missing");
  if (Status st = Source.Validate(); !st) return bad("Invalid source: " + st.error().Message());
  if (Authentication.ClientCertificate.empty()) return bad("clientCertificate missing");
  if (Authentication.ClientKey.empty()) return bad("clientKey missing");
  if (Authentication.CACertificate.empty()) return bad("caCertificate missing");
  return Ok();
}

Status SyncCompatibility::ConvertToError(bool force) const {
  SyncCompatibility left = *this;
  // Warnings are dropped from the copy, so a forced check that still fails reports its errors
  // alone.
  if (force) left.Warnings.clear();
  if (left.Errors.empty() && left.Warnings.empty()) return Ok();
  return Fail(errors::New(CS_TRY(json::Marshal(left))));
}

}  // namespace corvanesync::syncapi
