#include "workers/packager/stop_word_packager.hpp"

#include <cstring>
#include <string>

#include "workers/packager/log.hpp"

namespace kestrova_srv::workers::packager {

StopWordPackager::StopWordPackager(PackagerConfig config, std::size_t capacity, logging::Span span)
    : config_(std::move(config)), capacity_(capacity), span_(std::move(span)) {}

void StopWordPackager::append(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  const std::size_t live_size = size();
  if (live_size == 0) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ > 0 && (head_ >= live_size || buffer_.size() + chunk.size() > buffer_.capacity())) {
    std::memmove(buffer_.data(), buffer_.data() + head_, live_size);
    buffer_.resize(live_size);
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

Packages StopWordPackager::cut() {
  Packages out;
  cut_into(out);
  return out;
}

template <class Append>
void StopWordPackager::cut_with(const Append& append) {
  const auto data = live();
  package_locations_into(data, config_, start_index_, locations_);
  append(data, locations_);
  head_ += locations_.bytes_consumed;
  start_index_ = size();
  if (start_index_ > capacity_) drop_overlong();
}

void StopWordPackager::cut_into(Packages& out) {
  cut_with(
      [&](std::span<const std::uint8_t> data, const PackageLocations& found) { append_packages(data, found, out); });
}

void StopWordPackager::cut_into(std::vector<Package>& answers, EventBatch& events) {
  cut_with([&](std::span<const std::uint8_t> data, const PackageLocations& found) {
    append_packages(data, found, answers, events);
  });
}

void StopWordPackager::drop_overlong() {
  logging::emit(logging::Level::Warn, kLogTarget, span_,
                "Package buffer exceeds the chunk capacity of " + std::to_string(capacity_) +
                    " bytes without a stop word; dropping " + std::to_string(size()) + " bytes");
  std::vector<std::uint8_t>().swap(buffer_);
  head_ = 0;
  start_index_ = 0;
}

}  // namespace kestrova_srv::workers::packager
