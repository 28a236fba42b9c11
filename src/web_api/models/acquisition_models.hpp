// The request and reply records of the acquisition routes.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/schema.hpp"
#include "web_api/models/body_refusal.hpp"

namespace kestrova_srv::web_api::models {

// Query of creating and deleting an acquisition.
struct AcquisitionName {
  std::string name;

  static common::Result<AcquisitionName, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  std::string debug() const;
  bool operator==(const AcquisitionName&) const = default;
};

// Body of creating an acquisition: its metadata as YAML text.
struct AcquisitionMetadata {
  std::string metadata;

  static common::Result<AcquisitionMetadata, BodyRefusal> from_json(std::string_view body);
  static common::NamedSchema schema();
  std::string debug() const;
  bool operator==(const AcquisitionMetadata&) const = default;
};

// The output acquisition; none means there is none (query: clear it).
struct OutputAcquisition {
  std::optional<std::string> name;

  static common::Result<OutputAcquisition, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  std::string debug() const;
  nlohmann::ordered_json to_json() const;
  static common::NamedSchema schema();
  bool operator==(const OutputAcquisition&) const = default;
};

// Which details of one acquisition to report: a flag that is present and not 0.
struct AcquisitionShowParams {
  std::string name;
  std::optional<std::uint64_t> path;
  std::optional<std::uint64_t> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;

  static common::Result<AcquisitionShowParams, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  std::string debug() const;
  bool operator==(const AcquisitionShowParams&) const = default;
};

// Which details of every acquisition to report.
struct AcquisitionShowAllParams {
  std::optional<std::uint64_t> path;
  std::optional<std::uint64_t> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;

  static common::Result<AcquisitionShowAllParams, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  std::string debug() const;
  bool operator==(const AcquisitionShowAllParams&) const = default;
};

// One stored event: its acquisition and its position there, from 0.
struct EventLocator {
  std::string acquisition;
  std::uint64_t index = 0;

  static common::Result<EventLocator, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  std::string debug() const;
  bool operator==(const EventLocator&) const = default;
};

// One stored misc-data item; its query key is "type".
struct MiscDataLocator {
  std::string acquisition;
  std::string type_name;

  static common::Result<MiscDataLocator, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  std::string debug() const;
  bool operator==(const MiscDataLocator&) const = default;
};

struct AcquisitionMoveRequest {
  std::string source_name;
  std::string dest_name;

  static common::Result<AcquisitionMoveRequest, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  std::string debug() const;
  bool operator==(const AcquisitionMoveRequest&) const = default;
};

// The selected details of one acquisition; a default value has none.
struct AcquisitionDetails {
  std::optional<std::string> path;
  std::optional<std::string> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;

  // Every key, null for an absent detail.
  nlohmann::ordered_json to_json() const;
  static common::NamedSchema schema();
  bool operator==(const AcquisitionDetails&) const = default;
};

// Written as one flat object: a key per acquisition name.
struct AllAcquisitionDetails {
  std::map<std::string, AcquisitionDetails> details;

  nlohmann::ordered_json to_json() const;
  static common::NamedSchema schema();
  bool operator==(const AllAcquisitionDetails&) const = default;
};

struct AcquisitionList {
  std::vector<std::string> acquisitions;

  nlohmann::ordered_json to_json() const;
  static common::NamedSchema schema();
  bool operator==(const AcquisitionList&) const = default;
};

}  // namespace kestrova_srv::web_api::models
