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
    // Compared as text: a real that is NaN equals nothing, itself included. What reads is UTF-8,
    // so the strict text cannot throw. A real of negative zero is written as 0.0: the sign of
    // zero is not kept.
    const auto text = [](nlohmann::json json) {
        const auto unsignZeros = [](auto& self, nlohmann::json& node) -> void {
            if (node.is_number_float() && node.get<double>() == 0.0) node = 0.0;
            if (node.is_structured()) {
                for (auto& child : node) self(self, child);
            }
        };
        unsignZeros(unsignZeros, json);
        return json.dump();
    };
    if (text(PropertyList::read(xml)) != text(value)) fuzz::contractBroken();
    return 0;
}
