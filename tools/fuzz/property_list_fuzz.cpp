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
    // Compared as text: a real that is NaN equals nothing, itself included.
    if (PropertyList::read(xml).dump() != value.dump()) fuzz::contractBroken();
    return 0;
}
