// The bodies of the reader's templates. Included by common/json.hpp; not for direct use.
#pragma once

#include "common/json/reader.hpp"

namespace common::json {

namespace detail {
// Turns a stream of JSON events into C++ values. Reader::read picks a branch from the static type,
// using the traits below to recognise optionals, vectors and string-keyed maps; container branches
// call read again for their elements, and record types go through their own json_read, which may
// call back into read_struct or read_enum. The input is reached through the hook functions, so the
// same templates serve text and kept values. A fault is sticky: each Reader template here returns
// at once when ok() is false, and loops stop after the element that failed.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// The name comes from size and signedness, not from the spelling of the type, so an 8-byte long
// and a long long both read as "i64".
template <class I>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

std::string describe_number(const Number& n);
// The nearest float of a double; values beyond the float range become infinities of their sign.
float narrow_to_f32(double value);
std::string expecting_one_of(std::span<const std::string_view> names);
}  // namespace detail

// Returns zero on any failure, so a caller has to look at ok() before it trusts a zero.
template <std::integral I>
I Reader::read_int() {
    if (!ok())
        return I{};
    const auto n = hook_number(detail::int_name<I>());
    if (!n)
        return I{};
    using L = std::numeric_limits<I>;
    switch (n->kind) {
        case Number::Kind::Unsigned:
            // For u8 the limit is 255: 200 is returned, while 300 leaves the switch and becomes
            // "invalid value".
            if (n->u <= static_cast<std::uint64_t>(L::max()))
                return static_cast<I>(n->u);
            break;
        case Number::Kind::Signed:
            // For an unsigned target this check is compiled out and a Signed number always ends as
            // "invalid value"; the casts below would be wrong there, as the maximum of u64 turns
            // into -1.
            if constexpr (std::is_signed_v<I>) {
                if (n->i >= static_cast<std::int64_t>(L::min()) &&
                    n->i <= static_cast<std::int64_t>(L::max()))
                    return static_cast<I>(n->i);
            }
            break;
        // The kind alone decides, so a Float is an "invalid type" even when its value is whole.
        case Number::Kind::Float:
            fail("invalid type: " + detail::describe_number(*n) + ", expected " +
                 std::string(detail::int_name<I>()));
            return I{};
    }
    fail("invalid value: " + detail::describe_number(*n) + ", expected " +
         std::string(detail::int_name<I>()));
    return I{};
}

template <class T>
void Reader::read(T& out) {
    if (!ok())
        return;
    // bool has to be tested before the integers, because std::is_integral_v<bool> is true and
    // read_int would otherwise take it.
    if constexpr (std::is_same_v<T, bool>) {
        out = read_bool();
    } else if constexpr (std::is_integral_v<T>) {
        out = read_int<T>();
    } else if constexpr (std::is_same_v<T, float>) {
        out = read_f32();
    } else if constexpr (std::is_same_v<T, double>) {
        out = read_f64();
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = read_string();
    } else if constexpr (detail::IsOptional<T>::value) {
        read_optional(out);
    } else if constexpr (detail::IsVector<T>::value) {
        out.clear();
        read_seq([&out](Reader& r, std::size_t) {
            typename T::value_type item{};
            r.read(item);
            // An element that failed half-way is dropped, but those read before it stay in the
            // vector, so the result is complete only while ok() holds.
            if (r.ok())
                out.push_back(std::move(item));
        });
    } else if constexpr (detail::IsStringMap<T>::value) {
        out.clear();
        read_map([&out](Reader& r, const std::string& key) {
            typename T::mapped_type item{};
            r.read(item);
            if (r.ok())
                out.insert_or_assign(key, std::move(item));
        });
    } else if constexpr (std::is_same_v<T, Json>) {
        out = read_value();
    } else if constexpr (std::is_same_v<T, Content>) {
        out = read_content();
    } else {
        json_read(*this, out);
    }
}

template <class T>
void Reader::read_optional(std::optional<T>& out) {
    if (!ok())
        return;
    if (hook_null()) {
        out.reset();
        return;
    }
    // Reading into a local first leaves `out` as it was when the value is faulty.
    T value{};
    read(value);
    if (ok())
        out = std::move(value);
}

template <class F>
void Reader::read_seq(F&& each, std::string_view expecting) {
    if (!ok())
        return;
    if (hook_begin(expecting, true, false) != Form::Array)
        return;
    for (std::size_t i = 0;; ++i) {
        // The index goes onto the path before the next element is looked for, so both ways out of
        // the loop body need their own pop().
        push_index(i);
        if (!hook_next_element()) {
            pop();
            break;
        }
        each(*this, i);
        pop();
        if (!ok())
            break;
    }
    // Also reached after a fault, so hook_end must accept a reader that has already failed.
    hook_end(Form::Array, false);
}

template <class F>
void Reader::read_map(F&& each, std::string_view expecting) {
    if (!ok())
        return;
    if (hook_begin(expecting, false, true) != Form::Object)
        return;
    // One string is reused for all keys; a callback that wants to keep the key must copy it.
    std::string key;
    while (hook_next_key(key)) {
        push_key(key);
        hook_value();
        each(*this, static_cast<const std::string&>(key));
        pop();
        if (!ok())
            break;
    }
    hook_end(Form::Object, false);
}

template <class T, class... Fs>
void Reader::read_struct(std::string_view name, T& out, const Fs&... fields) {
    if (!ok())
        return;
    constexpr std::size_t kCount = sizeof...(Fs);
    const std::array<std::string_view, kCount> names{fields.name...};
    // A std::optional member is never required in the object form, whatever its presence setting.
    const std::array<bool, kCount> required{
        (fields.presence == Presence::Required &&
         !detail::IsOptional<std::remove_cvref_t<decltype(out.*(fields.member))>>::value)...};
    // Only or_default() counts here, so a plain std::optional may be absent from an object but not
    // from the end of an array.
    const std::array<bool, kCount> defaulted{(fields.presence == Presence::Default)...};
    // Maps a run-time index to a member of its own type: the fold counts i through the fields and
    // reads only where it equals n. For n = 1 the first field is passed over and the second is
    // read.
    auto read_field = [&](std::size_t n) {
        std::size_t i = 0;
        ((i++ == n ? read(out.*(fields.member)) : void()), ...);
    };

    const std::string expecting = "struct " + std::string(name);
    const Form form = hook_begin(expecting, true, true);
    if (form == Form::None)
        return;
    if (form == Form::Object) {
        std::array<bool, kCount> seen{};
        std::string key;
        while (hook_next_key(key)) {
            const auto it = std::find(names.begin(), names.end(), std::string_view(key));
            if (it != names.end()) {
                const auto n = static_cast<std::size_t>(it - names.begin());
                // Checked before the key is pushed and the value is read, so the second value is
                // never stored over the first.
                if (seen[n]) {
                    fail_record("duplicate field `" + key + "`");
                    break;
                }
                seen[n] = true;
                push_key(key);
                hook_value();
                read_field(n);
                pop();
            } else {
                push_key(key);
                hook_value();
                skip();
                pop();
            }
            if (!ok())
                break;
        }
        if (ok()) {
            // Runs only without an earlier fault, and in field order, so the first missing field
            // is named however the keys were arranged.
            for (std::size_t n = 0; n < kCount; ++n) {
                if (!seen[n] && required[n]) {
                    fail_record("missing field `" + std::string(names[n]) + "`");
                    break;
                }
            }
        }
    } else {
        for (std::size_t n = 0; n < kCount; ++n) {
            push_index(n);
            if (!hook_next_element()) {
                pop();
                // No element can mean the end of the array or a fault met while looking for one;
                // only the end may fall back on defaults.
                if (!ok())
                    break;
                // Goes on to the later fields, which must be defaulted too. With three fields of
                // which only the second is defaulted, a one-element array passes n = 1 and fails
                // at n = 2 with "invalid length 2", the index of the field and not the number of
                // elements present.
                if (defaulted[n])
                    continue;
                fail_record("invalid length " + std::to_string(n) + ", expected " + expecting + " with " +
                            std::to_string(kCount) + (kCount == 1 ? " element" : " elements"));
                break;
            }
            read_field(n);
            pop();
            if (!ok())
                break;
        }
    }
    // The array loop stops after the last field without asking for another element, so surplus
    // elements are left to hook_end; `true` marks a record, where read_seq and read_map pass
    // false.
    hook_end(form, true);
}

template <class F>
void Reader::read_kept(const Content& kept, F&& each) {
    if (!ok())
        return;
    // The callback must read from the inner reader it is given. That reader keeps its own error
    // state, so its fault has to be adopted below or it would be lost.
    const auto inner = detail::content_reader(kept);
    each(*inner);
    detail::finish(*inner, detail::End::Ignore);
    if (!inner->ok())
        adopt(*inner->error());
}

template <class F>
void Reader::read_enum(std::span<const std::string_view> variants, F&& each) {
    if (!ok())
        return;
    auto variant = hook_variant();
    if (!variant)
        return;
    const auto it = std::find(variants.begin(), variants.end(), std::string_view(variant->first));
    if (it == variants.end()) {
        const std::string text = "unknown variant `" + variant->first + "`, " +
                                 (variants.empty() ? std::string("there are no variants")
                                                   : "expected " + detail::expecting_one_of(variants));
        fail(text);
        return;
    }
    // The callback gets the position in `variants`, so "B" in {"A", "B"} gives 1; reordering the
    // list means changing the callbacks that switch on it.
    const auto index = static_cast<std::size_t>(it - variants.begin());
    if (variant->second == VariantForm::Object) {
        push_key(variant->first);
        // Moves on to the payload, which the callback then reads; hook_end_variant closes the
        // object afterwards, even if that read failed.
        hook_value();
        each(*this, index, VariantForm::Object);
        pop();
        hook_end_variant();
    } else {
        // A bare name has no payload, so the callback must not try to read one in this form.
        each(*this, index, VariantForm::Name);
    }
}

}  // namespace common::json
