#pragma once

// A certificate authority made at test time by the openssl tool, and a server
// certificate for IP:127.0.0.1 signed by it: what the HTTPS stand-ins serve, and
// what a client under test is told to trust (VORN_TEST_RELEASE_CA,
// VORN_TEST_ACCOUNT_CA). Each instance is an authority of its own, so a second one
// is an authority the client does not trust.

#include <filesystem>
#include <string>

#include "run_tool.hpp"
#include "temp_folder.hpp"

class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name = "vorn test CA") {
    const auto dir = folder_.path();
    const std::string ca_key = (dir / "ca.key").string();
    const std::string csr = (dir / "server.csr").string();
    write_text(dir / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    made_ = run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", ca_key, "-out", ca_file().string(), "-days", "1", "-subj", "/CN=" + name,
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"}) &&
            run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", server_key().string(), "-out", csr, "-subj", "/CN=127.0.0.1"}) &&
            run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", ca_file().string(), "-CAkey", ca_key,
                      "-CAcreateserial", "-out", server_certificate().string(), "-days", "1", "-extfile",
                      (dir / "server.ext").string()});
  }
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // False when the openssl tool could not make the certificates.
  [[nodiscard]] bool ready() const { return made_; }
  [[nodiscard]] std::filesystem::path ca_file() const { return folder_.path() / "ca.pem"; }
  [[nodiscard]] std::filesystem::path server_certificate() const { return folder_.path() / "server.pem"; }
  [[nodiscard]] std::filesystem::path server_key() const { return folder_.path() / "server.key"; }

 private:
  TempFolder folder_;
  bool made_ = false;
};
