// Any bytes as a property list (XML or binary). What reads must write back as XML and read
// back the same.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "FuzzSupport.hpp"
#include "platform/PropertyList.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    nlohmann::json value;
    try {
        value = PropertyList::read(fuzz::bytesOf(data, size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    const auto xml = PropertyList::toXML(value);
    // Compared as text: a real that is NaN equals nothing, itself included. Strings are not
    // checked for UTF-8 on reading (a binary list's 8-bit strings come as they are), so the text
    // replaces what is not UTF-8 instead of throwing.
    const auto text = [](const nlohmann::json& json) {
        return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (text(PropertyList::read(xml)) != text(value)) fuzz::contractBroken();
    return 0;
}
