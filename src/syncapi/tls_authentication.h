// How a client proves itself to a peer and which CA the peer's server
// certificate must chain to. Plain values; copies are independent.
//
// The identity texts (`String`) hold secrets in the clear: they serve only
// as parts of a client-cache key that is hashed before use, and must never
// be logged.
#pragma once

#include <string>

#include "json/record.h"

namespace corvanesync::syncapi {

struct TLSClientAuthentication {
  std::string ClientCertificate;  // PEM
  std::string ClientKey;          // PEM
  // A bearer token used instead of or besides the certificate.
  std::string ClientToken;

  bool Equals(const TLSClientAuthentication& other) const { return *this == other; }
  // Certificate, key and token joined by "/".
  std::string String() const;
  bool operator==(const TLSClientAuthentication&) const = default;
};
CS_RECORD(TLSClientAuthentication, CS_FIELD(ClientCertificate, "clientCertificate"), CS_FIELD(ClientKey, "clientKey"),
          CS_FIELD(ClientToken, "clientToken"))

struct TLSAuthentication : TLSClientAuthentication {
  std::string CACertificate;  // PEM

  // CA certificates and client parts are equal.
  bool Equals(const TLSAuthentication& other) const { return *this == other; }
  // Certificate, key, token and CA certificate joined by "/".
  std::string String() const;
  bool operator==(const TLSAuthentication&) const = default;
};
CS_RECORD(TLSAuthentication, CS_BASE(TLSClientAuthentication), CS_FIELD(CACertificate, "caCertificate"))

}  // namespace corvanesync::syncapi
