// Local stream sockets (Unix domain sockets here): the channel to the sibling agent on the same host. Dialing
// retries briefly while the peer's socket is absent or its backlog is full; a connection can be shut down from
// another task to wake a blocked read or write; peers can be identified by their user id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/files.h"
#include "runtime/error.h"

namespace qm::platform {

// A connected local stream. Read and Write may run on different tasks; Shutdown may be called from any task
// at any time and makes blocked and later reads and writes fail. The descriptor is released on destruction.
class LocalConn : public Reader {
 public:
  explicit LocalConn(int fd) : fd_(fd) {}
  LocalConn(const LocalConn&) = delete;
  LocalConn& operator=(const LocalConn&) = delete;
  ~LocalConn() override;

  // Up to buf.size() bytes; 0 bytes with the end-of-stream error once the peer closed (or after Shutdown).
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Writes every byte or fails.
  Error Write(std::span<const uint8_t> bytes);
  Error Write(std::string_view bytes) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  void Shutdown();
  // The user id of the process at the other end.
  Result<uint32_t> PeerUid() const;

 private:
  int fd_;
  std::atomic<bool> shut_{false};
};

// Connects to the socket at path, retrying in short steps while it is absent or busy, until the time limit.
// Errors: "Invalid pipe address '<path>'." for a path that cannot name a socket, "Timed out waiting for pipe
// '<path>' to come available" when the limit passes.
Result<std::unique_ptr<LocalConn>> DialLocal(const std::string& path, std::chrono::milliseconds limit);

// A listening socket; closes (and removes) itself.
class LocalListener {
 public:
  // Listens at path (an old socket file there is replaced) with the given permission bits.
  static Result<std::unique_ptr<LocalListener>> Listen(const std::string& path, unsigned mode);
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

  // Waits for the next connection; fails once Close has been called.
  Result<std::unique_ptr<LocalConn>> Accept();
  // Wakes a waiting Accept; safe from any task.
  void Close();

 private:
  LocalListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// The effective user id of this process.
uint32_t EffectiveUid();
// The owner of a file or directory.
Result<uint32_t> OwnerUid(const std::string& path);

}  // namespace qm::platform
