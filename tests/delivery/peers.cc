/*
 * Runs the outside programs the delivery tests talk to and hands back what a test needs to reach
 * and inspect them. TestApi and the two proxy starters share one path: make a temporary folder,
 * put the settings there, spawn a Child whose output goes to a file in that folder, then poll
 * until the peer is ready. The proxies get their port from FreePort and are ready when it accepts
 * a connection, while the test API reports its own port through a file. Teardown runs in the
 * opposite order, process first and folder second. The certificates are the one piece of state
 * shared between instances.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QM_SOURCE_DIR
#error "QM_SOURCE_DIR must name the source tree"
#endif

extern char** environ;

namespace qm::testpeers {

Child::Child(std::vector<std::string> argv, const std::string& outputPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Spawn actions run in the order they are added. Standard output must be opened first so that
  // the next action points standard error at the same file; the other way round, errors would go
  // to the parent's output.
  posix_spawn_file_actions_addopen(&fa, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // These pointers refer into argv, which was taken by value and is not changed before the spawn.
  // The list must end in a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // The error number comes back as the result, not in errno. On failure the constructor throws
  // before pid_ is set, so there is no process to stop.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  pid_ = pid;
}

Child& Child::operator=(Child&& o) noexcept {
  // Without this check a self-move would stop the child that it is meant to keep.
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    // Gives up ownership, so the destructor of the moved-from object does not signal the same
    // process.
    o.pid_ = -1;
  }
  return *this;
}

void Child::Stop() {
  // Besides skipping an absent child, this keeps kill() from being called with -1 or 0, which
  // address whole sets of processes instead of one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Makes a second Stop() do nothing. That happens in normal use: ~TestApi stops the child, then
  // the member's own destructor calls Stop() again.
  pid_ = -1;
}

std::string MakeTempDir() {
  std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/qm-delivery-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters in place, so tmpl then holds the real
  // path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel to pick one; getsockname then reads the choice back
  // into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt uses a new socket, since one whose connect failed is not reused. A limit of
    // zero returns false without trying.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A file that cannot be opened gives an empty string, not an error. TestApi relies on this while
// it waits for the port file and when no request log exists yet.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Writing beside the target and renaming over it lets a running reader see the old text or the
  // new one, not a half-written file. The inner block closes the stream, and so flushes it, before
  // the rename.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

namespace {
const std::string kScript = std::string(QM_SOURCE_DIR) + "/tools/test-api/test_api.py";

}  // namespace

const Certs& TestCerts() {
  static Certs certs;
  static std::once_flag once;
  // If the lambda throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [] {
    certs.Dir = MakeTempDir();
    pid_t pid = -1;
    std::vector<std::string> argv = {"python3", kScript, "certs", "--out", certs.Dir};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot run python3");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("making test certificates failed");
    certs.Ca = certs.Dir + "/ca.pem";
    certs.ServerCert = certs.Dir + "/server.pem";
    certs.ServerKey = certs.Dir + "/server.key";
    certs.OtherCert = certs.Dir + "/other.pem";
    certs.OtherKey = certs.Dir + "/other.key";
  });
  return certs;
}

TestApi::TestApi(bool otherHostCert) {
  const Certs& c = TestCerts();
  dir_ = MakeTempDir();
  const std::string portFile = dir_ + "/port";
  WriteFile(dir_ + "/control.json", "{}");
  // The certificate and key are switched together because they must belong to the same pair.
  child_ = Child({"python3", kScript, "serve", "--cert", otherHostCert ? c.OtherCert : c.ServerCert, "--key",
                  otherHostCert ? c.OtherKey : c.ServerKey, "--port-file", portFile, "--log", dir_ + "/requests.jsonl",
                  "--control", dir_ + "/control.json", "--max-seconds", "240"},
                 dir_ + "/server.out");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string p = ReadFile(portFile);
    if (!p.empty()) {
      port_ = std::stoi(p);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The message is built while the child still runs. As the constructor throws, ~TestApi is not
  // called, but the already built child_ is destroyed and stops the process.
  throw std::runtime_error("the test API did not start: " + ReadFile(dir_ + "/server.out"));
}

TestApi::~TestApi() {
  child_.Stop();
  std::filesystem::remove_all(dir_);
}

Proxy::~Proxy() {
  Process.Stop();
  if (!Dir.empty()) std::filesystem::remove_all(Dir);
}

std::string TestApi::BaseURI() const {
  return "https://" + std::string(kApiHost) + ":" + std::to_string(port_) + "/api";
}

std::string TestApi::ConnectTo() const {
  return std::string(kApiHost) + ":" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(port_);
}

void TestApi::Control(const nlohmann::json& control) { WriteFile(dir_ + "/control.json", control.dump()); }

std::vector<nlohmann::json> TestApi::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(dir_ + "/requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

Proxy StartTinyproxy(const std::string& user, const std::string& password) {
  Proxy p;
  const std::string dir = MakeTempDir();
  p.Dir = dir;
  p.Port = FreePort();
  p.LogPath = dir + "/tinyproxy.log";
  std::string conf = "Port " + std::to_string(p.Port) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Connect\nLogFile \"" +
                     p.LogPath + "\"\n";
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  WriteFile(dir + "/tinyproxy.conf", conf);
  // The Child holds the pid of timeout, which passes SIGTERM on to tinyproxy. The -d option keeps
  // tinyproxy in the foreground, where both can reach it.
  p.Process = Child({"timeout", "240", "tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.out");
  if (!WaitForPort(p.Port, std::chrono::seconds(10))) throw std::runtime_error("tinyproxy did not start");
  return p;
}

Proxy StartMicrosocks(const std::string& user, const std::string& password) {
  Proxy p;
  const std::string dir = MakeTempDir();
  p.Dir = dir;
  p.Port = FreePort();
  p.LogPath = dir + "/microsocks.log";
  // The process output itself goes to LogPath, so Log() returns what microsocks prints.
  p.Process = Child(
      {"timeout", "240", "microsocks", "-i", "127.0.0.1", "-p", std::to_string(p.Port), "-u", user, "-P", password},
      p.LogPath);
  if (!WaitForPort(p.Port, std::chrono::seconds(10))) throw std::runtime_error("microsocks did not start");
  return p;
}

}  // namespace qm::testpeers
