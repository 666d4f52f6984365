#pragma once

namespace plovtern::testing {

// How long a page may take on the real web engine: its web process starts slowly on a loaded machine.
inline constexpr double pageSeconds = 60;

}  // namespace plovtern::testing
