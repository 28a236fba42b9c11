/*
 * Renders a PackagerConfig as one line of readable text for debug logs: the model quoted, then
 * each stop word as its bytes.
 */
#include "workers/packager/packager_config.hpp"

#include "common/debug_text.hpp"

namespace kestrova_srv::workers::packager {

std::string PackagerConfig::debug() const {
  return "PackagerConfig { model: " + common::debug_quote(model) +
         ", event_stop_word: " + common::debug_bytes(event_stop_word) +
         ", answer_stop_word: " + common::debug_bytes(answer_stop_word) + " }";
}

}  // namespace kestrova_srv::workers::packager
