// An XMPP address: node@domain/resource. Parsing is strict enough to refuse what is
// plainly not an address (empty domain, a resource without a domain, over-long parts,
// control characters); it does not apply the full stringprep profiles.
#pragma once

#include <string>

namespace ql::buzz {

class Jid {
public:
    Jid() = default;
    // Parses text; an unparsable text gives an invalid (empty) JID.
    explicit Jid(const std::string& text);
    Jid(const std::string& node, const std::string& domain, const std::string& resource);

    const std::string& node() const { return node_; }
    const std::string& domain() const { return domain_; }
    const std::string& resource() const { return resource_; }

    // "node@domain/resource" with the absent parts and their separators left out.
    std::string Str() const;
    Jid BareJid() const { return Jid(node_, domain_, ""); }
    bool IsValid() const { return !domain_.empty(); }
    bool IsBare() const { return resource_.empty(); }
    bool IsFull() const { return IsValid() && !resource_.empty(); }
    bool BareEquals(const Jid& o) const { return node_ == o.node_ && domain_ == o.domain_; }

    bool operator==(const Jid& o) const = default;

private:
    std::string node_, domain_, resource_;
};

}  // namespace ql::buzz
