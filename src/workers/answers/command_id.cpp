#include "workers/answers/command_id.hpp"

#include <atomic>

namespace kestrova_srv::workers::answers {

namespace {

// Only uniqueness matters: the additions need no ordering with other memory.
std::atomic<CommandId> counter{1};

}  // namespace

CommandId next_command_id() {
  const CommandId id = counter.fetch_add(1, std::memory_order_relaxed);
  if (id != 0) return id;
  // 0 marks answers without identifier: skip it after the wrap.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::optional<CommandId> set_command_id(Bytes& command) {
  const CommandId id = next_command_id();
  if (command.size() < 4 || command[0] != kIdMarker) return std::nullopt;
  command[2] = static_cast<std::uint8_t>(id >> 8);
  command[3] = static_cast<std::uint8_t>(id & 0xFF);
  return id;
}

std::optional<CommandId> parse_answer_id(std::span<const std::uint8_t> answer) {
  if (answer.size() < 6 || answer[0] != kIdMarker) return std::nullopt;
  return static_cast<CommandId>((answer[4] << 8) | answer[5]);
}

void set_command_counter_for_tests(CommandId next) { counter.store(next, std::memory_order_relaxed); }

}  // namespace kestrova_srv::workers::answers
