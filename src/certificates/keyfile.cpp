/*
 * Reads and writes key files, which hold PEM certificates and a private key in one text. Loading
 * goes from ReadFile through NewKeyfile, which sorts the decoded PEM blocks into certificates and
 * key; saving joins the two texts with KeyFileContent and hands them to WriteFile. System call
 * failures become errors that name the operation and the path.
 */
#include "certificates/keyfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "certificates/openssl_handles.h"
#include "pkg/utils/strings.h"

namespace corvanesync::certificates {

namespace {

Error SyscallError(std::string_view op, const std::string& path, int number) {
  return errors::Syscall(std::string(op) + " " + path, errors::Errno(number));
}

// Creates the missing directories of `dir` with 0755, ignoring failures.
void MakeDirectories(const std::string& dir) {
  // The search starts at 1 to skip a leading slash: "/a/b" creates "/a", then "/a/b". Existing
  // directories make mkdir fail, which is harmless; a directory that is really missing shows up
  // when the file is opened.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string prefix = dir.substr(0, pos);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0755);
    if (pos == std::string::npos) break;
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SyscallError("open", path, errno));
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before it read anything, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(SyscallError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// Truncates and rewrites the file in place, so its old content is gone once open succeeds.
// Failures of fchmod, write and close are all reported as "write".
Status WriteFile(const std::string& path, std::string_view content, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SyscallError("open", path, errno));
  // open applies the mode only to a new file; an older file keeps its own,
  // which must not leave a key readable by others.
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  // write may accept only part of the data, so each round continues at done; a failed fchmod skips
  // the loop, and no content is written.
  for (size_t done = 0; err == 0 && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<size_t>(n);
  }
  // close can report a write error that was delayed; an earlier error takes precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Fail(SyscallError("write", path, err));
  return Ok();
}

// Trimming both texts leaves exactly one newline between them, whatever white space they came
// with.
std::string KeyFileContent(std::string_view certificate_text, std::string_view key_text) {
  std::string content(utils::TrimSpace(certificate_text));
  content += '\n';
  content += utils::TrimSpace(key_text);
  return content;
}

// Keeps the certificates in file order and takes the first private key, skipping later keys and
// other block types. Missing certificates or a missing key are not an error here, so callers that
// need them must check.
Result<Keyfile> NewKeyfile(std::string_view content) {
  Keyfile keyfile;
  bool have_key = false;
  for (const ossl::PemBlock& block : ossl::DecodePemBlocks(content)) {
    if (block.type == "CERTIFICATE") {
      keyfile.Certificate.push_back(block.der);
    } else if (!have_key && ossl::IsPrivateKeyType(block.type)) {
      have_key = true;
      keyfile.PrivateKey = CS_TRY(ParsePrivateKey(block.der));
    }
  }
  return keyfile;
}

Result<Keyfile> LoadKeyFile(const std::string& path) {
  const std::string content = CS_TRY(ReadFile(path));
  return CS_TRY(NewKeyfile(content));
}

Status SaveKeyFile(std::string_view certificate_text, std::string_view key_text, const std::string& filename) {
  // A bare file name has no directory to create, and a slash at index 0 means the root, which
  // exists.
  if (const size_t slash = filename.rfind('/'); slash != std::string::npos && slash > 0) {
    MakeDirectories(filename.substr(0, slash));
  }
  CS_CHECK(WriteFile(filename, KeyFileContent(certificate_text, key_text), 0600));
  return Ok();
}

Result<std::string> ExtractCACertificateFromKeyFile(const std::string& path) {
  const std::string content = CS_TRY(ReadFile(path));
  std::string result;
  bool found = false;
  for (const ossl::PemBlock& block : ossl::DecodePemBlocks(content)) {
    if (block.type != "CERTIFICATE") continue;
    // Set before the CA test, so a file with only non-CA certificates gives an empty text, while
    // one without certificates gives an error.
    found = true;
    const Certificate cert = ossl::WrapCertificate(CS_TRY(ossl::ParseCertificateDer(block.der)));
    if (cert.IsCA()) result += cert.Pem();
  }
  if (!found) return Fail(errors::Newf("No certificates found in {}", path));
  return result;
}

}  // namespace corvanesync::certificates
