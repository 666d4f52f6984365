#include "platform/PropertyList.hpp"

#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Base64.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/Text.hpp"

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

[[noreturn]] void malformed(const std::string& reason) {
    throw std::runtime_error("malformed property list: " + reason);
}

// Text a property list holds must be UTF-8 (JSON text) without NUL (what the XML form can write back).
std::string checkedText(std::string text) {
    if (text.find('\0') != std::string::npos) malformed("a string holds U+0000");
    if (!isValidUTF8(text)) malformed("a string is not valid UTF-8");
    return text;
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
                object[checkedText(key != nullptr ? key : "")] = toJSON(item);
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
            return checkedText(text != nullptr ? std::string(text, length) : std::string());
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

// MARK: Checks before libplist

// Property lists are configuration files; none legitimately nests deeper than JSON may.
constexpr std::size_t maximumNestingDepth = 128;
// Objects a binary property list may expand to when references are followed: a few levels of
// containers that each refer to the next twice would otherwise expand exponentially.
constexpr std::uint64_t maximumExpandedObjects = 100'000;

std::uint64_t bigEndian(std::string_view bytes, std::uint64_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < width; ++index) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + index]);
    }
    return value;
}

// libplist trusts a binary property list's structure in places: a dictionary key holding U+0000
// fails an assertion and aborts the process, and containers are followed recursively without a
// depth limit. So the structure is walked here first (trailer, offset table, every container and
// key reachable from the root) and anything libplist would choke on is refused.
class BinaryPropertyListCheck {
public:
    explicit BinaryPropertyListCheck(std::string_view bytes) : bytes_(bytes) {}

    void run() {
        constexpr std::size_t headerSize = 8;
        constexpr std::size_t trailerSize = 32;
        if (bytes_.size() < headerSize + trailerSize) malformed("binary property list too short");
        const std::uint64_t trailer = bytes_.size() - trailerSize;
        offsetSize_ = static_cast<unsigned char>(bytes_[trailer + 6]);
        referenceSize_ = static_cast<unsigned char>(bytes_[trailer + 7]);
        objectCount_ = bigEndian(bytes_, trailer + 8, 8);
        const std::uint64_t root = bigEndian(bytes_, trailer + 16, 8);
        offsetTable_ = bigEndian(bytes_, trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8) {
            malformed("invalid binary property list trailer");
        }
        if (objectCount_ == 0 || root >= objectCount_ || offsetTable_ < headerSize || offsetTable_ > trailer ||
            objectCount_ > (trailer - offsetTable_) / offsetSize_) {
            malformed("invalid binary property list offset table");
        }
        walk(root);
    }

private:
    struct Frame {
        std::uint64_t object;
        std::uint64_t start;  // of the references
        std::uint64_t count;  // references in all (a dictionary's keys, then its values)
        std::uint64_t next = 0;
        bool dictionary = false;
    };

    // Depth first, with an explicit stack: the objects on it are the path from the root.
    void walk(std::uint64_t root) {
        std::vector<Frame> path;
        std::vector<bool> onPath(objectCount_, false);
        enter(root, path, onPath);
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.next == frame.count) {
                onPath[frame.object] = false;
                path.pop_back();
                continue;
            }
            const std::uint64_t reference =
                bigEndian(bytes_, frame.start + frame.next * referenceSize_, referenceSize_);
            const bool isKey = frame.dictionary && frame.next < frame.count / 2;
            ++frame.next;
            if (reference >= objectCount_) malformed("object reference out of range");
            if (isKey) {
                checkKey(reference);
            } else {
                enter(reference, path, onPath);
            }
        }
    }

    void enter(std::uint64_t object, std::vector<Frame>& path, std::vector<bool>& onPath) {
        if (++expanded_ > maximumExpandedObjects) malformed("too many objects");
        const std::uint64_t offset = objectOffset(object);
        const unsigned marker = static_cast<unsigned char>(bytes_[offset]);
        const unsigned type = marker >> 4;
        if (type == 0x5 || type == 0x6) {
            checkStringContent(offset, marker, "string");
            return;
        }
        if (type != 0xA && type != 0xC && type != 0xD) return;  // another leaf: libplist checks its bounds
        if (onPath[object]) malformed("a container contains itself");
        if (path.size() == maximumNestingDepth) malformed("nested too deep");
        std::uint64_t start = 0;
        const std::uint64_t count = length(offset, marker, start);
        const bool dictionary = type == 0xD;
        const std::uint64_t references = dictionary ? count * 2 : count;
        if (count > offsetTable_ || references > (offsetTable_ - start) / referenceSize_) {
            malformed("container runs past the object table");
        }
        onPath[object] = true;
        path.push_back(Frame{object, start, references, 0, dictionary});
    }

    // Keys are strings, ASCII or UTF-16, that hold no NUL.
    void checkKey(std::uint64_t object) {
        if (++expanded_ > maximumExpandedObjects) malformed("too many objects");
        const std::uint64_t offset = objectOffset(object);
        const unsigned marker = static_cast<unsigned char>(bytes_[offset]);
        const unsigned type = marker >> 4;
        if (type != 0x5 && type != 0x6) malformed("dictionary key is not a string");
        checkStringContent(offset, marker, "dictionary key");
    }

    // No string holds U+0000: libplist would cut an ASCII one short there, keep a UTF-16 one
    // whole (so it could not be written back) and assert on a key holding it.
    void checkStringContent(std::uint64_t offset, unsigned marker, const std::string& what) const {
        std::uint64_t start = 0;
        const std::uint64_t units = length(offset, marker, start);
        const std::uint64_t unitSize = (marker >> 4) == 0x6 ? 2 : 1;
        if (units > (offsetTable_ - start) / unitSize) malformed(what + " runs past the object table");
        for (std::uint64_t unit = 0; unit < units; ++unit) {
            if (bigEndian(bytes_, start + unit * unitSize, unitSize) == 0) malformed(what + " holds U+0000");
        }
    }

    std::uint64_t objectOffset(std::uint64_t object) const {
        const std::uint64_t offset = bigEndian(bytes_, offsetTable_ + object * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= offsetTable_) malformed("object offset out of range");
        return offset;
    }

    // The count in a marker's low nibble, or in the integer that follows it; start is where the
    // content begins.
    std::uint64_t length(std::uint64_t offset, unsigned marker, std::uint64_t& start) const {
        start = offset + 1;
        if ((marker & 0x0F) != 0x0F) return marker & 0x0F;
        if (start >= offsetTable_) malformed("object runs past the object table");
        const unsigned integer = static_cast<unsigned char>(bytes_[start]);
        if ((integer >> 4) != 0x1 || (integer & 0x0F) > 3) malformed("invalid object length");
        const std::size_t width = std::size_t{1} << (integer & 0x0F);
        if (width > offsetTable_ - start - 1) malformed("object runs past the object table");
        const std::uint64_t value = bigEndian(bytes_, start + 1, width);
        start += 1 + width;
        return value;
    }

    std::string_view bytes_;
    unsigned offsetSize_ = 0;
    unsigned referenceSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t offsetTable_ = 0;
    std::uint64_t expanded_ = 0;
};

// libplist's XML reader builds trees of any depth, and they are freed and converted recursively.
// Only <array> and <dict> nest; comments, CDATA, processing instructions and the doctype are skipped.
void checkXMLNesting(std::string_view text) {
    std::size_t depth = 0;
    std::size_t index = 0;
    const auto skipPast = [&](std::string_view terminator) {
        const std::size_t end = text.find(terminator, index);
        index = end == std::string_view::npos ? text.size() : end + terminator.size();
    };
    while ((index = text.find('<', index)) != std::string_view::npos) {
        const std::string_view rest = text.substr(index);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else {
            const bool closing = rest.starts_with("</");
            const std::size_t nameStart = closing ? 2 : 1;
            const std::size_t nameEnd = rest.find_first_of(" \t\r\n/>", nameStart);
            const std::string_view name = rest.substr(
                nameStart, nameEnd == std::string_view::npos ? std::string_view::npos : nameEnd - nameStart);
            skipPast(">");
            const bool selfClosing = text[index - 1] == '>' && index >= 2 && text[index - 2] == '/';
            if (name != "array" && name != "dict") continue;
            if (closing) {
                if (depth > 0) --depth;
            } else if (!selfClosing && ++depth > maximumNestingDepth) {
                malformed("nested too deep");
            }
        }
    }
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
    if (binary) {
        BinaryPropertyListCheck(buffer).run();
    } else {
        checkXMLNesting(buffer);
    }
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
