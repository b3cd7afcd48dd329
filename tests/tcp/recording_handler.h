// A handler for tests that logs every call and answers OnRequest/OnResponse as told.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcp/sniffer.h"

namespace qm::testing {

struct CallLog {
  std::mutex mu;
  std::vector<std::string> calls;
  size_t maxQueued = 0;  // most packets ever offered in one call
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(calls, {});
  }
};

class RecordingHandler : public tcp::TcpConnectionHandler {
 public:
  RecordingHandler(std::shared_ptr<CallLog> log, int id = 0) : log_(std::move(log)), id_(id) {}
  ~RecordingHandler() override { log_->Add(fmt::format("#{} gone", id_)); }

  // What OnRequest/OnResponse answer; by default everything is used.
  std::function<bool(tcp::TcpReader&)> acceptRequest = [](tcp::TcpReader&) { return true; };
  std::function<bool(tcp::TcpReader&)> acceptResponse = [](tcp::TcpReader&) { return true; };
  std::function<void(tcp::TcpReader&)> onRequestHook;

  void OnClear() override { log_->Add(fmt::format("#{} clear", id_)); }
  void OnConninfo(const MetricAgentData& d) override { log_->Add(fmt::format("#{} info {}", id_, d.Name)); }
  bool OnRequest(std::chrono::nanoseconds ts, tcp::TcpReader& r) override {
    log_->Add(fmt::format("#{} req {} @{}", id_, Bytes(r), ts.count() / 1000));
    if (onRequestHook) onRequestHook(r);
    return acceptRequest(r);
  }
  bool OnResponse(std::chrono::nanoseconds ts, tcp::TcpReader& r) override {
    log_->Add(fmt::format("#{} resp {} @{}", id_, Bytes(r), ts.count() / 1000));
    return acceptResponse(r);
  }

 private:
  // Every byte offered, all packets concatenated, without moving the reader; a packet marked as following
  // a hole is preceded by "<N missing>".
  std::string Bytes(tcp::TcpReader& r) {
    std::string out;
    auto& pk = r.Stream().packets;
    {
      std::lock_guard<std::mutex> g(log_->mu);
      log_->maxQueued = std::max(log_->maxQueued, pk.size());
    }
    for (const auto& p : pk) {
      if (p.Skip != 0) out += fmt::format("<{} missing>", p.Skip);
      out.append(p.Payload.begin(), p.Payload.end());
    }
    return out;
  }
  std::shared_ptr<CallLog> log_;
  int id_;
};

}  // namespace qm::testing
