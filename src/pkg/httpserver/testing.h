// Helpers for tests that run the server core and the client transport over
// loopback: a server serving on its own thread, and test certificates made
// with the openssl command line.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/httpserver/server.h"

namespace corvanesync::httpserver::testing {

// A server that serves until destroyed.
class ServerThread {
 public:
  explicit ServerThread(ServeFunc handler, ServerOptions options = {}) {
    auto s = Server::Listen(std::move(options), std::move(handler));
    if (!s) throw std::runtime_error(s.error().Message());
    server_ = std::move(*s);
    // Serve fails only when called twice, which this owner never does.
    thread_ = std::jthread([this] { (void)server_->Serve(ctx_.ctx()); });
  }
  ~ServerThread() {
    ctx_.cancel()();
    thread_.join();
  }
  Server& server() { return *server_; }
  std::string Url(std::string_view host, std::string_view path, bool tls = false) const {
    return fmt::format("{}://{}:{}{}", tls ? "https" : "http", host, server_->Port(), path);
  }

 private:
  ScopedContext ctx_{WithCancel(Background())};
  std::unique_ptr<Server> server_;
  std::jthread thread_;
};

// A CA, a server certificate for 127.0.0.1 and localhost, a client
// certificate signed by the CA, and a second CA with its own client.
struct TestPki {
  std::string ca_cert, server_cert, server_key, client_cert, client_key;
  std::string other_ca_cert, other_client_cert, other_client_key;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline const TestPki& Pki() {
  static const TestPki pki = [] {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / fmt::format("cs-http-pki-{}", ::getpid());
    fs::create_directories(dir);
    std::string d = dir.string();
    auto run = [](const std::string& cmd) {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    };
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    for (const char* ca : {"ca", "other"}) {
      run(fmt::format("openssl req -x509 {} -keyout {}/{}.key -out {}/{}.crt -subj /CN={} -days 2", ec, d, ca, d, ca, ca));
    }
    auto leaf = [&](const std::string& name, const std::string& ca, const std::string& ext) {
      run(fmt::format("openssl req {} -keyout {}/{}.key -out {}/{}.csr -subj /CN={} {}", ec, d, name, d, name, name, ext));
      run(fmt::format("openssl x509 -req -in {}/{}.csr -CA {}/{}.crt -CAkey {}/{}.key -CAcreateserial -out {}/{}.crt "
                      "-days 2 -copy_extensions copy",
                      d, name, d, ca, d, ca, d, name));
    };
    leaf("server", "ca", "-addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    leaf("client", "ca", "-addext extendedKeyUsage=clientAuth");
    leaf("stranger", "other", "-addext extendedKeyUsage=clientAuth");
    TestPki p{.ca_cert = ReadFile(dir / "ca.crt"),
              .server_cert = ReadFile(dir / "server.crt"),
              .server_key = ReadFile(dir / "server.key"),
              .client_cert = ReadFile(dir / "client.crt"),
              .client_key = ReadFile(dir / "client.key"),
              .other_ca_cert = ReadFile(dir / "other.crt"),
              .other_client_cert = ReadFile(dir / "stranger.crt"),
              .other_client_key = ReadFile(dir / "stranger.key")};
    fs::remove_all(dir);
    return p;
  }();
  return pki;
}

}  // namespace corvanesync::httpserver::testing
