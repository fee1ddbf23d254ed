/*
 * Creates, loads and encodes X.509 certificates and private keys on top of OpenSSL. Loading splits
 * PEM text into blocks, decodes their DER and wraps the resulting handles. Creation generates a
 * key, builds an unsigned certificate around it, signs that with the CA's key or its own, and
 * returns both as PEM text. The wrapper objects own the OpenSSL handles, while the Native
 * functions only lend them out. Failures come back as error results, except in the plain
 * accessors, which return empty values.
 */
#include "base/certificates/certificates.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <ctime>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "base/certificates/openssl_handles.h"

namespace corvanesync::certificates {

class Certificate::Impl {
 public:
  explicit Impl(ossl::X509Ptr x) : x509(std::move(x)) {}
  ossl::X509Ptr x509;
};

class PrivateKey::Impl {
 public:
  explicit Impl(ossl::PKeyPtr k) : pkey(std::move(k)) {}
  ossl::PKeyPtr pkey;
};

namespace ossl {

// The pointer is borrowed: it stays owned by the certificate, must not be freed by the caller, and
// is valid only while the Impl lives.
X509* Native(const Certificate& cert) { return cert.impl().x509.get(); }
EVP_PKEY* Native(const PrivateKey& key) { return key.impl().pkey.get(); }

Certificate WrapCertificate(X509Ptr cert) {
  return Certificate(std::make_shared<const Certificate::Impl>(std::move(cert)));
}
PrivateKey WrapPrivateKey(PKeyPtr key) { return PrivateKey(std::make_shared<const PrivateKey::Impl>(std::move(key))); }

}  // namespace ossl

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

Time ToTime(const ASN1_TIME* t) {
  struct tm tm = {};
  // A missing or unreadable time becomes Time{}, which callers cannot tell from the epoch itself.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The data still belongs to the BIO and carries no terminator to rely on, so it is copied by its
  // length.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

std::string Certificate::Der() const {
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free below.
  const int n = i2d_X509(impl_->x509.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string Certificate::Pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), impl_->x509.get()) != 1) return {};
  return BioText(bio.get());
}

// Collects the entries of one kind, in certificate order. The type must be one whose value is an
// IA5 string, because the text is read through that union member. X509_get_ext_d2i returns a
// decoded copy that has to be freed here; null, as for a certificate without the extension, gives
// an empty list.
std::vector<std::string> Certificate::SubjectAltNames(int type) const {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(impl_->x509.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != type) continue;
    // DNS names and e-mail addresses are both IA5 strings.
    const ASN1_IA5STRING* text = name->d.ia5;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<std::string> Certificate::DNSNames() const { return SubjectAltNames(GEN_DNS); }
std::vector<std::string> Certificate::EmailAddresses() const { return SubjectAltNames(GEN_EMAIL); }

bool Certificate::IsCA() const { return (X509_get_extension_flags(impl_->x509.get()) & EXFLAG_CA) != 0; }

Time Certificate::NotBefore() const { return ToTime(X509_get0_notBefore(impl_->x509.get())); }
Time Certificate::NotAfter() const { return ToTime(X509_get0_notAfter(impl_->x509.get())); }

// Whatever is not EC is reported as RSA; ParsePrivateKey and GenerateKey yield no other kinds.
KeyType PrivateKey::Type() const { return EVP_PKEY_is_a(impl_->pkey.get(), "EC") ? KeyType::kECDSA : KeyType::kRSA; }

Result<std::string> PrivateKey::Pem() const {
  // "type-specific" is PKCS #1 for RSA and SEC 1 for EC, the forms that the
  // key files have always held.
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(impl_->pkey.get(), OSSL_KEYMGMT_SELECT_ALL, "PEM", "type-specific", nullptr),
      &OSSL_ENCODER_CTX_free);
  // A secure-memory BIO, so the encoded private key is kept in OpenSSL's secure heap when one has
  // been set up.
  BioPtr bio(BIO_new(BIO_s_secmem()), &BIO_free);
  // OpenSSL can return a context that has no encoder for the key, so the count is checked besides
  // the pointer.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 || !bio ||
      OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1) {
    return Fail(errors::New(ossl::LastError("no encoder for this key")));
  }
  return BioText(bio.get());
}

bool PrivateKey::Equals(const PrivateKey& other) const {
  // When either side holds no key, the two are equal only if both hold none.
  if (!impl_ || !other.impl_) return impl_ == other.impl_;
  // EVP_PKEY_eq also returns negative values, for keys of different types for instance, so only 1
  // means equal.
  return EVP_PKEY_eq(impl_->pkey.get(), other.impl_->pkey.get()) == 1;
}

namespace {

// Decodes DER with one decoder shape; null when that shape does not match.
ossl::PKeyPtr DecodeKey(std::string_view der, const char* structure, const char* key_type) {
  // Declared before the context, which keeps its address and writes the decoded key through it.
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr),
      &OSSL_DECODER_CTX_free);
  if (!ctx) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // Leftover bytes count as a mismatch: a valid key followed by extra data is refused, and the key
  // already decoded is freed.
  if (OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1 || len != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return ossl::PKeyPtr(pkey);
}

// Tells whether the key holds its private number by fetching it: the exponent d for RSA, the
// private value otherwise. The copy is wiped as it is freed, and BN_clear_free accepts the null
// left by a failed fetch.
bool HasPrivatePart(EVP_PKEY* pkey) {
  BIGNUM* d = nullptr;
  const char* name = EVP_PKEY_is_a(pkey, "RSA") ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  const bool ok = EVP_PKEY_get_bn_param(pkey, name, &d) == 1;
  BN_clear_free(d);
  return ok;
}

}  // namespace

// Tries the DER shapes in turn: PKCS #1 for RSA, then PKCS #8, then SEC 1 for EC. The input names
// no format, so a shape that does not match is no error until the last one has failed.
Result<PrivateKey> ParsePrivateKey(std::string_view der) {
  ossl::PKeyPtr key = DecodeKey(der, "type-specific", "RSA");
  if (!key) {
    key = DecodeKey(der, "PrivateKeyInfo", nullptr);
    // A key that decodes as PKCS #8 but is of another type, such as Ed25519, gets its own error
    // instead of going on to the EC attempt.
    if (key && !EVP_PKEY_is_a(key.get(), "RSA") && !EVP_PKEY_is_a(key.get(), "EC")) {
      ERR_clear_error();
      return Fail(errors::New("tls: found unknown private key type in PKCS#8 wrapping"));
    }
  }
  if (!key) key = DecodeKey(der, "type-specific", "EC");
  // The shapes that did not match leave entries in OpenSSL's per-thread error queue, where a later
  // failure could pick them up.
  ERR_clear_error();
  if (!key || !HasPrivatePart(key.get())) return Fail(errors::New("tls: failed to parse private key"));
  return ossl::WrapPrivateKey(std::move(key));
}

// Takes every plain CERTIFICATE block in order, and the first private key. Both arguments may be
// the same text, as each loop skips the blocks it does not want. The source only serves the error
// message.
Result<KeyPair> LoadFromPEM(std::string_view certificate_text, std::string_view key_text, std::string_view source) {
  KeyPair pair;
  for (const ossl::PemBlock& block : ossl::DecodePemBlocks(certificate_text)) {
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    ossl::X509Ptr cert = CS_TRY(ossl::ParseCertificateDer(block.der));
    pair.Certificates.push_back(ossl::WrapCertificate(std::move(cert)));
  }
  if (pair.Certificates.empty()) {
    return Fail(errors::Newf("No CERTIFICATE's found in '{}'", source));
  }
  for (const ossl::PemBlock& block : ossl::DecodePemBlocks(key_text)) {
    if (!ossl::IsPrivateKeyType(block.type)) continue;
    // The first key block decides: if it cannot be parsed, the load fails and later blocks are not
    // tried.
    pair.PrivateKey = CS_TRY(ParsePrivateKey(block.der));
    return pair;
  }
  return Fail(errors::New("No PRIVATE KEY found"));
}

// The order of the certificates matters: CreateCertificate takes the first one as the issuer, so
// the signing certificate must lead the text.
Result<CA> LoadCAFromPEM(std::string_view certificate_text, std::string_view key_text, std::string_view source) {
  KeyPair pair = CS_TRY(LoadFromPEM(certificate_text, key_text, source));
  return CA{.Certificate = std::move(pair.Certificates), .PrivateKey = std::move(pair.PrivateKey)};
}

namespace {

// A curve name selects EC, and RSABits is then ignored; without one the key is RSA.
Result<ossl::PKeyPtr> GenerateKey(const CreateCertificateOptions& options) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 4> kCurves = {
      {{"P224", "P-224"}, {"P256", "P-256"}, {"P384", "P-384"}, {"P521", "P-521"}}};
  EVP_PKEY* key = nullptr;
  if (!options.ECDSACurve.empty()) {
    const auto* curve =
        std::find_if(kCurves.begin(), kCurves.end(), [&](const auto& c) { return c.first == options.ECDSACurve; });
    // Names must match exactly: "P256" is found, while "P-256" is an unknown curve.
    if (curve == kCurves.end()) return Fail(errors::Newf("Unknown curve '{}'", options.ECDSACurve));
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve->second);
  } else {
    const int bits = options.RSABits == 0 ? defaultRSABits : options.RSABits;
    // Also stops negative sizes, which would turn into huge numbers in the cast to size_t.
    if (bits < 512 || bits > 16384) return Fail(errors::Newf("Invalid RSA key size {}", bits));
    // The size is a variadic argument that OpenSSL reads as size_t, so the cast is required; an
    // int could be read wrongly.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  }
  if (key == nullptr) return Fail(errors::Newf("failed to generate private key: {}", ossl::LastError()));
  return ossl::PKeyPtr(key);
}

// A uniform random serial number in [0, 2^128).
Status SetRandomSerial(X509* cert) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail(errors::Newf("failed to generate serial number: {}", ossl::LastError()));
  }
  // BN_bin2bn reads the bytes as an unsigned number, so the serial is never negative.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr),
                                                 &BN_free);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
  const bool ok = serial != nullptr && X509_set_serialNumber(cert, serial) == 1;
  // X509_set_serialNumber stores a copy, so this one is freed on success as well.
  ASN1_INTEGER_free(serial);
  if (!ok) return Fail(errors::Newf("failed to generate serial number: {}", ossl::LastError()));
  return Ok();
}

bool AddNameEntries(X509_NAME* name, int nid, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    // The -1 and 0 append each value as a separate component at the end, so the name keeps the
    // order of the calls. An empty list adds nothing and succeeds.
    if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, 0) != 1) {
      return false;
    }
  }
  return true;
}

// Picks the common name from the first source that has one: the explicit name, the first e-mail
// address, the first host, then a fixed name. With only hosts "a" and "b" given, it is "a".
DistinguishedName DefaultSubject(const CreateCertificateOptions& options) {
  DistinguishedName dn{.Organization = {"CorvaneDB"}};
  if (!options.CommonName.empty()) {
    dn.CommonName = options.CommonName;
  } else if (!options.EmailAddresses.empty()) {
    dn.CommonName = options.EmailAddresses.front();
  } else if (!options.Hosts.empty()) {
    dn.CommonName = options.Hosts.front();
  } else {
    dn.CommonName = "CorvaneDB";
  }
  return dn;
}

Status SetSubject(X509* cert, const DistinguishedName& dn) {
  // This is the certificate's own name object, so the entries are added in place and nothing has
  // to be set back or freed.
  X509_NAME* name = X509_get_subject_name(cert);
  const bool ok = AddNameEntries(name, NID_countryName, dn.Country) &&
                  AddNameEntries(name, NID_stateOrProvinceName, dn.Province) &&
                  AddNameEntries(name, NID_localityName, dn.Locality) &&
                  AddNameEntries(name, NID_organizationName, dn.Organization) &&
                  AddNameEntries(name, NID_organizationalUnitName, dn.OrganizationalUnit) &&
                  (dn.CommonName.empty() || AddNameEntries(name, NID_commonName, {dn.CommonName}));
  if (!ok) return Fail(errors::Newf("invalid subject: {}", ossl::LastError()));
  return Ok();
}

Status AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // The value is in OpenSSL's configuration syntax, where a leading "critical," marks the
  // extension as critical.
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  const bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext adds a copy, so the extension is freed either way; freeing null does nothing.
  X509_EXTENSION_free(ext);
  if (!ok) return Fail(errors::Newf("cannot add extension {}: {}", OBJ_nid2sn(nid), ossl::LastError()));
  return Ok();
}

// Built entry by entry rather than from a configuration string, so that a
// host name holding a comma cannot add entries of its own.
Status AddSubjectAltNames(X509* cert, const CreateCertificateOptions& options) {
  // Without names the extension is left out entirely instead of being added empty.
  if (options.Hosts.empty() && options.EmailAddresses.empty()) return Ok();
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(sk_GENERAL_NAME_new_null(), &GENERAL_NAMES_free);
  auto add = [&](int type, const std::string& value, bool ip) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_STRING* str = ip ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    bool ok = gn != nullptr && str != nullptr;
    if (ok && ip) {
      std::array<unsigned char, 16> addr{};
      const bool v4 = inet_pton(AF_INET, value.c_str(), addr.data()) == 1;
      ok = (v4 || inet_pton(AF_INET6, value.c_str(), addr.data()) == 1) &&
           ASN1_OCTET_STRING_set(str, addr.data(), v4 ? 4 : 16) == 1;
    } else if (ok) {
      ok = ASN1_STRING_set(str, value.data(), static_cast<int>(value.size())) == 1;
    }
    // Up to here the name does not yet own the string, so both are freed separately.
    if (!ok) {
      GENERAL_NAME_free(gn);
      ASN1_STRING_free(str);
      return false;
    }
    // From here on the name owns the string, and the push hands the name to the list.
    GENERAL_NAME_set0_value(gn, type, str);
    sk_GENERAL_NAME_push(names.get(), gn);
    return true;
  };
  for (const std::string& host : options.Hosts) {
    std::array<unsigned char, 16> probe{};
    // Whatever parses as an IPv4 or IPv6 address becomes an address entry; any other host, such as
    // "localhost", becomes a DNS entry.
    const bool ip =
        inet_pton(AF_INET, host.c_str(), probe.data()) == 1 || inet_pton(AF_INET6, host.c_str(), probe.data()) == 1;
    if (!add(ip ? GEN_IPADD : GEN_DNS, host, ip)) return Fail(errors::New("invalid host entry"));
  }
  for (const std::string& email : options.EmailAddresses) {
    if (!add(GEN_EMAIL, email, false)) return Fail(errors::New("invalid e-mail entry"));
  }
  // Encodes the list into a new non-critical extension, so the list itself is still freed at the
  // end of the function.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail(errors::Newf("cannot add subject alternative names: {}", ossl::LastError()));
  }
  return Ok();
}

// The default signature digest of the signing key's type: SHA-256 for RSA
// and P-224/P-256, SHA-384 for P-384, SHA-512 for P-521.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC")) {
    // Only the sizes matter: 521 bits gives SHA-512, 384 gives SHA-384, and 256 and 224 fall
    // through to SHA-256.
    const int bits = EVP_PKEY_get_bits(key);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

// "any", then client or server authentication. A CA lists the other
// authentication as well: OpenSSL does not read "any" on a CA as allowing
// every purpose, and would refuse a client certificate whose CA names only
// server authentication.
const char* ExtendedKeyUsage(const CreateCertificateOptions& options) {
  if (options.IsCA) {
    return options.IsClientAuth ? "anyExtendedKeyUsage,clientAuth,serverAuth"
                                : "anyExtendedKeyUsage,serverAuth,clientAuth";
  }
  return options.IsClientAuth ? "anyExtendedKeyUsage,clientAuth" : "anyExtendedKeyUsage,serverAuth";
}

// Returns the certificate complete but unsigned, and the caller signs it. Without a CA the
// certificate is its own issuer, so the subject has to be filled in before the issuer name is
// copied from it.
Result<ossl::X509Ptr> BuildCertificate(const CreateCertificateOptions& options, EVP_PKEY* key, const CA* ca) {
  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Fail(errors::New(ossl::LastError("cannot allocate certificate")));
  }
  CS_CHECK(SetRandomSerial(cert.get()));

  const std::time_t now = std::time(nullptr);
  // Counted in seconds, with zero meaning the default. It is split because ASN1_TIME_adj takes
  // days and seconds apart: 90000 becomes 1 day and 3600 seconds.
  const long long valid_for = (options.ValidFor.count() == 0 ? defaultValidFor : options.ValidFor).count();
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, static_cast<int>(valid_for / 86400),
                    static_cast<long>(valid_for % 86400)) == nullptr) {
    return Fail(errors::Newf("invalid validity: {}", ossl::LastError()));
  }
  CS_CHECK(SetSubject(cert.get(), options.Subject ? *options.Subject : DefaultSubject(options)));
  // Must precede the subject key identifier, whose "hash" value is computed from this public key.
  if (X509_set_pubkey(cert.get(), key) != 1) return Fail(errors::New(ossl::LastError("cannot set public key")));

  X509* issuer = ca != nullptr ? ossl::Native(ca->Certificate.front()) : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) {
    return Fail(errors::New(ossl::LastError("cannot set issuer")));
  }
  X509V3_CTX ctx;
  // Gives the extension builders the certificates to read from: the subject for its key hash, the
  // issuer for the authority key ID.
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  CS_CHECK(AddExtension(cert.get(), &ctx, NID_key_usage,
                        options.IsCA ? "critical,digitalSignature,keyEncipherment,keyCertSign"
                                     : "critical,digitalSignature,keyEncipherment"));
  CS_CHECK(AddExtension(cert.get(), &ctx, NID_ext_key_usage, ExtendedKeyUsage(options)));
  CS_CHECK(
      AddExtension(cert.get(), &ctx, NID_basic_constraints, options.IsCA ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  // The default subject is the same for a CA and the certificates it signs.
  // OpenSSL takes a certificate whose issuer equals its subject, and whose
  // authority key ID does not contradict it, for self-signed, and then never
  // looks for the CA; a key ID of its own on every certificate tells them
  // apart.
  CS_CHECK(AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash"));
  if (ca != nullptr) CS_CHECK(AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid"));
  CS_CHECK(AddSubjectAltNames(cert.get(), options));
  return cert;
}

}  // namespace

// The new certificate always gets a fresh key; the CA, when given, supplies the issuer name and
// the signing key. The returned text starts with the new certificate, followed by the CA's
// certificates in their order, so it can serve as a chain.
Result<CertificateAndKeyPEM> CreateCertificate(const CreateCertificateOptions& options, const CA* ca) {
  ossl::PKeyPtr key = CS_TRY(GenerateKey(options));
  // Checked before building, because BuildCertificate takes the first CA certificate without
  // looking whether there is one.
  if (ca != nullptr && (ca->Certificate.empty() || !ca->PrivateKey)) {
    return Fail(errors::New("Failed to create signed certificate: CA has no certificate or no key"));
  }
  ossl::X509Ptr cert = CS_TRY(BuildCertificate(options, key.get(), ca));

  EVP_PKEY* signer = ca != nullptr ? ossl::Native(ca->PrivateKey) : key.get();
  const std::string_view failure =
      ca != nullptr ? "Failed to create signed certificate" : "Failed to create self-signed certificate";
  // A signature made with a key that does not belong to the CA certificate could not be verified
  // against it, so the mismatch is reported before signing.
  if (ca != nullptr && EVP_PKEY_eq(X509_get0_pubkey(ossl::Native(ca->Certificate.front())), signer) != 1) {
    ERR_clear_error();
    return Fail(errors::Newf("{}: x509: provided PrivateKey doesn't match parent's PublicKey", failure));
  }
  // Signing covers the finished content, so every field and extension must be set by now.
  // X509_sign returns the signature's size, hence the test for ≤ 0. The digest follows the
  // signer's key, not the new one: a P-384 CA signs an RSA certificate with SHA-384.
  if (X509_sign(cert.get(), signer, DigestFor(signer)) <= 0) {
    return Fail(errors::Newf("{}: {}", failure, ossl::LastError()));
  }

  CertificateAndKeyPEM out;
  out.Certificate = ossl::WrapCertificate(std::move(cert)).Pem();
  if (ca != nullptr) {
    for (const Certificate& c : ca->Certificate) out.Certificate += c.Pem();
  }
  // Read now, because the next statement moves the key away.
  const bool ecdsa = EVP_PKEY_is_a(key.get(), "EC");
  std::string key_pem =
      CS_TRY_WRAP(ossl::WrapPrivateKey(std::move(key)).Pem(),
                  ecdsa ? "Unable to marshal ECDSA private key" : "Unable to marshal RSA private key");
  out.Key = std::move(key_pem);
  return out;
}

}  // namespace corvanesync::certificates
