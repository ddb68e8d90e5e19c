// The parts of a tokenizer pipeline, each built from its object in a `tokenizer.json` definition.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "regex.hpp"

namespace utils::detail {

// Raised while a definition is read; the loader turns it into a TokenizerError.
struct DefinitionError : std::runtime_error {
    DefinitionError(bool unsupported, const std::string& what)
        : std::runtime_error(what), unsupported(unsupported) {}
    bool unsupported;
};

[[noreturn]] void invalid(const std::string& what);
[[noreturn]] void unsupported(const std::string& what);

// Field access that reports the JSON path of a missing or mistyped field.
const nlohmann::json& field(const nlohmann::json& object, const char* name, const std::string& path);
const nlohmann::json* optional_field(const nlohmann::json& object, const char* name);
std::string string_field(const nlohmann::json& object, const char* name, const std::string& path);
bool bool_field(const nlohmann::json& object, const char* name, const std::string& path, bool fallback);

// The parts of a "Sequence" component: each entry of the array `config[key]`, read by `make`.
template <class Part>
std::vector<std::unique_ptr<Part>> sequence_parts(const nlohmann::json& config, const char* key,
                                                  const std::string& path,
                                                  std::unique_ptr<Part> (*make)(const nlohmann::json&,
                                                                                const std::string&)) {
    const std::string where = path + "." + key;
    const auto& list = field(config, key, path);
    if (!list.is_array())
        invalid(where + ": expected an array");
    std::vector<std::unique_ptr<Part>> parts;
    for (std::size_t i = 0; i < list.size(); ++i) {
        parts.push_back(make(list[i], where + "[" + std::to_string(i) + "]"));
    }
    return parts;
}

// A {"String": ...} or {"Regex": ...} pattern object.
Pattern pattern_field(const nlohmann::json& object, const char* name, const std::string& path);

// A callable taken by reference, for the callbacks of the pre-tokenizers: no allocation, no copy.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
  public:
    // Converts implicitly, as a function argument; the callable must outlive the call it is passed to.
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, args...); }

  private:
    void* object_;
    R (*call_)(void*, Args...);
};

// Takes the pieces of a pre-tokenizer one after another: the piece (valid only during the call) and whether
// it begins where the whole input begins. Returns false to stop the split.
using PieceSink = FunctionRef<bool(std::string_view piece, bool at_start)>;

class Normalizer {
  public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& text) const = 0;
    // Whether valid UTF-8 stays valid UTF-8 through this normalizer.
    virtual bool keeps_utf8_valid() const { return true; }
    // Told once built when every text it will get is valid UTF-8.
    virtual void expect_valid_utf8() {}
};

class PreTokenizer {
  public:
    virtual ~PreTokenizer() = default;
    // Hands `sink` the split of `text`, piece by piece in order; empty pieces are left out. False when the
    // sink stopped it.
    virtual bool pre_tokenize(std::string_view text, bool at_start, const PieceSink& sink) const = 0;
    // Told once built when every text it will get is valid UTF-8 (the pieces it makes of such text are too).
    virtual void expect_valid_utf8() {}
};

class ImageReader;
class ImageWriter;

class Model {
  public:
    virtual ~Model() = default;
    // Appends the ids of one pre-tokenised word; false when a character has no id and no unknown token
    // exists.
    virtual bool tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const = 0;
    virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
    virtual std::size_t vocab_size() const = 0;
    // Adds the model's look-up arrays to a tokenizer image; the model built with that image reads them back
    // in the same order.
    virtual void write_image(ImageWriter& image) const = 0;
};

class PostProcessor {
  public:
    virtual ~PostProcessor() = default;
    // Wraps the ids of a single sequence in the special tokens of the processor.
    virtual void process(std::vector<std::uint32_t>& ids) const = 0;
};

std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& config, const std::string& path);
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& config, const std::string& path);
struct ModelTables;
// With `tables`, the model's vocabulary and merges come from them rather than from `config`; with `image`,
// its look-up arrays come from the image.
std::unique_ptr<Model> make_model(const nlohmann::json& config, const std::string& path,
                                  const ModelTables* tables = nullptr, ImageReader* image = nullptr);
std::unique_ptr<PostProcessor> make_post_processor(const nlohmann::json& config, const std::string& path);

}  // namespace utils::detail
