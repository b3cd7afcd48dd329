// Real peers for the delivery tests, started by the tests on 127.0.0.1: the HTTPS test API
// (tools/test-api/test_api.py), tinyproxy and microsocks. Each is a child process bounded in time (the test API
// ends by itself, the proxies run under timeout(1)) and is stopped by the test that started it.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qm::testpeers {

// A child process; stopped (SIGTERM, then waited for) when the object goes away.
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> argv, const std::string& outputPath);
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { Stop(); }
  void Stop();
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// A fresh folder under the system's temporary folder.
std::string MakeTempDir();
// A port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// The throwaway CA and the certificates the test API serves, made once per test program.
struct Certs {
  std::string Dir, Ca, ServerCert, ServerKey, OtherCert, OtherKey;
};
const Certs& TestCerts();

inline constexpr const char* kApiHost = "api.qm.test";

class TestApi {
 public:
  // Starts the test API serving the server certificate (names api.qm.test, localhost, 127.0.0.1), or the one
  // for other.qm.test.
  explicit TestApi(bool otherHostCert = false);
  ~TestApi();
  int Port() const { return port_; }
  // https://api.qm.test:PORT/api; connections to that name must be sent to 127.0.0.1 (ConnectTo()).
  std::string BaseURI() const;
  std::string ConnectTo() const;
  // Replaces the control file (see test_api.py).
  void Control(const nlohmann::json& control);
  // Every request recorded so far, oldest first.
  std::vector<nlohmann::json> Requests() const;

 private:
  std::string dir_;
  int port_ = 0;
  Child child_;
};

struct Proxy {
  Proxy() = default;
  Proxy(Proxy&&) = default;
  ~Proxy();
  std::string Dir;
  int Port = 0;
  std::string LogPath;
  Child Process;
  std::string Log() const { return ReadFile(LogPath); }
};
// tinyproxy requiring the given user and password (none when empty).
Proxy StartTinyproxy(const std::string& user, const std::string& password);
// microsocks requiring the given user and password.
Proxy StartMicrosocks(const std::string& user, const std::string& password);

}  // namespace qm::testpeers
