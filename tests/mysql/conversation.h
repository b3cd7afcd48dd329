// Crafted MySQL conversations as capture files: the bytes of each message are built in the test, written
// as the segments of one TCP connection, decoded by the whole capture path, and read by tshark's MySQL
// dissector as an independent check that the crafted bytes say what the test means.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mysql/frames.h"
#include "mysql/query_event.h"

namespace qm::testing {

struct Message {
  bool fromClient = true;
  Bytes bytes;  // one segment: one or more MySQL packets
};
inline Message Client(Bytes b) { return {true, std::move(b)}; }
inline Message Server(Bytes b) { return {false, std::move(b)}; }

// A capture file in this process's temporary folder holding the connection 10.0.0.9:40000 -> 10.0.0.5:3306: the
// three-way handshake, one segment per message 1 ms apart, and a close.
std::string WriteConversation(const std::string& name, const std::vector<Message>& messages);
// Several connections one after the other, from client ports 40000, 40001, ...
std::string WriteConversations(const std::string& name, const std::vector<std::vector<Message>>& conversations);

// Every event the decoder produces from the capture file, in order.
std::vector<mysql::QueryEventPtr> DecodeCapture(const std::string& path);

// The values of one field of tshark's MySQL dissector in the capture file, one per frame that has it (several
// in one frame are joined by commas), or none when tshark is not installed.
std::optional<std::vector<std::string>> TsharkField(const std::string& path, const std::string& field);
// Several fields in one run of tshark: the values of each field in order.
std::optional<std::vector<std::vector<std::string>>> TsharkFields(const std::string& path,
                                                                  const std::vector<std::string>& fields);

}  // namespace qm::testing
