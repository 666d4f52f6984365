#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "director/DirectorPackManifest.hpp"

// A director pack carries data only. These checks keep anything named like a program, script, native
// library, source file or application bundle out of the director cache; the tree check also refuses what
// is not plain data on disk (links, devices, FIFOs, sockets, files anyone may execute). Every failure is
// DesktopBridgeFailure "archive_entry_path_invalid" with {"path": the offending path}; nothing on disk changes.
namespace plovtern::DirectorPackExecutablePayloadPolicy {

// The forbidden extensions, lower case, without the dot.
const std::unordered_set<std::string>& forbiddenExtensions();

// Whether any "/"-separated component of path (empty ones dropped), lower-cased, has a forbidden last
// extension. Directory components count as much as the file name: wave.app/Contents/MacOS/wave is caught.
bool containsForbiddenExecutableComponent(std::string_view path);

// Checks every path the manifest declares (action artifacts, rules, screen effects, effect assets, motion
// timelines, the signature file) in that order; the failure gives the first offender as written.
void validateManifest(const DirectorPackManifestPayload& manifest);

// Checks every entry below directory, hidden ones included, without following links. The failure gives the
// entry's path relative to directory, or the directory's own name when the tree as a whole fails: a
// directory that is missing, is no folder (a link included) or cannot be listed has not been shown to hold
// data only, and fails closed like an entry below it that cannot be examined.
void validateExtractedDirectory(const std::filesystem::path& directory);

}  // namespace plovtern::DirectorPackExecutablePayloadPolicy
