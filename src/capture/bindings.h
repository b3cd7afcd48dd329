// The watched server endpoints ("bindings"): parsing the option text into canonical endpoint texts,
// expanding them for one capture device into the concrete endpoints it can see, listing the host's
// devices, and the signature of the device/endpoint assignment that the watchdog compares over time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "runtime/error.h"

namespace qm::capture {

using platform::IPAddress;

// The device name used for capture files: its addresses are the loopback ones.
inline constexpr const char* kTestDevice = "QMtestDEV";

struct TcpEndpoint {
  IPAddress ip;
  uint16_t port = 0;
  std::string String() const;
};

// Address helpers.
std::optional<IPAddress> GetIP(std::string_view text);
std::string GetIPStr(std::string_view text);
struct IPAndPort {
  std::optional<IPAddress> ip;
  uint16_t port = 0;
};
IPAndPort getIPandPort(std::string_view text, bool relaxed);
IPAndPort GetIPandPort(std::string_view text);
std::string GetBindStr(std::string_view text);
std::pair<std::string, uint16_t> splitHostAndPort(std::string_view text);
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

struct Bindings {
  std::vector<std::string> bind;
  std::string ns;  // network namespace; empty for none

  std::string GetBinds() const;
  std::string GetNamespace() const { return ns; }
  bool RequiresIPv6() const;
  std::string String() const;
  bool Equal(const Bindings& o) const { return String() == o.String(); }
};

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);
// This platform has no network namespaces: only an absent or empty one is accepted.
bool SetupNetNamespace(const Bindings* b);

// Where interface lists come from; replaceable for tests.
using InterfaceSource = std::function<Result<std::vector<platform::Interface>>()>;
InterfaceSource& Interfaces();

Result<std::vector<std::string>> NetworkDevices();
std::vector<TcpEndpoint> DenormalizeBindings(std::string_view csv, bool supportIPv6, bool quiet,
                                             const std::string& device);
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices);
std::string computeCurrentBindings(const std::vector<std::string>& devices, std::string_view binding, bool supportIPv6);

}  // namespace qm::capture
