#include "policy/JSONTextReader.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/JSONParsing.hpp"

namespace plovtern {

namespace {

// Builds the value as the parser reports it: a stack of the open containers, each with the key its next
// member goes under.
class ValueBuilder {
public:
    using json = nlohmann::json;

    JSONValue take() { return std::move(root_); }

    bool null() { return add(JSONValue()); }
    bool boolean(bool value) { return add(JSONValue(value)); }
    bool number_integer(json::number_integer_t value) { return add(JSONValue(static_cast<double>(value))); }
    bool number_unsigned(json::number_unsigned_t value) { return add(JSONValue(static_cast<double>(value))); }
    bool number_float(json::number_float_t value, const std::string&) { return add(JSONValue(value)); }
    bool string(std::string& value) { return add(JSONValue(std::move(value))); }
    bool binary(json::binary_t&) { return false; }  // never in JSON text

    bool start_object(std::size_t) {
        open_.push_back(Open{JSONValue::Object{}, {}, {}, true});
        return true;
    }
    bool key(std::string& key) {
        open_.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(JSONValue(std::move(open_.back().object))); }

    bool start_array(std::size_t) {
        open_.push_back(Open{{}, {}, {}, false});
        return true;
    }
    bool end_array() { return close(JSONValue(std::move(open_.back().array))); }

    // The parser's own exception, as its tree builder throws it.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    struct Open {
        JSONValue::Object object;
        JSONValue::Array array;
        std::string key;
        bool isObject;
    };

    bool add(JSONValue value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (Open& parent = open_.back(); parent.isObject) {
            // A repeated member replaces the earlier one, as in the parser's tree.
            parent.object.insert_or_assign(std::move(parent.key), std::move(value));
        } else {
            parent.array.push_back(std::move(value));
        }
        return true;
    }

    bool close(JSONValue value) {
        open_.pop_back();
        return add(std::move(value));
    }

    std::vector<Open> open_;
    JSONValue root_;
};

}  // namespace

JSONValue readJSONText(std::string_view text) {
    checkJSONNestingDepth(text);
    ValueBuilder builder;
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return builder.take();
}

}  // namespace plovtern
