// The metadata record of an acquisition ("metadata.yml"): board model, event
// geometry, board-specific settings and register values.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "velloc/error.hpp"

namespace velloc::acquisition {

class Params {
 public:
  Params(std::string model, std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
         YAML::Node others = YAML::Node(YAML::NodeType::Map))
      : model_(std::move(model)),
        channels_(channels),
        windows_(windows),
        samples_(samples),
        others_(std::move(others)) {}

  // A deep copy: the `others` mapping is not shared with the original.
  Params(const Params& other);
  Params& operator=(const Params& other);
  Params(Params&&) noexcept = default;
  Params& operator=(Params&&) noexcept = default;

  const std::string& model() const { return model_; }
  std::uint64_t channels() const { return channels_; }
  std::uint64_t windows() const { return windows_; }
  std::uint64_t samples() const { return samples_; }
  // Every further key of the "params" mapping, in the order read.
  const YAML::Node& others() const { return others_; }
  Params clone() const { return *this; }

  // Equal as values: the plain number 8 and the text "8" differ.
  friend bool operator==(const Params& a, const Params& b);

 private:
  std::string model_;
  std::uint64_t channels_;
  std::uint64_t windows_;
  std::uint64_t samples_;
  YAML::Node others_;
};

class Metadata {
 public:
  static common::Result<Metadata, MetadataError> try_from(std::string text);

  common::Result<std::string, MetadataError> to_yaml() const;
  const Params& params() const { return params_; }

  friend bool operator==(const Metadata& a, const Metadata& b);

  Metadata(Metadata&&) noexcept = default;
  Metadata& operator=(Metadata&&) noexcept = default;
  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;

 private:
  Metadata(Params params, YAML::Node registers) : params_(std::move(params)), registers_(std::move(registers)) {}

  Params params_;
  YAML::Node registers_;
};

}  // namespace velloc::acquisition

namespace velloc {
// Every layout reads its geometry from these.
using acquisition::Params;
}  // namespace velloc
