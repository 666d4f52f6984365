#pragma once

#include <string_view>

// The compiled-in registry documents, byte for byte the JSON files in
// src/runtime_core/documents/ (each ends with one line feed).
namespace plovtern_runtime::documents {

extern const std::string_view director_manifest;
extern const std::string_view ambient;
extern const std::string_view click;
extern const std::string_view drag;
extern const std::string_view drop;
extern const std::string_view focus;
extern const std::string_view locomotion;
extern const std::string_view pointer;
extern const std::string_view continuation_manifest;

}  // namespace plovtern_runtime::documents
