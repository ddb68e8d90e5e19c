// The reader over kept content (members in document order, repeated keys included).
#include <charconv>
#include <cmath>
#include <common/debug_text.hpp>
#include <common/json.hpp>
#include <common/text.hpp>
#include <sstream>

namespace common::json::detail {
namespace {

std::string describe_content(const Content& v) {
    switch (v.kind) {
        case Content::Kind::Null:
            return "null";
        case Content::Kind::Bool:
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case Content::Kind::Number:
            return describe_number(v.number);
        case Content::Kind::String:
            return "string " + debug_text::quoted(v.string);
        case Content::Kind::Array:
            return "sequence";
        case Content::Kind::Object:
            break;
    }
    return "map";
}

class ContentReader final : public Reader {
  public:
    explicit ContentReader(const Content& value) : cur_(&value) {}

  protected:
    std::optional<Position> here() const override { return std::nullopt; }

    bool hook_null() override { return ok() && cur_->kind == Content::Kind::Null; }

    std::optional<bool> hook_bool(std::string_view expecting) override {
        if (cur_->kind == Content::Kind::Bool)
            return cur_->boolean;
        return type_error<bool>(expecting);
    }

    std::optional<Number> hook_number(std::string_view expecting) override {
        if (cur_->kind == Content::Kind::Number)
            return cur_->number;
        return type_error<Number>(expecting);
    }

    std::optional<std::string> hook_string(std::string_view expecting) override {
        if (cur_->kind == Content::Kind::String)
            return cur_->string;
        return type_error<std::string>(expecting);
    }

    Content hook_content() override { return *cur_; }
    void hook_skip() override {}
    void hook_unit(std::string_view expecting, bool empty_map_ok) override {
        const bool empty_map = cur_->kind == Content::Kind::Object && cur_->members.empty();
        if (cur_->kind != Content::Kind::Null && !(empty_map_ok && empty_map))
            type_error<bool>(expecting);
    }

    Form hook_begin(std::string_view expecting, bool array_ok, bool object_ok) override {
        if ((cur_->kind == Content::Kind::Array && array_ok) ||
            (cur_->kind == Content::Kind::Object && object_ok)) {
            frames_.push_back(Frame{cur_, 0});
            return cur_->kind == Content::Kind::Array ? Form::Array : Form::Object;
        }
        type_error<bool>(expecting);
        return Form::None;
    }

    bool hook_next_element() override {
        Frame& f = frames_.back();
        if (!ok() || f.index >= f.node->elements.size())
            return false;
        cur_ = &f.node->elements[f.index++];
        return true;
    }

    bool hook_next_key(std::string& key) override {
        Frame& f = frames_.back();
        if (!ok() || f.index >= f.node->members.size())
            return false;
        const Content::Member& member = f.node->members[f.index++];
        key = member.key;
        next_value_ = &member.value;
        return true;
    }

    void hook_value() override { cur_ = next_value_; }

    void hook_end(Form form, bool) override {
        const Frame f = frames_.back();
        frames_.pop_back();
        if (ok() && form == Form::Array && f.index < f.node->elements.size()) {
            raise(Category::Data,
                  "invalid length " + std::to_string(f.node->elements.size()) + ", expected " +
                      std::to_string(f.index) + (f.index == 1 ? " element" : " elements") + " in sequence",
                  std::nullopt);
        }
    }

    std::optional<std::pair<std::string, VariantForm>> hook_variant() override {
        if (cur_->kind == Content::Kind::String)
            return std::pair{cur_->string, VariantForm::Name};
        if (cur_->kind == Content::Kind::Object) {
            if (cur_->members.size() != 1) {
                raise(Category::Data, "invalid value: map, expected map with a single key", std::nullopt);
                return std::nullopt;
            }
            frames_.push_back(Frame{cur_, 1});
            next_value_ = &cur_->members.front().value;
            return std::pair{cur_->members.front().key, VariantForm::Object};
        }
        return type_error<std::pair<std::string, VariantForm>>("string or map");
    }

    void hook_end_variant() override { frames_.pop_back(); }
    void hook_finish(bool) override {}

  private:
    struct Frame {
        const Content* node;
        std::size_t index;
    };

    template <class T>
    std::optional<T> type_error(std::string_view expecting) {
        raise(Category::Data,
              "invalid type: " + describe_content(*cur_) + ", expected " + std::string(expecting),
              std::nullopt);
        return std::nullopt;
    }

    const Content* cur_;
    const Content* next_value_ = nullptr;
    std::vector<Frame> frames_;
};

}  // namespace

std::unique_ptr<Reader> content_reader(const Content& value) {
    return std::make_unique<ContentReader>(value);
}

}  // namespace common::json::detail
