// The reader over a value tree (object members in the value's key order); its faults carry no position.
#include <charconv>
#include <cmath>
#include <common/debug_text.hpp>
#include <common/json.hpp>
#include <common/text.hpp>
#include <sstream>

namespace common::json::detail {
namespace {

std::string describe_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: {
            Number n;
            n.kind = Number::Kind::Float;
            n.f = v.get<double>();
            return describe_number(n);
        }
        case Json::value_t::string:
            return "string " + debug_text::quoted(v.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "bytes";
    }
}

class ValueReader final : public Reader {
  public:
    explicit ValueReader(const Json& value) : cur_(&value) {}

  protected:
    std::optional<Position> here() const override { return std::nullopt; }

    bool hook_null() override { return ok() && cur_->is_null(); }

    std::optional<bool> hook_bool(std::string_view expecting) override {
        if (cur_->is_boolean())
            return cur_->get<bool>();
        return type_error<bool>(expecting);
    }

    std::optional<Number> hook_number(std::string_view expecting) override {
        Number n;
        if (cur_->is_number_unsigned()) {
            n.u = cur_->get<std::uint64_t>();
        } else if (cur_->is_number_integer()) {
            const auto i = cur_->get<std::int64_t>();
            if (i >= 0) {
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Number::Kind::Signed;
                n.i = i;
            }
        } else if (cur_->is_number_float()) {
            n.kind = Number::Kind::Float;
            n.f = cur_->get<double>();
        } else {
            return type_error<Number>(expecting);
        }
        return n;
    }

    std::optional<std::string> hook_string(std::string_view expecting) override {
        if (cur_->is_string())
            return cur_->get<std::string>();
        return type_error<std::string>(expecting);
    }

    Content hook_content() override { return Content::from_json(*cur_); }
    void hook_skip() override {}
    void hook_unit(std::string_view expecting, bool) override {
        if (!cur_->is_null())
            type_error<bool>(expecting);
    }

    Form hook_begin(std::string_view expecting, bool array_ok, bool object_ok) override {
        if (cur_->is_array() && array_ok) {
            frames_.push_back(Frame{cur_, 0, cur_->cbegin()});
            return Form::Array;
        }
        if (cur_->is_object() && object_ok) {
            frames_.push_back(Frame{cur_, 0, cur_->cbegin()});
            return Form::Object;
        }
        type_error<bool>(expecting);
        return Form::None;
    }

    bool hook_next_element() override {
        Frame& f = frames_.back();
        if (!ok() || f.index >= f.node->size())
            return false;
        cur_ = &(*f.node)[f.index++];
        return true;
    }

    bool hook_next_key(std::string& key) override {
        Frame& f = frames_.back();
        if (!ok() || f.it == f.node->cend())
            return false;
        key = f.it.key();
        next_value_ = &f.it.value();
        ++f.it;
        return true;
    }

    void hook_value() override { cur_ = next_value_; }

    void hook_end(Form form, bool) override {
        const Frame f = frames_.back();
        frames_.pop_back();
        if (ok() && form == Form::Array && f.index < f.node->size()) {
            raise(Category::Data,
                  "invalid length " + std::to_string(f.node->size()) + ", expected fewer elements in array",
                  std::nullopt);
        }
    }

    std::optional<std::pair<std::string, VariantForm>> hook_variant() override {
        if (cur_->is_string())
            return std::pair{cur_->get<std::string>(), VariantForm::Name};
        if (cur_->is_object()) {
            if (cur_->size() != 1) {
                raise(Category::Data, "invalid value: map, expected map with a single key", std::nullopt);
                return std::nullopt;
            }
            frames_.push_back(Frame{cur_, 0, cur_->cbegin()});
            next_value_ = &cur_->cbegin().value();
            return std::pair{cur_->cbegin().key(), VariantForm::Object};
        }
        return type_error<std::pair<std::string, VariantForm>>("string or map");
    }

    void hook_end_variant() override { frames_.pop_back(); }
    void hook_finish(bool) override {}

  private:
    struct Frame {
        const Json* node;
        std::size_t index;
        Json::const_iterator it;
    };

    template <class T>
    std::optional<T> type_error(std::string_view expecting) {
        raise(Category::Data,
              "invalid type: " + describe_value(*cur_) + ", expected " + std::string(expecting),
              std::nullopt);
        return std::nullopt;
    }

    const Json* cur_;
    const Json* next_value_ = nullptr;
    std::vector<Frame> frames_;
};

}  // namespace

std::unique_ptr<Reader> value_reader(const Json& value) {
    return std::make_unique<ValueReader>(value);
}

}  // namespace common::json::detail
