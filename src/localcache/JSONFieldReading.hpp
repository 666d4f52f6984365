#pragma once

#include <string_view>

#include "platform/JSONFields.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern::jsonfield {

// The members of a record in one of the cache's own JSON files. A missing required key or a value of the
// wrong type fails with the parser's out_of_range or type_error, worded as a generated decoder words it; a
// record that is not an object fails as reading its first key (firstKey) would.
JSONFields cacheRecordFields(const JSONValue& record, std::string_view firstKey);

}  // namespace plovtern::jsonfield
