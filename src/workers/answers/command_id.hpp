// The 16-bit identifiers that match a register read to the board's answer.
//
// A command of at least 4 bytes that starts with the marker carries its
// identifier in bytes 2 and 3; the board echoes it in bytes 4 and 5 of an answer
// of at least 6 bytes that starts with the marker. Both are big-endian. Every
// other command or answer carries none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrova_srv::workers::answers {

using CommandId = std::uint16_t;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kIdMarker = 0xAD;

// The next identifier of the process: 1, 2, ..., 65535, 1, ... (never 0). Safe
// from any thread; concurrent callers never get the same value until it wraps.
CommandId next_command_id();

// Draws an identifier (always, also for a command that cannot carry one) and
// writes it into bytes 2 and 3 when the command can carry it. Returns the
// identifier written, or none; no other byte is touched.
std::optional<CommandId> set_command_id(Bytes& command);

// The identifier an answer carries, or none. Reads bytes 0, 4 and 5 only.
std::optional<CommandId> parse_answer_id(std::span<const std::uint8_t> answer);

// For tests: the value the counter holds next. The counter lives for the whole
// process, so a test that cares about identifiers sets it first.
void set_command_counter_for_tests(CommandId next);

}  // namespace kestrova_srv::workers::answers
