// Attribute tables of the configuration elements.  Each element declares
// its attributes once, as rows of name, conversion and setter, the way a
// web server declares its directives; one apply loop finds each attribute
// of a tag in its element's table (names without regard to case), converts
// the text and calls the setter.  Not for use outside the loader.
//
//     const AttributeRule<Server> SERVER_ATTRIBUTES[] = {
//         {"Name", attribute::text<serverSetName>},
//         {"WaitForContinue", attribute::flag<serverSetWaitForContinue>},
//         {"ConnectTimeout", attribute::number<serverSetConnectTimeout, numeric::CONNECT_TIMEOUT>},
//     };
//     return applyAttributes(loader, attributes, server, SERVER_ATTRIBUTES);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_config_parser_internal.h"
#include "ov_config_parser_number.h"

enum class AttributeResult : uint8_t {
    applied,
    notStored,  // a text could not be stored
    invalid,    // a value that fails the load
};

// One attribute of an element: its name and what applies its text to the
// element's object.
template <class T>
struct AttributeRule {
    const char* name;
    AttributeResult (*apply)(T* target, const char* text);
};

// What an attribute that is not in the table does.
enum class UnknownAttribute : uint8_t {
    ignored,   // silently
    warned,    // warning, then ignored
    rejected,  // error, and the element fails the load
};

// How an element answers what its table does not settle.
struct AttributeErrors {
    const char* handler = "";  // the start handler named in the messages
    UnknownAttribute unknown = UnknownAttribute::ignored;
    int32_t notStored = CONFIG_PARSER_STATUS_NO_MEMORY;  // status when a text could not be stored
};

// Writes the message of an attribute missing from its table; the status
// it gives the element.
int32_t reportUnknownAttribute(const AttributeErrors& errors, const char* name);

// The value of the first occurrence of name in the tag (the last in the
// list), or null when the tag has none.  For attributes the handler
// settles once all the others are applied.
const char* findAttribute(List* attributes, const char* name);

// A text and the value it stands for, compared without regard to case.
template <class V>
struct NamedValue {
    const char* name;
    V value;
};

template <class V, size_t N>
std::optional<V> namedValue(const NamedValue<V> (&names)[N], const char* text) {
    for (const NamedValue<V>& named : names)
        if (attributeIs(text, named.name)) return named.value;
    return std::nullopt;
}

namespace attribute {

namespace detail {

// The object and the value type of a setter, int f(T*, V), or of a field,
// V T::*.
template <class Setter>
struct SetterTraits;
template <class R, class T, class V>
struct SetterTraits<R (*)(T*, V)> {
    using Target = T;
    using Value = V;
};
template <class T, class V>
struct SetterTraits<V T::*> {
    using Target = T;
    using Value = V;
};

template <auto set>
using Target = typename SetterTraits<decltype(set)>::Target;
template <auto set>
using Value = typename SetterTraits<decltype(set)>::Value;

// Calls the setter or writes the field; false when the setter refused.
template <auto set>
bool store(Target<set>* target, Value<set> value) {
    if constexpr (std::is_member_object_pointer_v<decltype(set)>) {
        target->*set = value;
        return true;
    } else if constexpr (std::is_void_v<decltype(set(target, value))>) {
        set(target, value);
        return true;
    } else {
        return static_cast<bool>(set(target, value));
    }
}

}  // namespace detail

// A text the setter copies; notStored when it could not.
template <auto set>
AttributeResult text(detail::Target<set>* target, const char* value) {
    return detail::store<set>(target, value) ? AttributeResult::applied : AttributeResult::notStored;
}

// True only for "True" in any case.
template <auto set>
AttributeResult flag(detail::Target<set>* target, const char* value) {
    detail::store<set>(target, stringToBoolean(value) ? 1 : 0);
    return AttributeResult::applied;
}

// False only for "False" in any case.
template <auto set>
AttributeResult unlessFalse(detail::Target<set>* target, const char* value) {
    detail::store<set>(target, attributeIs(value, "False") ? 0 : 1);
    return AttributeResult::applied;
}

// A number within its range (ov_config_parser_number.h); a value outside
// gets the range's default, or fails the load where the range says so.
template <auto set, const NumericAttribute& range>
AttributeResult number(detail::Target<set>* target, const char* value) {
    std::optional<int64_t> number = numericAttributeValue(range, value);
    if (!number) return AttributeResult::invalid;
    detail::store<set>(target, static_cast<detail::Value<set>>(*number));
    return AttributeResult::applied;
}

// One of the names; any other text leaves the setting alone.
template <auto set, const auto& names>
AttributeResult oneOf(detail::Target<set>* target, const char* value) {
    if (auto named = namedValue(names, value)) detail::store<set>(target, *named);
    return AttributeResult::applied;
}

// A text that convert turns into the value, with convert's own messages.
template <auto set, auto convert>
AttributeResult converted(detail::Target<set>* target, const char* value) {
    detail::store<set>(target, convert(value));
    return AttributeResult::applied;
}

// Known to the element and read by its handler once the others are in
// (findAttribute), because its effect depends on them.
template <class T>
AttributeResult readByHandler(T*, const char*) {
    return AttributeResult::applied;
}

}  // namespace attribute

template <class T>
const AttributeRule<T>* findAttributeRule(std::span<const AttributeRule<T>> rules, const char* name) {
    for (const AttributeRule<T>& rule : rules)
        if (attributeIs(name, rule.name)) return &rule;
    return nullptr;
}

// Applies the attributes of one tag to target, in list order (so the first
// occurrence of a name in the file is applied last and wins), and stops at
// the first that fails the element.  1, or 0 with the loader's status set.
template <class T>
int applyAttributes(ConfigParser* loader, List* attributes, T* target,
                    std::type_identity_t<std::span<const AttributeRule<T>>> rules, const AttributeErrors& errors = {}) {
    int32_t status = CONFIG_PARSER_STATUS_OK;
    forEachAttribute(attributes, [&](const char* name, const char* value) {
        const AttributeFocus focus(loader, name);
        const AttributeRule<T>* rule = findAttributeRule(rules, name);
        if (!rule) {
            status = reportUnknownAttribute(errors, name);
        } else {
            switch (rule->apply(target, value)) {
                case AttributeResult::applied:
                    break;
                case AttributeResult::notStored:
                    status = errors.notStored;
                    break;
                case AttributeResult::invalid:
                    status = CONFIG_PARSER_STATUS_INVALID;
                    break;
            }
        }
        return status == CONFIG_PARSER_STATUS_OK;
    });
    return status == CONFIG_PARSER_STATUS_OK ? 1 : configParserFail(loader, status);
}
