/*
 * Builds the identity texts; the longer one extends the client's, so a part added there appears in
 * both.
 */
#include "syncapi/tls_authentication.h"

#include <fmt/format.h>

namespace corvanesync::syncapi {

std::string TLSClientAuthentication::String() const {
  return fmt::format("{}/{}/{}", ClientCertificate, ClientKey, ClientToken);
}

std::string TLSAuthentication::String() const {
  return fmt::format("{}/{}", TLSClientAuthentication::String(), CACertificate);
}

}  // namespace corvanesync::syncapi
