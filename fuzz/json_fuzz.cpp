// The JSON reader: parsing, typed reading of a small record and writing back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace {

struct Record {
    std::string name;
    std::optional<std::int64_t> size;
    std::vector<double> values;
};

void json_read(common::json::Reader& r, Record& out) {
    r.read_struct("Record", out, common::json::field("name", &Record::name),
                  common::json::field("size", &Record::size), common::json::field("values", &Record::values));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = common::json::parse(text)) {
        (void)common::json::to_string(*value);  // only that writing never fails matters here
    }
    (void)common::json::from_str<Record>(text);  // a refusal is a fine outcome
    return 0;
}
