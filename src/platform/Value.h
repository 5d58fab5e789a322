// A property-list value: null, boolean (kept apart from integer), integer, real, string,
// data, date, array or dictionary. Used for user defaults, bundle property lists, the
// saved server records and the keyed-archive export.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ql {

using Bytes = std::vector<uint8_t>;

struct Date {
    double secondsSince1970 = 0;
    bool operator==(const Date&) const = default;
};

// A keyed-archive object reference (binary plists store it as its own type; XML writes
// it as a dictionary with the single key "CF$UID").
struct Uid {
    uint64_t value = 0;
    bool operator==(const Uid&) const = default;
};

class Value {
public:
    enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dict, Uid };
    using Array = std::vector<Value>;
    using Dict = std::map<std::string, Value>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t(i)) {}
    Value(unsigned i) : v_(int64_t(i)) {}
    Value(long i) : v_(int64_t(i)) {}
    Value(long long i) : v_(int64_t(i)) {}
    Value(unsigned long i) : v_(int64_t(i)) {}
    Value(unsigned long long i) : v_(int64_t(i)) {}
    Value(double d) : v_(d) {}
    Value(float d) : v_(double(d)) {}
    Value(const char* s) : v_(std::string(s ? s : "")) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(Date d) : v_(d) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dict d) : v_(std::move(d)) {}
    Value(Uid u) : v_(u) {}

    Type type() const { return Type(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isBool() || isInteger() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDict() const { return type() == Type::Dict; }
    bool isUid() const { return type() == Type::Uid; }

    // Lenient readers in the manner of the platform's number and string objects: a
    // number reads as any numeric type, "YES"/"true"/"1" strings read as true, numeric
    // strings read as numbers; anything else gives the default.
    bool asBool(bool def = false) const;
    int64_t asInt(int64_t def = 0) const;
    double asDouble(double def = 0) const;
    std::string asString(const std::string& def = "") const;

    // Strict accessors: empty / null object when the type differs.
    const Bytes& data() const;
    const Array& array() const;
    const Dict& dict() const;
    Date date() const { return isDate() ? std::get<Date>(v_) : Date{}; }
    Uid uid() const { return isUid() ? std::get<Uid>(v_) : Uid{}; }
    Array& mutableArray();  // makes this an array if it is not one
    Dict& mutableDict();    // makes this a dictionary if it is not one

    // Dictionary access: a missing key (or a non-dictionary) gives a null value.
    const Value& operator[](const std::string& key) const;
    bool has(const std::string& key) const;
    Value& set(const std::string& key, Value v) { return mutableDict()[key] = std::move(v); }
    void erase(const std::string& key);

    bool operator==(const Value& o) const { return v_ == o.v_; }

    // Property-list encodings through libplist. Parsing returns nullopt on malformed input
    // (including nesting deeper than kMaxDepth). Null values have no property-list form:
    // inside arrays and dictionaries they are left out, and a null on its own encodes as
    // empty output. Integers above INT64_MAX come back as their two's-complement value.
    static constexpr int kMaxDepth = 200;
    static std::optional<Value> fromPlist(const Bytes& bytes);  // XML or binary
    static std::optional<Value> fromPlist(const std::string& text);
    // A text holding a NUL character cannot be read as it is: fromPlist refuses the whole
    // list for it. Asked to, a binary list is read with each such NUL as U+0001 instead (a
    // character no property-list text can keep either), for a reader that judges each
    // text it takes by itself; or with each such NUL left out (Drop), as a save leaves it
    // out of the XML it writes.
    enum class NulInText { Refuse, AsU0001, Drop };
    static std::optional<Value> fromPlist(const Bytes& bytes, NulInText nul);
    std::string toXmlPlist() const;
    Bytes toBinaryPlist() const;

private:
    std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Date, Array, Dict, Uid> v_;
};

}  // namespace ql
