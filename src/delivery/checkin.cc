/*
 * Keeps the latest status of each task in a table and sends it, with the process's identity, to
 * the API. Setup fills the identity and the client, Update replaces a task's entry, and SendIfDue
 * decides when Send runs. Send works on a copy from Snapshot, so mux_ is held only for short
 * copies and tasks can keep reporting during a slow request. The free functions pass their calls
 * to one shared instance; SendStartupEvent is separate and uses the client it is given.
 */
#include "delivery/checkin.h"

#include <fmt/chrono.h>

#include "delivery/uuid.h"
#include "log/log.h"
#include "platform/process.h"

namespace qm::checkin {

// The refined values are accepted as input as well, so a task that reports its exit twice keeps
// "ExitedOK" or "ExitedWarn". After "Error" the result is plain "Exited".
std::string_view ExitedStatus(std::string_view previous) {
  if (previous.empty() || previous == "OK" || previous == "Started" || previous == "ExitedOK") return "ExitedOK";
  if (previous == "Warn" || previous == "ExitedWarn") return "ExitedWarn";
  return "Exited";
}

// "agent 1.2 abc123" gives "abc123"; a description that ends in a blank gives an empty string.
std::string ShaOf(std::string_view buildDescription) {
  const size_t blank = buildDescription.rfind(' ');
  if (blank == std::string_view::npos || blank == 0) return {};
  return std::string(buildDescription.substr(blank + 1));
}

telemetry::Ts NextCheckin(telemetry::Ts now, uint64_t host) {
  // The host id's low 32 bits pick the second; the minute varies it from one minute to the next.
  return now.Ceil(60).RandomlyWithin(60, static_cast<uint32_t>(host));
}

void Checkin::Setup(std::string agentName, std::string version, std::string_view buildDescription,
                    std::shared_ptr<api::Client> client) {
  std::lock_guard<std::mutex> lk(mux_);
  // Only the identity starts afresh. tasks_ is left alone, so statuses reported before Setup still
  // go out.
  checkinData_ = api::AgentStatus{};
  checkinData_.Pid = platform::ProcessId();
  checkinData_.Version = std::move(version);
  checkinData_.Started = telemetry::Ts::Now().v;
  checkinData_.Sha = ShaOf(buildDescription);
  agentName_ = std::move(agentName);
  apiClient_ = std::move(client);
}

void Checkin::Update(std::string_view task, std::string_view status, std::string_view event) {
  const uint32_t now = telemetry::Ts::Now().v;
  std::lock_guard<std::mutex> lk(mux_);
  auto it = tasks_.find(task);
  std::string stored(status);
  // Must look at the old entry before it is replaced below. A task with no entry yet counts as
  // having an empty previous status and is stored as "ExitedOK".
  if (status == kExited) stored = ExitedStatus(it == tasks_.end() ? std::string_view() : it->second.Status);
  api::AgentTaskStatus entry{std::string(task), std::move(stored), std::string(event), now};
  if (it == tasks_.end()) {
    tasks_.emplace(std::string(task), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

api::AgentStatus Checkin::Snapshot() const {
  std::lock_guard<std::mutex> lk(mux_);
  api::AgentStatus copy = checkinData_;
  copy.Tasks.clear();
  copy.Tasks.reserve(tasks_.size());
  for (const auto& [name, status] : tasks_) copy.Tasks.push_back(status);
  return copy;
}

void Checkin::Send(uint64_t host) {
  // Snapshot takes mux_ itself, and a std::mutex cannot be locked twice by one thread, so this
  // call has to stay outside the locked block below.
  const api::AgentStatus status = Snapshot();
  std::shared_ptr<api::Client> client;
  std::string agent;
  {
    std::lock_guard<std::mutex> lk(mux_);
    // The copied shared_ptr keeps the client alive through the request even if Setup replaces it
    // meanwhile.
    client = apiClient_;
    agent = agentName_;
  }
  if (!client) {
    log::Warnln("checkin failed:", "no API client set up");
    return;
  }
  const api::Reply r = client->Agents.CheckIn(host, agent, status);
  if (!r.Err.Ok()) {
    log::Warnln("checkin failed:", r.Err);
  } else if (r.Response && r.Response->StatusCode != 200) {
    log::Println("checkin failed with http status", r.Response->StatusCode, r.Response->Status);
  } else {
    log::Println("checkin OK");
  }
}

void Checkin::SendIfDue(uint64_t host, telemetry::Ts now) {
  if (next_.v != 0 && now < next_) return;
  // Send only logs a failure, so next_ moves on either way and a failed check-in waits for the
  // next scheduled time.
  Send(host);
  // A slow check-in may end after the second that started it: schedule from whichever is later.
  next_ = NextCheckin(std::max(now, telemetry::Ts::Now()), host);
  log::Debugln("\tCheckin done! Go again at", fmt::format("{:%Y-%m-%d %H:%M:%S}", platform::LocalTime(next_.v)));
}

Checkin& Default() {
  static Checkin instance;
  return instance;
}

void Setup(std::string agentName, std::string version, std::string_view buildDescription,
           std::shared_ptr<api::Client> client) {
  Default().Setup(std::move(agentName), std::move(version), buildDescription, std::move(client));
}
void Update(std::string_view task, std::string_view status, std::string_view event) {
  Default().Update(task, status, event);
}
void Send(uint64_t host) { Default().Send(host); }
void SendIfDue(uint64_t host, telemetry::Ts now) { Default().SendIfDue(host, now); }

void SendStartupEvent(api::Client& client, uint64_t host, std::string_view agentName, std::string_view version) {
  api::Event event;
  event.Start = telemetry::Ts::Now().v;
  auto id = uuid::Rand();
  // Without an id no event is posted, and the start-up goes on.
  if (!id) {
    log::Warnln("could not send agent startup event to API");
    return;
  }
  event.UUID = std::move(*id);
  event.Host = host;
  event.Type = "Agent Startup";
  event.Level = "info";
  event.Message = fmt::format("{} starting version {}", agentName, version);
  const api::Reply r = client.Events.Create(event);
  if (r.Err.Ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

}  // namespace qm::checkin
