/*
 * Turns a value tree into a keyed archive and reads one back. Writing flattens the tree into one
 * list of objects that refer to each other by index; encode fills the list and returns the root's
 * index, and finish, called last, wraps the list as a binary property list. Reading parses that
 * list, checks the header and the limits, then follows references from the root and copies what it
 * finds into a plain tree. A failure at any depth refuses the whole archive.
 */
#include "platform/KeyedArchive.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace ql {

namespace {

// Written as "$version"; the reading code does not compare it.
constexpr int64_t kArchiveVersion = 100000;

// ---------------------------------------------------------------- writing

class Archiver {
public:
    // Entry 0 must exist before encode runs, since a reference to 0 means nil.
    Archiver() { objects_.push_back(Value("$null")); }

    // Returns the index of the entry that stands for v. The array ["a", "a"] gives 0 "$null", 1
    // the array, 2 "a" and 3 the array class, with both elements referring to 2.
    Uid encode(const Value& v) {
        switch (v.type()) {
            case Value::Type::Null:
            case Value::Type::Uid:
            case Value::Type::Date: return Uid{0};
            case Value::Type::String: {
                const std::string& s = v.asString();
                if (s == "$null") {
                    // The one text that would read as nil is written as a string object.
                    Value::Dict d{{"NS.string", Value(s)}, {"$class", Value(classRef("NSMutableString"))}};
                    return add(Value(std::move(d)));
                }
                auto it = strings_.find(s);
                if (it != strings_.end()) return it->second;
                Uid u = add(v);
                strings_[s] = u;
                return u;
            }
            case Value::Type::Array: {
                // The container takes its slot before its children, so a root container gets index
                // 1. The slot is held as an index because encoding the children can reallocate
                // objects_.
                Uid self = reserve();
                Value::Array refs;
                for (const auto& e : v.array()) refs.push_back(Value(encode(e)));
                // C++17 evaluates the right side of an assignment first, so classRef has appended
                // its entry before objects_[self.value] yields a reference; a reference taken
                // earlier could dangle.
                objects_[self.value] =
                    Value(Value::Dict{{"NS.objects", Value(std::move(refs))}, {"$class", Value(classRef("NSMutableArray"))}});
                return self;
            }
            case Value::Type::Dict: {
                Uid self = reserve();
                Value::Array keys, values;
                for (const auto& [k, e] : v.dict()) {
                    // The key is dropped along with its null value: a reference to 0 here would
                    // make decode refuse the archive.
                    if (e.isNull()) continue;
                    keys.push_back(Value(encode(Value(k))));
                    values.push_back(Value(encode(e)));
                }
                objects_[self.value] = Value(Value::Dict{{"NS.keys", Value(std::move(keys))},
                                                         {"NS.objects", Value(std::move(values))},
                                                         {"$class", Value(classRef("NSMutableDictionary"))}});
                return self;
            }
            default: return add(v);  // numbers, booleans, data
        }
    }

    // Moves objects_ out, so the archiver is spent afterwards.
    Bytes finish(Uid root) {
        Value::Dict top{{"$archiver", Value("NSKeyedArchiver")},
                        {"$version", Value(kArchiveVersion)},
                        {"$top", Value(Value::Dict{{"root", Value(root)}})},
                        {"$objects", Value(std::move(objects_))}};
        return Value(std::move(top)).toBinaryPlist();
    }

private:
    Uid add(Value v) {
        objects_.push_back(std::move(v));
        return Uid{objects_.size() - 1};
    }
    Uid reserve() { return add(Value()); }
    // Each class is described once and shared by its instances. A name other than the two
    // collections gets NSString as its base, so a new kind of class needs its own case here.
    Uid classRef(const std::string& name) {
        auto it = classes_.find(name);
        if (it != classes_.end()) return it->second;
        std::string base = name == "NSMutableArray"        ? "NSArray"
                           : name == "NSMutableDictionary" ? "NSDictionary"
                                                           : "NSString";
        Value::Array chain{Value(name), Value(base), Value("NSObject")};
        Uid u = add(Value(Value::Dict{{"$classname", Value(name)}, {"$classes", Value(std::move(chain))}}));
        classes_[name] = u;
        return u;
    }

    Value::Array objects_;
    std::map<std::string, Uid> strings_;
    std::map<std::string, Uid> classes_;
};

// ---------------------------------------------------------------- reading

enum class Kind { Array, Dictionary, String, Data, Other };

// Mutable and immutable names read alike. Only the exact name counts; the "$classes" chain is not
// consulted, so a subclass of an accepted class is Other and gets refused.
Kind kindOfClass(const std::string& name) {
    if (name == "NSArray" || name == "NSMutableArray") return Kind::Array;
    if (name == "NSDictionary" || name == "NSMutableDictionary") return Kind::Dictionary;
    if (name == "NSString" || name == "NSMutableString") return Kind::String;
    if (name == "NSData" || name == "NSMutableData") return Kind::Data;
    return Kind::Other;
}

// Unfolds one archive. It keeps references to the object list and the limits, so both must outlive
// it, and nodes_ adds up over the whole run.
class Unarchiver {
public:
    Unarchiver(const Value::Array& objects, const KeyedArchiveLimits& limits) : objects_(objects), limits_(limits) {}

    // False for anything outside the accepted shapes.
    bool decode(const Value& ref, int depth, Value& out) {
        if (!ref.isUid()) return false;
        uint64_t index = ref.uid().value;
        if (index == 0 || index >= objects_.size()) return false;  // nil has no place in a list
        // Nodes are counted per visit, not per object, so a small archive whose arrays share
        // children many times over cannot unfold without bound. The root has depth 0, so with
        // maxDepth 32 a value at depth 32 passes and one at 33 fails.
        if (++nodes_ > limits_.maxNodes || depth > limits_.maxDepth) return false;
        if (onPath_.count(index)) return false;  // a cycle
        const Value& obj = objects_[index];
        switch (obj.type()) {
            case Value::Type::String:
            case Value::Type::Integer:
            case Value::Type::Real:
            case Value::Type::Bool:
            case Value::Type::Data: out = obj; return true;
            case Value::Type::Dict: break;
            default: return false;
        }
        const Value& classRef = obj["$class"];
        if (!classRef.isUid() || classRef.uid().value >= objects_.size()) return false;
        const Value& cls = objects_[classRef.uid().value];
        if (!cls.isDict() || !cls["$classname"].isString()) return false;
        Kind kind = kindOfClass(cls["$classname"].asString());
        // From here on each case must leave by break, not return, so that the erase below runs;
        // otherwise a later reference to the same object would look like a cycle.
        onPath_.insert(index);
        bool ok = false;
        switch (kind) {
            case Kind::String:
                ok = obj["NS.string"].isString();
                if (ok) out = obj["NS.string"];
                break;
            case Kind::Data:
                ok = obj["NS.data"].isData();
                if (ok) out = obj["NS.data"];
                break;
            case Kind::Array: {
                const Value& refs = obj["NS.objects"];
                if (!refs.isArray()) break;
                Value::Array items;
                // The count comes from the archive, so the memory reserved up front is capped;
                // longer lists grow as their elements decode.
                items.reserve(std::min<size_t>(refs.array().size(), 4096));
                ok = true;
                for (const auto& r : refs.array()) {
                    Value e;
                    if (!decode(r, depth + 1, e)) {
                        ok = false;
                        break;
                    }
                    items.push_back(std::move(e));
                }
                if (ok) out = Value(std::move(items));
                break;
            }
            case Kind::Dictionary: {
                const Value& keys = obj["NS.keys"];
                const Value& values = obj["NS.objects"];
                if (!keys.isArray() || !values.isArray() || keys.array().size() != values.array().size()) break;
                Value::Dict d;
                ok = true;
                for (size_t i = 0; ok && i < keys.array().size(); ++i) {
                    Value k, v;
                    ok = decode(keys.array()[i], depth + 1, k) && k.isString() && decode(values.array()[i], depth + 1, v);
                    // When a key occurs twice, the later value replaces the earlier one.
                    if (ok) d[k.asString()] = std::move(v);
                }
                if (ok) out = Value(std::move(d));
                break;
            }
            case Kind::Other: break;
        }
        // Only ancestors of the current object stay in the set, so siblings may share an object.
        onPath_.erase(index);
        return ok;
    }

private:
    const Value::Array& objects_;
    const KeyedArchiveLimits& limits_;
    size_t nodes_ = 0;
    std::set<uint64_t> onPath_;
};

}  // namespace

Bytes archivedDataWithRootObject(const Value& root) {
    Archiver a;
    Uid r = a.encode(root);
    return a.finish(r);
}

std::optional<Value> unarchiveObjectWithData(const Bytes& data, const KeyedArchiveLimits& limits,
                                            size_t* rootElements) {
    // Set first, so that the early refusals report 0.
    if (rootElements) *rootElements = 0;
    if (data.empty() || data.size() > limits.maxBytes) return std::nullopt;
    std::optional<Value> plist = Value::fromPlist(data, limits.nulInText);
    if (!plist || !plist->isDict()) return std::nullopt;
    const Value& archive = *plist;
    if (archive["$archiver"].asString() != "NSKeyedArchiver") return std::nullopt;
    const Value& objects = archive["$objects"];
    if (!objects.isArray() || objects.array().empty()) return std::nullopt;
    const Value& root = archive["$top"]["root"];
    // A root collection's length, before anything of it is unfolded.
    if (root.isUid() && root.uid().value < objects.array().size()) {
        const Value& r = objects.array()[root.uid().value];
        // Arrays and dictionaries both keep their elements under "NS.objects", so one check covers
        // both.
        if (r.isDict() && r["NS.objects"].isArray()) {
            const size_t n = r["NS.objects"].array().size();
            if (rootElements) *rootElements = n;
            if (limits.maxRootElements && n > limits.maxRootElements) return std::nullopt;
        }
    }
    // Checked after the root's length, so *rootElements is filled in even when the archive is
    // refused for its object count.
    if (objects.array().size() > limits.maxObjects) return std::nullopt;
    Value out;
    Unarchiver u(objects.array(), limits);
    if (!u.decode(root, 0, out)) return std::nullopt;
    return out;
}

}  // namespace ql
