#include "platform/PropertyList.hpp"

#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/Base64.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"

namespace plovtern {
namespace {

using json = nlohmann::json;

struct NodeDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using OwnedNode = std::unique_ptr<void, NodeDeleter>;

struct MallocDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};

// Property list dates count from 2001-01-01T00:00:00Z.
constexpr std::chrono::seconds referenceDateOffset{978307200};

// libplist keeps one integer type and hands every value out as uint64; whether a value with the
// top bit set was written negative or as a large unsigned number only shows in its XML form.
bool isNegativeInteger(plist_t node) {
    OwnedNode copy(plist_copy(node));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(copy.get(), &xml, &length);
    std::unique_ptr<char, MallocDeleter> owned(xml);
    return xml != nullptr && std::string_view(xml, length).find("<integer>-") != std::string_view::npos;
}

json toJSON(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            json object = json::object();
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            std::unique_ptr<void, MallocDeleter> ownedIterator(iterator);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iterator, &key, &item);
                std::unique_ptr<char, MallocDeleter> ownedKey(key);
                if (item == nullptr) {
                    break;
                }
                object[key != nullptr ? key : ""] = toJSON(item);
            }
            return object;
        }
        case PLIST_ARRAY: {
            json array = json::array();
            const std::uint32_t size = plist_array_get_size(node);
            for (std::uint32_t index = 0; index < size; ++index) {
                array.push_back(toJSON(plist_array_get_item(node, index)));
            }
            return array;
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return text != nullptr ? std::string(text, length) : std::string();
        }
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
                isNegativeInteger(node)) {
                return static_cast<std::int64_t>(value);
            }
            return value;
        }
        case PLIST_UID: {
            std::uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return value;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        case PLIST_DATE: {
            std::int32_t seconds = 0;
            std::int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            const auto time = std::chrono::system_clock::time_point(referenceDateOffset) +
                              std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
            return formatISO8601(std::chrono::time_point_cast<std::chrono::system_clock::duration>(time),
                                 microseconds != 0);
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            return base64Encode(std::string_view(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0));
        }
        case PLIST_NONE:
            break;
    }
    return nullptr;
}

// A uint64 node that libplist writes unsigned. plist_new_uint() would write values above the
// int64 range as negative, and parsing is the only public way to get the unsigned kind.
OwnedNode largeUnsignedNode(std::uint64_t value) {
    const std::string xml = "<plist><integer>" + std::to_string(value) + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
    if (node == nullptr) {
        throw std::runtime_error("cannot represent integer " + std::to_string(value) + " in a property list");
    }
    return OwnedNode(node);
}

OwnedNode toNode(const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            OwnedNode dict(plist_new_dict());
            // nlohmann::json objects iterate in key order, which keeps the output stable.
            for (const auto& [key, item] : value.items()) {
                plist_dict_set_item(dict.get(), key.c_str(), toNode(item).release());
            }
            return dict;
        }
        case json::value_t::array: {
            OwnedNode array(plist_new_array());
            for (const json& item : value) {
                plist_array_append_item(array.get(), toNode(item).release());
            }
            return array;
        }
        case json::value_t::string:
            return OwnedNode(plist_new_string(value.get_ref<const std::string&>().c_str()));
        case json::value_t::boolean:
            return OwnedNode(plist_new_bool(value.get<bool>() ? 1 : 0));
        case json::value_t::number_integer:
            return OwnedNode(plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>())));
        case json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return largeUnsignedNode(number);
            }
            return OwnedNode(plist_new_uint(number));
        }
        case json::value_t::number_float:
            return OwnedNode(plist_new_real(value.get<double>()));
        case json::value_t::binary: {
            const auto& bytes = value.get_binary();
            return OwnedNode(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        case json::value_t::null:
        case json::value_t::discarded:
            break;
    }
    throw std::invalid_argument("a property list cannot hold null");
}

}  // namespace

json PropertyList::read(std::string_view bytes) {
    if (bytes.empty()) {
        throw std::runtime_error("malformed property list: empty input");
    }
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("malformed property list: larger than 4 GiB");
    }
    // A private, NUL-terminated copy: the XML parser must not run past the end of the caller's bytes.
    const std::string buffer(bytes);
    const auto length = static_cast<std::uint32_t>(buffer.size());
    const bool binary = plist_is_binary(buffer.c_str(), length) != 0;
    plist_t root = nullptr;
    plist_from_memory(buffer.c_str(), length, &root);
    if (root == nullptr) {
        throw std::runtime_error(binary ? "malformed property list: invalid binary property list"
                                        : "malformed property list: invalid XML property list");
    }
    const OwnedNode owned(root);
    return toJSON(root);
}

json PropertyList::readFile(const std::filesystem::path& path) {
    const std::string bytes = plovtern::readFile(path);
    try {
        return read(bytes);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string(error.what()) + " (" + path.string() + ")");
    }
}

std::string PropertyList::toXML(const json& value) {
    const OwnedNode root = toNode(value);
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (xml == nullptr) {
        throw std::runtime_error("cannot write property list");
    }
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

}  // namespace plovtern
