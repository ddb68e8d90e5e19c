// The reader over a tree already in memory, for any node type through an adapter `Nodes`:
//
//   using Node;  struct Cursor;                       a node, and a place inside an array or object
//   is_null, is_array, is_object(const Node&) -> bool
//   boolean / number / string(const Node&)      -> the value when the node is of that kind
//   is_unit(const Node&, bool empty_map_ok)     -> whether the node stands for the unit value
//   content(const Node&) -> Content;  describe(const Node&) -> "integer `5`", "map", ...
//   start(const Node&) -> Cursor
//   next_element(const Node&, Cursor&) -> const Node* (nullptr at the end)
//   next_member(const Node&, Cursor&, std::string& key) -> const Node* (nullptr at the end)
//   object_size(const Node&);  first_member(const Node&) -> std::pair<std::string, const Node*>
//   leftover(const Node& array, const Cursor&) -> the fault text when elements were left unread
//
// Its faults carry no position.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <common/json.hpp>

namespace common::json::detail {

template <class Nodes>
class TreeReader final : public Reader {
  public:
    using Node = typename Nodes::Node;
    explicit TreeReader(const Node& value) : cur_(&value) {}

  protected:
    std::optional<Position> here() const override { return std::nullopt; }

    bool hook_null() override { return ok() && Nodes::is_null(*cur_); }

    std::optional<bool> hook_bool(std::string_view expecting) override {
        if (auto value = Nodes::boolean(*cur_))
            return value;
        return type_error<bool>(expecting);
    }

    std::optional<Number> hook_number(std::string_view expecting) override {
        if (auto value = Nodes::number(*cur_))
            return value;
        return type_error<Number>(expecting);
    }

    std::optional<std::string> hook_string(std::string_view expecting) override {
        if (auto value = Nodes::string(*cur_))
            return value;
        return type_error<std::string>(expecting);
    }

    Content hook_content() override { return Nodes::content(*cur_); }
    void hook_skip() override {}
    void hook_unit(std::string_view expecting, bool empty_map_ok) override {
        if (!Nodes::is_unit(*cur_, empty_map_ok))
            type_error<bool>(expecting);
    }

    Form hook_begin(std::string_view expecting, bool array_ok, bool object_ok) override {
        if (Nodes::is_array(*cur_) && array_ok) {
            frames_.push_back(Frame{cur_, Nodes::start(*cur_)});
            return Form::Array;
        }
        if (Nodes::is_object(*cur_) && object_ok) {
            frames_.push_back(Frame{cur_, Nodes::start(*cur_)});
            return Form::Object;
        }
        type_error<bool>(expecting);
        return Form::None;
    }

    bool hook_next_element() override {
        if (!ok())
            return false;
        Frame& f = frames_.back();
        const Node* element = Nodes::next_element(*f.node, f.cursor);
        if (element == nullptr)
            return false;
        cur_ = element;
        return true;
    }

    bool hook_next_key(std::string& key) override {
        if (!ok())
            return false;
        Frame& f = frames_.back();
        const Node* value = Nodes::next_member(*f.node, f.cursor, key);
        if (value == nullptr)
            return false;
        next_value_ = value;
        return true;
    }

    void hook_value() override { cur_ = next_value_; }

    void hook_end(Form form, bool) override {
        const Frame f = frames_.back();
        frames_.pop_back();
        if (ok() && form == Form::Array) {
            if (auto fault = Nodes::leftover(*f.node, f.cursor))
                raise(Category::Data, std::move(*fault), std::nullopt);
        }
    }

    std::optional<std::pair<std::string, VariantForm>> hook_variant() override {
        if (auto name = Nodes::string(*cur_))
            return std::pair{std::move(*name), VariantForm::Name};
        if (Nodes::is_object(*cur_)) {
            if (Nodes::object_size(*cur_) != 1) {
                raise(Category::Data, "invalid value: map, expected map with a single key", std::nullopt);
                return std::nullopt;
            }
            frames_.push_back(Frame{cur_, Nodes::start(*cur_)});
            auto [key, value] = Nodes::first_member(*cur_);
            next_value_ = value;
            return std::pair{std::move(key), VariantForm::Object};
        }
        return type_error<std::pair<std::string, VariantForm>>("string or map");
    }

    void hook_end_variant() override { frames_.pop_back(); }
    void hook_finish(bool) override {}

  private:
    struct Frame {
        const Node* node;
        typename Nodes::Cursor cursor;
    };

    template <class T>
    std::optional<T> type_error(std::string_view expecting) {
        raise(Category::Data,
              "invalid type: " + Nodes::describe(*cur_) + ", expected " + std::string(expecting),
              std::nullopt);
        return std::nullopt;
    }

    const Node* cur_;
    const Node* next_value_ = nullptr;
    std::vector<Frame> frames_;
};

}  // namespace common::json::detail
