/*
 * Builds, from a JSON config, the object that adds special token ids around an encoded id list.
 * make_post_processor reads `type` and returns either a processor that changes nothing or a Wrap,
 * which keeps one list of ids for the front and one for the back. The config is checked while the
 * object is built, so process only inserts. Malformed input goes to invalid and valid but
 * unhandled input to unsupported; the code after those calls relies on neither of them returning.
 */
#include <map>

#include "components.hpp"

namespace utils::detail {

namespace {

// Adds nothing: the byte-level processor only adjusts offsets, which counting does not use.
class NoTokens final : public PostProcessor {
  public:
    void process(std::vector<std::uint32_t>&) const override {}
};

class Wrap final : public PostProcessor {
  public:
    Wrap(std::vector<std::uint32_t> before, std::vector<std::uint32_t> after)
        : before_(std::move(before)), after_(std::move(after)) {}
    // With before {1} and after {2}, the ids {7, 8} become {1, 7, 8, 2}, and an empty list becomes
    // {1, 2}. ids.end() is taken afresh for the second insert, because the first one may have
    // moved the storage.
    void process(std::vector<std::uint32_t>& ids) const override {
        ids.insert(ids.begin(), before_.begin(), before_.end());
        ids.insert(ids.end(), after_.begin(), after_.end());
    }

  private:
    std::vector<std::uint32_t> before_;
    std::vector<std::uint32_t> after_;
};

std::uint32_t token_id_pair(const nlohmann::json& config, const char* name, const std::string& path) {
    const auto& pair = field(config, name, path);
    // The size is tested before the elements are indexed, since a const JSON array must not be
    // read past its end. The token text only has to be a string; the id alone is used.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_number_unsigned()) {
        invalid(path + "." + name + ": expected [token, id]");
    }
    return pair[1].get<std::uint32_t>();
}

std::unique_ptr<PostProcessor> make_template(const nlohmann::json& config, const std::string& path) {
    std::map<std::string, std::vector<std::uint32_t>> specials;
    if (const auto* list = optional_field(config, "special_tokens"); list != nullptr && !list->is_null()) {
        if (!list->is_object())
            invalid(path + ".special_tokens: expected an object");
        for (const auto& [name, token] : list->items()) {
            const std::string where = path + ".special_tokens." + name;
            const auto& ids = field(token, "ids", where);
            if (!ids.is_array())
                invalid(where + ".ids: expected an array");
            std::vector<std::uint32_t> values;
            for (const auto& id : ids) {
                if (!id.is_number_unsigned())
                    invalid(where + ".ids: expected ids");
                values.push_back(id.get<std::uint32_t>());
            }
            // The key is the entry's own `id` field, which the pieces of `single` refer to; `name`
            // serves only error paths. If two entries share an id, the later one wins.
            specials[string_field(token, "id", where)] = std::move(values);
        }
    }
    const auto& single = field(config, "single", path);
    if (!single.is_array())
        unsupported(path + ".single: a template that is not a list of pieces");
    std::vector<std::uint32_t> before, after;
    bool seen_sequence = false;
    for (std::size_t i = 0; i < single.size(); ++i) {
        const std::string where = path + ".single[" + std::to_string(i) + "]";
        const auto& piece = single[i];
        if (const auto* special = optional_field(piece, "SpecialToken")) {
            const std::string name = string_field(*special, "id", where + ".SpecialToken");
            const auto it = specials.find(name);
            if (it == specials.end())
                invalid(where + ": special token \"" + name + "\" is not listed");
            // Pieces ahead of the sequence go to the front list and the others to the back. The
            // ids are copied, not moved, because a template may use one token on both sides.
            auto& target = seen_sequence ? after : before;
            target.insert(target.end(), it->second.begin(), it->second.end());
        } else if (const auto* sequence = optional_field(piece, "Sequence")) {
            if (string_field(*sequence, "id", where + ".Sequence") != "A") {
                invalid(where + ": a single-sequence template can only hold the sequence A");
            }
            if (seen_sequence)
                unsupported(where + ": a template repeating its sequence");
            seen_sequence = true;
        } else {
            invalid(where + ": expected a SpecialToken or a Sequence");
        }
    }
    // Wrap puts the text's ids between its two lists whatever happens, so a template without a
    // sequence cannot be expressed by it.
    if (!seen_sequence)
        unsupported(path + ".single: a template without its sequence");
    return std::make_unique<Wrap>(std::move(before), std::move(after));
}

}  // namespace

std::unique_ptr<PostProcessor> make_post_processor(const nlohmann::json& config, const std::string& path) {
    if (!config.is_object())
        invalid(path + ": expected an object");
    const std::string type = string_field(config, "type", path);
    if (type == "ByteLevel")
        return std::make_unique<NoTokens>();
    if (type == "TemplateProcessing")
        return make_template(config, path);
    if (type == "RobertaProcessing") {
        return std::make_unique<Wrap>(std::vector<std::uint32_t>{token_id_pair(config, "cls", path)},
                                      std::vector<std::uint32_t>{token_id_pair(config, "sep", path)});
    }
    unsupported(path + ": post-processor type \"" + type + "\"");
}

}  // namespace utils::detail
