#include "workers/packager/packager_config.hpp"

#include "util/debug_text.hpp"

namespace kestrova_srv::workers::packager {

std::string PackagerConfig::debug() const {
  return "PackagerConfig { model: " + velloc::util::debug_quote(model) +
         ", event_stop_word: " + velloc::util::debug_bytes(event_stop_word) +
         ", answer_stop_word: " + velloc::util::debug_bytes(answer_stop_word) + " }";
}

}  // namespace kestrova_srv::workers::packager
